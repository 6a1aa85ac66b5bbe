// Internally tagged and untagged enums over std::variant.
//
// Internally tagged: the variant is named by a tag member inside the object
// ("kind", or "mode" for Stdin); the other members, in any order before or
// after the tag, are the variant's body. In the array form element 0 is the
// tag and the rest are the body's fields by position. The body is collected
// as buffered content and then read by the chosen alternative, so the body
// follows the buffered rules (e.g. "invalid length 3, expected 2 elements in
// sequence"), and on buffered content an integer tag is the variant index.
//
//   struct SendBody { std::string attachment_id; ReviewTicket ticket; };
//   constexpr auto describe_record(records::RecordTag<SendBody>) {
//     return records::variant_body<SendBody>("LiveAction::Send",
//         records::field("attachment_id", &SendBody::attachment_id),
//         records::field("ticket", &SendBody::ticket));
//   }
//   using LiveAction = std::variant<SelectBody, StartBody, ..., SendBody, ...>;
//   constexpr auto describe_tagged(records::TaggedTag<LiveAction>) {
//     return records::tagged_enum<LiveAction>("LiveAction", "kind", records::kLiveActionVariants);
//   }
//
// The variant names are given in the order of the std::variant's
// alternatives. A variant without data is a body record with no fields.
//
// Untagged: each alternative is tried in turn on the buffered value and the
// first that reads wins; otherwise "data did not match any variant of
// untagged enum <Name>".
//
//   constexpr auto describe_untagged(records::UntaggedTag<ContextSource>) {
//     return records::untagged<ContextSource>("ContextSource");
//   }
//
// Stateless; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "src/records/enum_vocab.h"
#include "src/records/record_reader.h"

namespace tessaline::records {

template <class V>
struct TaggedTag {};
template <class V>
struct UntaggedTag {};

template <class V, std::size_t N>
struct TaggedSpec {
  std::string_view name;
  std::string_view tag;
  std::array<std::string_view, N> variants;
};

template <class V, std::size_t N>
constexpr TaggedSpec<V, N> tagged_enum(std::string_view name, std::string_view tag,
                                       const std::array<std::string_view, N>& variants) {
  static_assert(N == std::variant_size_v<V>, "one variant name per alternative");
  return {name, tag, variants};
}

template <class V, std::size_t N>
constexpr TaggedSpec<V, N> tagged_enum(std::string_view name, std::string_view tag,
                                       const std::string_view (&variants)[N]) {
  static_assert(N == std::variant_size_v<V>, "one variant name per alternative");
  TaggedSpec<V, N> spec{name, tag, {}};
  for (std::size_t i = 0; i < N; ++i) spec.variants[i] = variants[i];
  return spec;
}

template <class V>
struct UntaggedSpec {
  std::string_view name;
};

template <class V>
constexpr UntaggedSpec<V> untagged(std::string_view name) {
  return {name};
}

template <class V>
concept DescribedTagged = requires {
  describe_tagged(TaggedTag<V>{});
};
template <class V>
concept DescribedUntagged = requires {
  describe_untagged(UntaggedTag<V>{});
};

namespace detail {

// The tag and the collected body of a tagged value.
struct TaggedParts {
  std::size_t variant = 0;
  Content body;
};

Result<TaggedParts> split_tagged_text(JsonTextReader& reader, std::string_view tag,
                                      std::span<const std::string_view> variants,
                                      std::string_view expecting);
Result<TaggedParts> split_tagged_tree(TreeRef value, std::string_view tag,
                                      std::span<const std::string_view> variants,
                                      std::string_view expecting);

template <class V, std::size_t... Is>
Result<V> read_alternative(std::size_t index, const Content& body, std::index_sequence<Is...>) {
  Result<V> out = fail("");
  ((index == Is
        ? (out = map_ok(Codec<std::variant_alternative_t<Is, V>>::read_tree(TreeRef(body)),
                        [](auto&& alt) { return V(std::in_place_index<Is>, std::move(alt)); }),
           true)
        : false) ||
   ...);
  return out;
}

template <class V, std::size_t I>
bool try_alternative(TreeRef value, std::optional<V>& out) {
  auto alt = Codec<std::variant_alternative_t<I, V>>::read_tree(value);
  if (!alt) return false;
  out.emplace(std::in_place_index<I>, std::move(*alt));
  return true;
}

template <class V, std::size_t... Is>
std::optional<V> first_alternative(TreeRef value, std::index_sequence<Is...>) {
  std::optional<V> out;
  (try_alternative<V, Is>(value, out) || ...);
  return out;
}

}  // namespace detail

template <DescribedTagged V>
struct Codec<V> {
  static constexpr auto kSpec = describe_tagged(TaggedTag<V>{});
  static constexpr std::size_t kCount = std::variant_size_v<V>;

  static std::string expecting() { return "internally tagged enum " + std::string(kSpec.name); }

  static Result<V> read_text(JsonTextReader& reader) {
    auto parts = detail::split_tagged_text(reader, kSpec.tag, kSpec.variants, expecting());
    if (!parts) return fail(std::move(parts.error()));
    // The body's failures take the position of the value that holds it.
    auto out = read_body(*parts);
    if (!out) return fail(reader.unpositioned(std::move(out.error().message)));
    return out;
  }

  static Result<V> read_tree(TreeRef value) {
    auto parts = detail::split_tagged_tree(value, kSpec.tag, kSpec.variants, expecting());
    if (!parts) return fail(std::move(parts.error()));
    return read_body(*parts);
  }

  static Result<V> read_body(const detail::TaggedParts& parts) {
    return detail::read_alternative<V>(parts.variant, parts.body,
                                       std::make_index_sequence<kCount>{});
  }

  static Json write(const V& value) {
    Json out = Json::object();
    out[std::string(kSpec.tag)] = std::string(kSpec.variants[value.index()]);
    std::visit(
        [&](const auto& alt) {
          Json body = Codec<std::remove_cvref_t<decltype(alt)>>::write(alt);
          for (auto& [key, member] : body.items()) out[key] = member;
        },
        value);
    return out;
  }
};

template <DescribedUntagged V>
struct Codec<V> {
  static constexpr auto kSpec = describe_untagged(UntaggedTag<V>{});

  static std::string expecting() { return "untagged enum " + std::string(kSpec.name); }
  static std::string no_match() {
    return "data did not match any variant of untagged enum " + std::string(kSpec.name);
  }

  static Result<V> read_text(JsonTextReader& reader) {
    auto content = reader.read_content();
    if (!content) return fail(std::move(content.error()));
    auto out = detail::first_alternative<V>(TreeRef(*content),
                                            std::make_index_sequence<std::variant_size_v<V>>{});
    if (!out) return fail(reader.unpositioned(no_match()));
    return std::move(*out);
  }

  static Result<V> read_tree(TreeRef value) {
    constexpr auto kAll = std::make_index_sequence<std::variant_size_v<V>>{};
    std::optional<V> out;
    if (value.buffered()) {
      out = detail::first_alternative<V>(value, kAll);
    } else {
      const Content content = value.to_content();
      out = detail::first_alternative<V>(TreeRef(content), kAll);
    }
    if (!out) return fail(no_match());
    return std::move(*out);
  }

  static Json write(const V& value) {
    return std::visit(
        [](const auto& alt) { return Codec<std::remove_cvref_t<decltype(alt)>>::write(alt); },
        value);
  }
};

}  // namespace tessaline::records

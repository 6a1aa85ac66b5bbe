// Declarative record readers and writers.
//
// A record family is described once, as a table: its name, its fields in
// declaration order and, per field, whether it may be left out. From that
// one table follow
//   - the object-form reader (a JSON object keyed by field name),
//   - the array-form reader (a JSON array of the fields by position),
//   - the writer (a JSON object with the members in declaration order),
// on every input shape: JSON text (with positions in the failures), a parsed
// JSON value, and buffered content (inside tagged and untagged enums). The
// failure sentences are the reading rules' own, byte for byte; a failed read
// returns exactly one sentence and no partial record.
//
// Example (the whole of what a record family writes):
//
//   struct Model {
//     std::string model_id;
//     std::string upstream;
//     std::vector<std::string> capabilities;
//     std::optional<std::string> router_endpoint_slug;  // null = none
//   };
//   constexpr auto describe_record(records::RecordTag<Model>) {
//     using records::field, records::defaulted;
//     return records::record<Model>("Model",
//         field("model_id", &Model::model_id),
//         field("upstream", &Model::upstream),
//         field("capabilities", &Model::capabilities),
//         defaulted("router_endpoint_slug", &Model::router_endpoint_slug));
//   }
//
//   Result<Model> a = records::read_json_text<Model>(R"(["m","u",[]])");
//   Result<Model> b = records::read_json_value<Model>(argument);
//   Json out = records::write_json(*a);
//   Result<std::vector<Model>> list = records::read_json_text<std::vector<Model>>(text);
//
// describe_record is found by argument-dependent lookup, so it sits next to
// the record in the owner's namespace. Rules of the table:
//   - field(name, &R::m): required. When m is a std::optional, JSON null is
//     no value and an absent object member is no value too, but the array
//     form must still give null at its position.
//   - defaulted(name, &R::m): may be absent from the object form and may be
//     left off the end of the array form; it then keeps the value of R's
//     member initialiser (so write defaults there: `std::string port = "22";`).
//   - field_with<C>(name, &R::m): required, read and written by codec C
//     (for instance AsUsize, or a TableCodec naming another table of the
//     same record) where this one site reports other texts than Codec<T>;
//     defaulted_with<C>(name, &R::m) likewise for a defaulted member.
//     NoneLeftOut<T> is the codec of an optional that null or absence
//     leaves empty and the writer leaves out when empty.
//   - record<R>(name, UnknownKeys::ignore, fields...): undeclared object
//     keys are skipped unread; the default is to refuse them.
//   - variant_body<R>("Operation::Command", fields...): the body of a variant
//     of an internally tagged enum (its texts read "struct variant ...").
//   - R must be default-constructible; fields are assigned in place.
//
// Field types understood out of the box: bool, std::string, std::uint8_t,
// std::uint16_t, std::uint32_t, std::uint64_t ("u64"), records::Usize
// ("usize"), std::int32_t, std::int64_t, double, Json (any value, unchanged),
// std::optional<T>, std::vector<T>, described records, described enums
// (records/enum_vocab.h) and described tagged or untagged enums
// (records/tagged_enum.h), records::LeftOut<T> (a defaulted member that is
// never null and is left out of the written object when empty),
// records::Nullable<T> (a member that must be given and may be null). A type of one's own reads
// through a specialisation of records::Codec<T> (see the protocol below).
//
// Stateless; every function may run on any thread.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "src/records/content.h"
#include "src/records/json_reader.h"
#include "src/records/reading_rules.h"
#include "src/records/tree_ref.h"

namespace tessaline::records {

// The machine-word unsigned integer: read like u64, reported as "usize".
// (std::size_t and std::uint64_t are one type here, so the distinction needs
// a type of its own.)
using Usize = unsigned long long;

// ---------------------------------------------------------------------------
// The codec protocol. Codec<T> must provide:
//   static std::string expecting();                  // "a string", "struct X"
//   static Result<T> read_text(JsonTextReader&);     // reader before the value
//   static Result<T> read_tree(TreeRef);             // parsed value or content
//   static Json write(const T&);
// read_text follows the tokenizer's position rules: failures it finds itself
// go through reader.fix_position(); sentences from record rules may stay
// unpositioned (reader.unpositioned()).
template <class T, class Enable = void>
struct Codec;

template <class T>
concept Readable = requires {
  Codec<T>::expecting();
};

// ---------------------------------------------------------------------------
// Record tables.

template <class R>
struct RecordTag {};

enum class UnknownKeys { reject, ignore };

// FieldCodec reads and writes the member; it is Codec<T> unless the table
// names another one for this one use (field_with).
template <class R, class T, class C = Codec<T>>
struct FieldSpec {
  using Record = R;
  using Type = T;
  using FieldCodec = C;
  std::string_view name;
  T R::*member;
  bool has_default;
};

template <class R, class T>
constexpr FieldSpec<R, T> field(std::string_view name, T R::*member) {
  return {name, member, false};
}

template <class R, class T>
constexpr FieldSpec<R, T> defaulted(std::string_view name, T R::*member) {
  return {name, member, true};
}

// A required member read and written by codec C instead of Codec<T>: the
// same C++ type read at one site with another site's texts (a nested record
// whose integer is named "usize" there and "u64" elsewhere).
template <class C, class R, class T>
constexpr FieldSpec<R, T, C> field_with(std::string_view name, T R::*member) {
  return {name, member, false};
}

// A defaulted member read and written by codec C instead of Codec<T>.
template <class C, class R, class T>
constexpr FieldSpec<R, T, C> defaulted_with(std::string_view name, T R::*member) {
  return {name, member, true};
}

template <class R, class... Fields>
struct RecordSpec {
  std::string_view name;
  bool variant_body = false;
  UnknownKeys unknown_keys = UnknownKeys::reject;
  std::tuple<Fields...> fields;
  std::array<std::string_view, sizeof...(Fields)> names;

  static constexpr std::size_t size() { return sizeof...(Fields); }
  // "struct Model" or "struct variant Operation::Command".
  std::string expecting() const {
    return std::string(variant_body ? "struct variant " : "struct ") + std::string(name);
  }
};

template <class R, class... T, class... C>
constexpr RecordSpec<R, FieldSpec<R, T, C>...> record(std::string_view name,
                                                      UnknownKeys unknown_keys,
                                                      FieldSpec<R, T, C>... fields) {
  return {
      name, false, unknown_keys, std::tuple<FieldSpec<R, T, C>...>(fields...), {fields.name...}};
}

template <class R, class... T, class... C>
constexpr RecordSpec<R, FieldSpec<R, T, C>...> record(std::string_view name,
                                                      FieldSpec<R, T, C>... fields) {
  return record<R>(name, UnknownKeys::reject, fields...);
}

template <class R, class... T, class... C>
constexpr RecordSpec<R, FieldSpec<R, T, C>...> variant_body(std::string_view name,
                                                            FieldSpec<R, T, C>... fields) {
  return {name,
          true,
          UnknownKeys::reject,
          std::tuple<FieldSpec<R, T, C>...>(fields...),
          {fields.name...}};
}

template <class R>
concept DescribedRecord = requires {
  describe_record(RecordTag<R>{});
};

// ---------------------------------------------------------------------------
// Entry points.

// A whole JSON document read as T; only blanks may follow the value.
template <Readable T>
Result<T> read_json_text(std::string_view text) {
  JsonTextReader reader(text);
  auto value = Codec<T>::read_text(reader);
  if (!value) return fail(std::move(value.error()));
  if (auto end = reader.end_document(); !end) return fail(std::move(end.error()));
  return value;
}

// A parsed value (an IPC argument, a parsed reply) read as T.
template <Readable T>
Result<T> read_json_value(const Json& value) {
  return Codec<T>::read_tree(TreeRef(value));
}

// The array form alone (a record's sequence reader): any value other than
// an array is the type error a record read would give it.
template <Readable T>
Result<T> read_json_sequence(const Json& value) {
  if (!value.is_array())
    return fail(invalid_type_text(TreeRef(value).describe(), Codec<T>::expecting()));
  return Codec<T>::read_tree(TreeRef(value));
}

// Buffered content (the body of a tagged enum) read as T.
template <Readable T>
Result<T> read_buffered(const Content& value) {
  return Codec<T>::read_tree(TreeRef(value));
}

template <Readable T>
Json write_json(const T& value) {
  return Codec<T>::write(value);
}

// Lists reserve room for at most 1 MiB of elements up front, whatever
// length the input announces, and grow from there.
inline constexpr std::size_t kListReserveBytes = std::size_t{1} << 20;

template <class T>
constexpr std::size_t list_reserve_limit() {
  return kListReserveBytes / sizeof(T) == 0 ? 1 : kListReserveBytes / sizeof(T);
}

template <class T>
void reserve_bounded(std::vector<T>& list, std::size_t announced) {
  list.reserve(std::min(announced, list_reserve_limit<T>()));
}

// ---------------------------------------------------------------------------
// Implementation details shared by the codecs.
namespace detail {

// Ends an array or object in text after its elements were visited. The
// visitor's failure wins over the ending's, but the ending still runs,
// because the visitor's failure takes its position after it.
template <class T>
Result<T> finish_container(JsonTextReader& reader, Result<T> visited, bool array) {
  const bool visited_ok = visited.has_value();
  const bool positioned = reader.error_positioned();
  auto end = array ? reader.end_array() : reader.end_object();
  if (!visited_ok) {
    reader.set_error_positioned(positioned);
    return fail(reader.fix_position(std::move(visited.error())));
  }
  if (!end) return fail(reader.fix_position(std::move(end.error())));
  return visited;
}

template <class Spec, class Fn, std::size_t... Is>
bool visit_field_impl(const Spec& spec, std::size_t index, Fn&& fn, std::index_sequence<Is...>) {
  return ((index == Is ? (fn(std::get<Is>(spec.fields)), true) : false) || ...);
}

// Calls fn(field_spec) for the field at `index`.
template <class Spec, class Fn>
void visit_field(const Spec& spec, std::size_t index, Fn&& fn) {
  visit_field_impl(spec, index, std::forward<Fn>(fn), std::make_index_sequence<Spec::size()>{});
}

// r's value passed through f, or r's failure (std::expected::transform is
// not in every standard library we build with).
template <class T, class F>
auto map_ok(Result<T>&& r, F&& f) -> Result<std::invoke_result_t<F, T&&>> {
  if (!r) return fail(std::move(r.error()));
  return std::forward<F>(f)(std::move(*r));
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

std::optional<std::size_t> match_name(std::span<const std::string_view> names,
                                      std::string_view name);

}  // namespace detail

// match_field_name / match_variant_name: the exact, byte-for-byte name match
// of the object form. Returns the index, or nothing.
inline std::optional<std::size_t> match_field_name(std::span<const std::string_view> names,
                                                   std::string_view name) {
  return detail::match_name(names, name);
}
inline std::optional<std::size_t> match_variant_name(std::span<const std::string_view> names,
                                                     std::string_view name) {
  return detail::match_name(names, name);
}

// A field codec that may leave its member out of the written object
// (C::omitted(value) is true).
template <class C, class T>
concept OmittableWith = requires(const T& value) {
  { C::omitted(value) } -> std::same_as<bool>;
};
template <class T>
concept Omittable = OmittableWith<Codec<T>, T>;

// ---------------------------------------------------------------------------
// The record codec: object form, array form and writer from one table.
// Table::describe() gives the table; a record's own codec takes the table
// its describe_record gives, and a site that reads the same record with
// other texts names a table of its own (see field_with).
template <class R, class Table>
struct TableCodec {
  static const auto& spec() {
    static constexpr auto kSpec = Table::describe();
    return kSpec;
  }
  static constexpr std::size_t kFields = std::remove_cvref_t<decltype(Table::describe())>::size();

  static std::string expecting() { return spec().expecting(); }
  static std::string length_expecting() { return with_elements(spec().expecting(), kFields); }

  // Fields not given: optional ones stay empty, defaulted ones keep their
  // initialiser; the first other one is missing (its sentence returned).
  static std::optional<std::string> first_missing(
      const std::bitset<kFields == 0 ? 1 : kFields>& seen) {
    for (std::size_t i = 0; i < kFields; ++i) {
      if (seen[i]) continue;
      bool required = false;
      detail::visit_field(spec(), i, [&](const auto& f) {
        using T = typename std::remove_cvref_t<decltype(f)>::Type;
        required = !f.has_default && !detail::IsOptional<T>::value;
      });
      if (required) return missing_field_text(spec().names[i]);
    }
    return std::nullopt;
  }

  static Result<R> read_text(JsonTextReader& reader) {
    auto peek = reader.peek_after_blanks();
    if (!peek) return fail(reader.at_peek("EOF while parsing a value"));
    if (*peek == '[') {
      TRY(reader.enter());
      auto visited = read_text_array(reader);
      reader.leave();
      return detail::finish_container(reader, std::move(visited), true);
    }
    if (*peek == '{') {
      TRY(reader.enter());
      auto visited = read_text_object(reader);
      reader.leave();
      return detail::finish_container(reader, std::move(visited), false);
    }
    return fail(reader.fix_position(reader.invalid_type(expecting())));
  }

  static Result<R> read_text_array(JsonTextReader& reader) {
    R out{};
    bool first = true;
    for (std::size_t i = 0; i < kFields; ++i) {
      Result<void> step;
      detail::visit_field(spec(), i, [&](const auto& f) {
        using C = typename std::remove_cvref_t<decltype(f)>::FieldCodec;
        auto more = reader.next_element(first);
        if (!more) {
          step = fail(std::move(more.error()));
        } else if (!*more) {
          if (!f.has_default)
            step = fail(reader.unpositioned(invalid_length_text(i, length_expecting())));
        } else if (auto value = C::read_text(reader)) {
          out.*(f.member) = std::move(*value);
        } else {
          step = fail(std::move(value.error()));
        }
      });
      if (!step) return fail(std::move(step.error()));
    }
    return out;
  }

  static Result<R> read_text_object(JsonTextReader& reader) {
    R out{};
    std::bitset<kFields == 0 ? 1 : kFields> seen;
    bool first = true;
    for (;;) {
      auto key = reader.next_key(first);
      if (!key) return fail(std::move(key.error()));
      if (!*key) break;
      auto index = detail::match_name(spec().names, **key);
      if (!index) {
        if (spec().unknown_keys == UnknownKeys::reject)
          return fail(reader.unpositioned(unknown_field_text(**key, spec().names)));
        TRY(reader.read_colon());
        TRY(reader.skip_value());
        continue;
      }
      if (seen[*index])
        return fail(reader.unpositioned(duplicate_field_text(spec().names[*index])));
      seen[*index] = true;
      TRY(reader.read_colon());
      Result<void> step;
      detail::visit_field(spec(), *index, [&](const auto& f) {
        using C = typename std::remove_cvref_t<decltype(f)>::FieldCodec;
        if (auto value = C::read_text(reader)) {
          out.*(f.member) = std::move(*value);
        } else {
          step = fail(std::move(value.error()));
        }
      });
      if (!step) return fail(std::move(step.error()));
    }
    if (auto missing = first_missing(seen)) return fail(reader.unpositioned(std::move(*missing)));
    return out;
  }

  static Result<R> read_tree(TreeRef value) {
    if (value.kind() == TreeRef::Kind::array) return read_tree_array(value);
    if (value.kind() == TreeRef::Kind::object) return read_tree_object(value);
    return fail(invalid_type_text(value.describe(), expecting()));
  }

  static Result<R> read_tree_array(TreeRef value) {
    R out{};
    const std::size_t length = value.size();
    for (std::size_t i = 0; i < kFields; ++i) {
      Result<void> step;
      detail::visit_field(spec(), i, [&](const auto& f) {
        using C = typename std::remove_cvref_t<decltype(f)>::FieldCodec;
        if (i >= length) {
          if (!f.has_default) step = fail(invalid_length_text(i, length_expecting()));
        } else if (auto element = C::read_tree(value.element(i))) {
          out.*(f.member) = std::move(*element);
        } else {
          step = fail(std::move(element.error()));
        }
      });
      if (!step) return fail(std::move(step.error()));
    }
    if (length > kFields) {
      return fail(invalid_length_text(length, value.buffered()
                                                  ? elements_in_sequence(kFields)
                                                  : std::string("fewer elements in array")));
    }
    return out;
  }

  static Result<R> read_tree_object(TreeRef value) {
    R out{};
    std::bitset<kFields == 0 ? 1 : kFields> seen;
    const std::size_t members = value.size();
    for (std::size_t m = 0; m < members; ++m) {
      const std::string_view key = value.key(m);
      auto index = detail::match_name(spec().names, key);
      if (!index) {
        if (spec().unknown_keys == UnknownKeys::reject)
          return fail(unknown_field_text(key, spec().names));
        continue;
      }
      if (seen[*index]) return fail(duplicate_field_text(spec().names[*index]));
      seen[*index] = true;
      Result<void> step;
      detail::visit_field(spec(), *index, [&](const auto& f) {
        using C = typename std::remove_cvref_t<decltype(f)>::FieldCodec;
        if (auto element = C::read_tree(value.member_value(m))) {
          out.*(f.member) = std::move(*element);
        } else {
          step = fail(std::move(element.error()));
        }
      });
      if (!step) return fail(std::move(step.error()));
    }
    if (auto missing = first_missing(seen)) return fail(std::move(*missing));
    return out;
  }

  static Json write(const R& value) {
    Json out = Json::object();
    std::apply([&](const auto&... f) { (write_member(out, f, value), ...); }, spec().fields);
    return out;
  }

  template <class F>
  static void write_member(Json& out, const F& f, const R& value) {
    using C = typename F::FieldCodec;
    if constexpr (OmittableWith<C, typename F::Type>) {
      if (C::omitted(value.*(f.member))) return;
    }
    out[std::string(f.name)] = C::write(value.*(f.member));
  }
};

template <class R>
struct DescribedTable {
  static constexpr auto describe() { return describe_record(RecordTag<R>{}); }
};

template <DescribedRecord R>
struct Codec<R> : TableCodec<R, DescribedTable<R>> {};

// ---------------------------------------------------------------------------
// Built-in field types.

template <>
struct Codec<bool> {
  static std::string expecting() { return "a boolean"; }
  static Result<bool> read_text(JsonTextReader& reader);
  static Result<bool> read_tree(TreeRef value);
  static Json write(bool value) { return value; }
};

template <>
struct Codec<std::string> {
  static std::string expecting() { return "a string"; }
  static Result<std::string> read_text(JsonTextReader& reader);
  static Result<std::string> read_tree(TreeRef value);
  static Json write(const std::string& value) { return value; }
};

namespace detail {
// An integer read for a target type: the number in its parsed kind, checked
// against [min, max], with the type's text in the failures.
struct IntegerRange {
  std::string_view expecting;
  bool is_signed;
  std::int64_t min;
  std::uint64_t max;
};
// Unsigned targets come back in .unsigned_value, signed ones in .signed_value.
Result<ParsedNumber> read_integer_text(JsonTextReader& reader, const IntegerRange& range);
Result<ParsedNumber> read_integer_tree(TreeRef value, const IntegerRange& range);

template <class T>
constexpr std::string_view integer_text() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, Usize>) return "usize";
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
}

template <class T>
constexpr IntegerRange integer_range() {
  if constexpr (std::is_signed_v<T>) {
    return {integer_text<T>(), true, std::numeric_limits<T>::min(),
            static_cast<std::uint64_t>(std::numeric_limits<T>::max())};
  } else {
    return {integer_text<T>(), false, 0, std::numeric_limits<T>::max()};
  }
}
}  // namespace detail

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
         !std::is_same_v<T, char>) struct Codec<T> {
  static std::string expecting() { return std::string(detail::integer_text<T>()); }
  static T convert(ParsedNumber&& n) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<T>(n.signed_value);
    } else {
      return static_cast<T>(n.unsigned_value);
    }
  }
  static Result<T> read_text(JsonTextReader& reader) {
    return detail::map_ok(detail::read_integer_text(reader, detail::integer_range<T>()), convert);
  }
  static Result<T> read_tree(TreeRef value) {
    return detail::map_ok(detail::read_integer_tree(value, detail::integer_range<T>()), convert);
  }
  static Json write(T value) { return value; }
};

// A std::uint64_t member read and written as the machine-word integer: the
// same values, "usize" in the failures (for field_with).
struct AsUsize {
  static std::string expecting() { return Codec<Usize>::expecting(); }
  static std::uint64_t widen(Usize value) { return value; }
  static Result<std::uint64_t> read_text(JsonTextReader& reader) {
    return detail::map_ok(Codec<Usize>::read_text(reader), widen);
  }
  static Result<std::uint64_t> read_tree(TreeRef value) {
    return detail::map_ok(Codec<Usize>::read_tree(value), widen);
  }
  static Json write(std::uint64_t value) { return value; }
};

template <>
struct Codec<double> {
  static std::string expecting() { return "f64"; }
  static Result<double> read_text(JsonTextReader& reader);
  static Result<double> read_tree(TreeRef value);
  static Json write(double value) { return value; }
};

// Any JSON value, unchanged.
template <>
struct Codec<Json> {
  static std::string expecting() { return "any valid JSON value"; }
  static Result<Json> read_text(JsonTextReader& reader);
  static Result<Json> read_tree(TreeRef value) { return value.to_json(); }
  static Json write(const Json& value) { return value; }
};

template <Readable T>
struct Codec<std::optional<T>> {
  static std::string expecting() { return "option"; }
  static Result<std::optional<T>> read_text(JsonTextReader& reader) {
    auto peek = reader.peek_after_blanks();
    if (peek && *peek == 'n') {
      reader.consume();
      TRY(reader.read_literal_rest("ull"));
      return std::optional<T>();
    }
    return detail::map_ok(Codec<T>::read_text(reader),
                          [](T&& v) { return std::optional<T>(std::move(v)); });
  }
  static Result<std::optional<T>> read_tree(TreeRef value) {
    if (value.kind() == TreeRef::Kind::null) return std::optional<T>();
    return detail::map_ok(Codec<T>::read_tree(value),
                          [](T&& v) { return std::optional<T>(std::move(v)); });
  }
  static Json write(const std::optional<T>& value) {
    if (!value) return nullptr;
    return Codec<T>::write(*value);
  }
};

// An optional member that is never null: declared with defaulted(), it may
// be absent (no value) but, when given, must be a T (null is refused as a
// T); the writer leaves the member out when there is no value.
template <class T>
struct LeftOut : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;
  friend bool operator==(const LeftOut&, const LeftOut&) = default;
};

template <Readable T>
struct Codec<LeftOut<T>> {
  static std::string expecting() { return Codec<T>::expecting(); }
  static Result<LeftOut<T>> read_text(JsonTextReader& reader) {
    return detail::map_ok(Codec<T>::read_text(reader),
                          [](T&& v) { return LeftOut<T>(std::move(v)); });
  }
  static Result<LeftOut<T>> read_tree(TreeRef value) {
    return detail::map_ok(Codec<T>::read_tree(value),
                          [](T&& v) { return LeftOut<T>(std::move(v)); });
  }
  static bool omitted(const LeftOut<T>& value) { return !value.has_value(); }
  static Json write(const LeftOut<T>& value) {
    if (!value) return nullptr;
    return Codec<T>::write(*value);
  }
};

// A member that must be given but may be null (null is no value): unlike a
// std::optional member, an object without it fails as missing.
template <class T>
struct Nullable : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;
  Nullable() = default;
  explicit Nullable(std::optional<T>&& value) : std::optional<T>(std::move(value)) {}
  friend bool operator==(const Nullable&, const Nullable&) = default;
};

template <Readable T>
struct Codec<Nullable<T>> {
  using Inner = Codec<std::optional<T>>;
  static std::string expecting() { return Inner::expecting(); }
  static Result<Nullable<T>> read_text(JsonTextReader& reader) {
    return detail::map_ok(Inner::read_text(reader),
                          [](std::optional<T>&& v) { return Nullable<T>(std::move(v)); });
  }
  static Result<Nullable<T>> read_tree(TreeRef value) {
    return detail::map_ok(Inner::read_tree(value),
                          [](std::optional<T>&& v) { return Nullable<T>(std::move(v)); });
  }
  static Json write(const Nullable<T>& value) { return Inner::write(value); }
};

// A field codec for a std::optional member that is left out of the written
// object when it has no value, and read like any optional (null, or no
// member at all, is no value).
template <Readable T>
struct NoneLeftOut : Codec<std::optional<T>> {
  static bool omitted(const std::optional<T>& value) { return !value.has_value(); }
};

// Lists: a JSON array of any length; the first failing element fails the
// whole list. Text reserves nothing up front; trees reserve at most 1 MiB.
template <Readable T>
struct Codec<std::vector<T>> {
  static std::string expecting() { return "a sequence"; }
  static Result<std::vector<T>> read_text(JsonTextReader& reader) {
    auto peek = reader.peek_after_blanks();
    if (!peek) return fail(reader.at_peek("EOF while parsing a value"));
    if (*peek != '[') return fail(reader.fix_position(reader.invalid_type(expecting())));
    TRY(reader.enter());
    auto visited = read_text_elements(reader);
    reader.leave();
    return detail::finish_container(reader, std::move(visited), true);
  }
  // After the opening bracket: the elements up to (not including) "]".
  static Result<std::vector<T>> read_text_elements(JsonTextReader& reader) {
    std::vector<T> out;
    // Sealed recording bytes arrive as long compact lists of small numbers.
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      if (reader.read_compact_byte_list(out)) return out;
    }
    bool first = true;
    for (;;) {
      auto more = reader.next_element(first);
      if (!more) return fail(std::move(more.error()));
      if (!*more) return out;
      auto element = Codec<T>::read_text(reader);
      if (!element) return fail(std::move(element.error()));
      out.push_back(std::move(*element));
    }
  }
  static Result<std::vector<T>> read_tree(TreeRef value) {
    if (value.kind() != TreeRef::Kind::array)
      return fail(invalid_type_text(value.describe(), expecting()));
    std::vector<T> out;
    const std::size_t length = value.size();
    reserve_bounded(out, length);
    for (std::size_t i = 0; i < length; ++i) {
      auto element = Codec<T>::read_tree(value.element(i));
      if (!element) return fail(std::move(element.error()));
      out.push_back(std::move(*element));
    }
    return out;
  }
  static Json write(const std::vector<T>& value) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(Codec<T>::write(element));
    return out;
  }
};

}  // namespace tessaline::records

// Compact JSON text written straight from the record tables, with no value
// tree in between: the same members, order, omissions and escapes as
// compact_text(write_json(value)) (members in declaration order, no
// whitespace, integers in decimal, strings with the JSON escapes only), but
// appended piece by piece to a canonical_text::WipedText. Context text is
// written this way, so plaintext never sits in the nodes of a value tree.
//
// write_text(value, out) is false when a string is not valid UTF-8 (the
// output then holds a partial text); it is true otherwise. Understood: the
// field types of record_reader.h but Json and maps (bool, integers, strings,
// SecretString, optionals, LeftOut, lists, described records and enums,
// untagged enums) and the field codecs AsUsize, NoneLeftOut and TableCodec.
// A record family whose member is of another type gives it a TextCodec.
//
// Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/canonical_text.h"
#include "common/secret.h"
#include "src/records/enum_vocab.h"
#include "src/records/record_reader.h"
#include "src/records/tagged_enum.h"

namespace tessaline::records {

using canonical_text::WipedText;

// A type's own text writer: static bool write(const T&, WipedText&).
template <class T, class Enable = void>
struct TextCodec;

template <class T>
bool write_text(const T& value, WipedText& out);

namespace detail {

template <class C>
struct IsTableCodec : std::false_type {};
template <class R, class Table>
struct IsTableCodec<TableCodec<R, Table>> : std::true_type {
  using Spec = decltype(Table::describe());
  static constexpr auto describe() { return Table::describe(); }
};

template <class C>
struct IsNoneLeftOut : std::false_type {};
template <class T>
struct IsNoneLeftOut<NoneLeftOut<T>> : std::true_type {};

inline void put_key(WipedText& out, std::string_view name, bool first) {
  char* at = out.claim(name.size() + 4);
  char* p = at;
  if (!first) *p++ = ',';
  *p++ = '"';
  canonical_text::copy_text(p, name.data(), name.size());
  p += name.size();
  *p++ = '"';
  *p++ = ':';
  out.commit(p);
}

template <class R, class Spec>
bool write_record_text(const R& value, const Spec& spec, WipedText& out);

// One member's value through the field codec the table names.
template <class C, class T>
bool write_field_value(const T& value, WipedText& out) {
  if constexpr (std::is_same_v<C, Codec<T>> || IsNoneLeftOut<C>::value ||
                std::is_same_v<C, AsUsize>) {
    return write_text(value, out);
  } else if constexpr (requires { typename IsTableCodec<C>::Spec; }) {
    static constexpr auto kSpec = IsTableCodec<C>::describe();
    return write_record_text(value, kSpec, out);
  } else {
    return TextCodec<C>::write(value, out);
  }
}

template <class R, class Spec>
bool write_record_text(const R& value, const Spec& spec, WipedText& out) {
  out.put('{');
  bool first = true;
  bool ok = true;
  std::apply(
      [&](const auto&... f) {
        const auto one = [&](const auto& field) {
          if (!ok) return;
          using F = std::remove_cvref_t<decltype(field)>;
          using C = typename F::FieldCodec;
          const auto& member = value.*(field.member);
          if constexpr (OmittableWith<C, typename F::Type>) {
            if (C::omitted(member)) return;
          }
          put_key(out, field.name, first);
          first = false;
          ok = write_field_value<C>(member, out);
        };
        (one(f), ...);
      },
      spec.fields);
  if (!ok) return false;
  out.put('}');
  return true;
}

}  // namespace detail

template <>
struct TextCodec<bool> {
  static bool write(bool value, WipedText& out) {
    if (value) {
      out.put("true", 4);
    } else {
      out.put("false", 5);
    }
    return true;
  }
};

template <class T>
requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool> &&
         !std::is_same_v<T, char>) struct TextCodec<T> {
  static bool write(T value, WipedText& out) {
    canonical_text::append_unsigned(out, value);
    return true;
  }
};

template <>
struct TextCodec<std::string> {
  static bool write(const std::string& value, WipedText& out) {
    return canonical_text::append_string(out, value);
  }
};

template <>
struct TextCodec<SecretString> {
  static bool write(const SecretString& value, WipedText& out) {
    return canonical_text::append_string(out, value.view());
  }
};

template <class T>
struct TextCodec<std::optional<T>> {
  static bool write(const std::optional<T>& value, WipedText& out) {
    if (!value) {
      out.put("null", 4);
      return true;
    }
    return write_text(*value, out);
  }
};

template <class T>
struct TextCodec<LeftOut<T>> {
  static bool write(const LeftOut<T>& value, WipedText& out) {
    if (!value) {
      out.put("null", 4);
      return true;
    }
    return write_text(*value, out);
  }
};

template <class T>
struct TextCodec<std::vector<T>> {
  static bool write(const std::vector<T>& value, WipedText& out) {
    out.put('[');
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) out.put(',');
      if (!write_text(value[i], out)) return false;
    }
    out.put(']');
    return true;
  }
};

template <DescribedRecord R>
struct TextCodec<R> {
  static bool write(const R& value, WipedText& out) {
    static constexpr auto kSpec = describe_record(RecordTag<R>{});
    return detail::write_record_text(value, kSpec, out);
  }
};

template <DescribedEnum E>
struct TextCodec<E> {
  static bool write(E value, WipedText& out) {
    return canonical_text::append_string(out, enum_text(value));
  }
};

// The active alternative as its own record, no tag.
template <DescribedUntagged V>
struct TextCodec<V> {
  static bool write(const V& value, WipedText& out) {
    return std::visit([&](const auto& alt) { return write_text(alt, out); }, value);
  }
};

template <class T>
bool write_text(const T& value, WipedText& out) {
  return TextCodec<T>::write(value, out);
}

}  // namespace tessaline::records

namespace tessaline::records {

// The bound of every encoded context text (saved contexts, pinned
// documents, item lists, digested tuples).
inline constexpr std::size_t kContextTextLimit = 2'097'152;
inline constexpr std::string_view kContextEncodingFailed = "Context encoding failed.";
inline constexpr std::string_view kContextOverLimit = "Context exceeds local memory limit.";

// The text `write(out)` appends to a fresh buffer (room for 128 bytes at
// first): "Context encoding failed." when it returns false (a string that is
// not UTF-8, never replaced), "Context exceeds local memory limit." when the
// text is longer than 2,097,152 bytes. A refused text is wiped, written
// bytes first and then the whole buffer, before it is released.
template <class Write>
Result<WipedText> encode_bounded_text(Write&& write) {
  WipedText out;
  if (!write(out)) return fail(std::string(kContextEncodingFailed));
  if (out.size() > kContextTextLimit) return fail(std::string(kContextOverLimit));
  return out;
}

// One record (any type write_text understands) as a bounded text.
template <class T>
Result<WipedText> encode_bounded_record(const T& value) {
  return encode_bounded_text([&](WipedText& out) { return write_text(value, out); });
}

}  // namespace tessaline::records

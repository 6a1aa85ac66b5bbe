// What the fuzz targets of record families check beyond "no crash, no
// sanitizer report", for records read through the shared record tables:
//   - a record that reads from JSON text reads the same from the parsed
//     value of that text, and from its buffered content;
//   - what the writer writes reads back to an equal record, in the object
//     form the writer produces and in the array form built from it.
//
// Header-only, stateless; built both with libc++ (fuzzing) and libstdc++
// (corpus replay).
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "fuzz/support/require.h"
#include "src/records/content.h"
#include "src/records/record_reader.h"

namespace tessaline::fuzz {

// The text parsed once by the program's own tokenizer; families read it on
// the text path and on the parsed-value path.
struct Parsed {
  std::string_view text;
  std::optional<Json> value;
};

inline Parsed parse_text(std::string_view text) {
  Parsed parsed{text, std::nullopt};
  if (auto value = records::read_json_text<Json>(text)) parsed.value = std::move(*value);
  return parsed;
}

// The value model's text of a value our tokenizer produced (so its strings
// are UTF-8 and its numbers finite).
inline std::string dump_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::strict);
}

namespace detail {

// Whether T's == compares it member for member: the standard containers
// declare == whatever their elements are, so look inside them.
template <class T>
struct DeepEquality : std::bool_constant<std::equality_comparable<T>> {};
template <class T, class A>
struct DeepEquality<std::vector<T, A>> : DeepEquality<T> {};
template <class T>
struct DeepEquality<std::optional<T>> : DeepEquality<T> {};
template <class... T>
struct DeepEquality<std::variant<T...>> : std::conjunction<DeepEquality<T>...> {};

}  // namespace detail

// Records without == compare by what their writer writes.
template <class T>
bool same_record(const T& a, const T& b) {
  if constexpr (detail::DeepEquality<T>::value) {
    return a == b;
  } else {
    return records::write_json(a) == records::write_json(b);
  }
}

namespace detail {

template <class T>
concept TableRecord = requires {
  records::Codec<T>::spec();
};

// The array form of a record: its written members by position. A member the
// writer leaves out can only be left off at the end of an array; anywhere
// else the record has no array form for this value.
template <TableRecord T>
std::optional<Json> array_form(const T& record) {
  Json out = Json::array();
  bool omitted = false;
  bool expressible = true;
  std::apply(
      [&](const auto&... field) {
        auto put = [&](const auto& f) {
          using F = std::remove_cvref_t<decltype(f)>;
          using C = typename F::FieldCodec;
          if constexpr (records::OmittableWith<C, typename F::Type>) {
            if (C::omitted(record.*(f.member))) {
              omitted = true;
              return;
            }
          }
          if (omitted) expressible = false;
          out.push_back(C::write(record.*(f.member)));
        };
        (put(field), ...);
      },
      records::Codec<T>::spec().fields);
  if (!expressible) return std::nullopt;
  return out;
}

}  // namespace detail

// A record that read: the writer's object, read back from the value and
// from its text, and the array form, must all give the same record.
template <class T>
void check_written(const T& record) {
  const Json written = records::write_json(record);
  auto from_value = records::read_json_value<T>(written);
  require(from_value.has_value(), "written record reads back from its value");
  require(same_record(*from_value, record), "written record reads back equal");
  auto from_text = records::read_json_text<T>(dump_text(written));
  require(from_text.has_value(), "written record reads back from its text");
  require(same_record(*from_text, record), "written record text reads back equal");
  if constexpr (detail::TableRecord<T>) {
    if (auto array = detail::array_form(record)) {
      auto from_array = records::read_json_value<T>(*array);
      require(from_array.has_value(), "array form of a written record reads");
      require(same_record(*from_array, record), "array form reads back equal");
    }
  }
}

// One record type on every path: the text, the parsed value and the
// buffered content of that value. Reading never fails on one path where it
// succeeds on a stricter one: text (which also sees repeated members) is
// the strictest, then the parsed value; buffered content accepts what the
// value does (and variant indexes besides).
template <class T>
void check_record(const Parsed& input) {
  auto from_text = records::read_json_text<T>(input.text);
  if (!input.value) {
    // A value the record ignores is only scanned (1e999999 passes there, not
    // as a parsed value), so the text may read where the value does not.
    if (from_text) check_written(*from_text);
    return;
  }
  auto from_value = records::read_json_value<T>(*input.value);
  if (from_text) {
    require(from_value.has_value(), "text read implies value read");
    require(same_record(*from_text, *from_value), "text and value reads agree");
  }
  if (!from_value) return;
  auto from_buffered = records::read_buffered<T>(records::content_from_json(*input.value));
  require(from_buffered.has_value(), "value read implies buffered read");
  require(same_record(*from_buffered, *from_value), "value and buffered reads agree");
  check_written(*from_value);
}

// A family's named reader over a parsed value: it may check more than its
// table, never less, and what it accepts is the table's record.
template <class T, class Read>
void check_reader(const Parsed& input, Read&& read) {
  if (!input.value) return;
  auto named = read(*input.value);
  if (!named) return;
  auto table = records::read_json_value<T>(*input.value);
  require(table.has_value(), "named reader accepts only what its table reads");
  require(same_record(*named, *table), "named reader reads the table's record");
}

}  // namespace tessaline::fuzz

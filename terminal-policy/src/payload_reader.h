// The strict reader of signed payload texts: one forward pass over the text
// with a shared reading position (text, offset, nesting allowance), the
// readers of the value types (text, unsigned integers, booleans, optional
// values, lists, maps of text) and the record frame that reads every record
// in its object form (members in any order, each exactly once, no undeclared
// member) or its array form (one element per member in declaration order).
//
// Records plug in with one `read_value(PayloadReader&, Record&)` overload in
// the record's namespace (found by argument-dependent lookup) built on
// `read_record` and a table of `Field`s in declaration order.
//
// Failures carry a short description for debugging only: the callers turn
// any failure into their own code and never show the description.
//
// This header is kept to standard C++ and header-only nlohmann so the fuzz
// build (clang with libc++) can compile it. A PayloadReader belongs to one
// read on one thread; the free functions keep no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "terminal-policy/src/record_writer.h"

namespace tessaline::policy {

class PayloadReader {
 public:
  // Every opened array or object takes one; opening one that would leave
  // nothing fails, so at most 127 can be open at once.
  static constexpr std::uint32_t kNestingAllowance = 128;

  explicit PayloadReader(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  std::size_t offset() const { return offset_; }

  // Space, tab, line feed and carriage return only: a form feed, a
  // non-breaking space or a byte-order mark is not whitespace here.
  void skip_whitespace();
  bool at_end() const { return offset_ >= text_.size(); }
  // The next byte after whitespace, or nothing at the end of the text.
  std::optional<char> peek_after_whitespace();
  // Consumes `c` after whitespace, or fails naming what was expected.
  Result<void> expect(char c, std::string_view what);

  Result<void> open_nesting();
  void close_nesting() { ++nesting_left_; }

  Result<std::string> read_text();
  Result<std::uint32_t> read_u32();
  Result<std::uint64_t> read_u64();
  Result<bool> read_bool();
  // `null` gives true (and is consumed); any other value is left unread.
  Result<bool> read_null_if_present();
  Result<std::optional<std::string>> read_optional_text();
  Result<std::vector<std::string>> read_text_list();
  Result<std::map<std::string, std::string>> read_text_map();

  // One JSON string from the opening quote: its text as a view of the input
  // when it holds no escape, otherwise decoded into `decoded` (and the view
  // points there). Escapes, surrogate pairs and control characters follow
  // the strict text rules.
  Result<std::string_view> read_string_token(std::string& decoded);

  // A JSON number by the number syntax, left unclassified.
  struct NumberToken {
    bool negative = false;
    bool fraction_or_exponent = false;
    std::string_view digits;  // the integer digits, without the sign
    std::string_view text;    // the whole number as written
  };
  Result<NumberToken> read_number_token();
  // Exactly the bytes of `word` (true, false, null).
  Result<void> read_literal(std::string_view word);

  // Array-form element step: before every element but the first a comma
  // must stand, and a closing bracket right after a comma fails. Gives false
  // when the closing bracket stands where the element would begin (and does
  // not consume it).
  Result<bool> next_element(bool first);
  // Object-form member step, the same rules with braces: gives false at the
  // closing brace. After it the reader stands at the member name.
  Result<bool> next_member(bool first);

  // Reusable space for member names, so that matching a name does not
  // allocate when the name has no escapes.
  std::string& name_scratch() { return name_scratch_; }

 private:
  std::string_view text_;
  std::size_t offset_ = 0;
  std::uint32_t nesting_left_ = kNestingAllowance;
  std::string name_scratch_;
};

// The value of a run of decimal digits when it is at most `limit`.
bool decimal_digits_within(std::string_view digits, std::uint64_t limit, std::uint64_t& value);

// The value-type readers in the overload form the record frame uses.
inline Result<void> read_value(PayloadReader& in, std::string& out) {
  out = TRY(in.read_text());
  return {};
}
inline Result<void> read_value(PayloadReader& in, std::uint32_t& out) {
  out = TRY(in.read_u32());
  return {};
}
inline Result<void> read_value(PayloadReader& in, std::uint64_t& out) {
  out = TRY(in.read_u64());
  return {};
}
inline Result<void> read_value(PayloadReader& in, bool& out) {
  out = TRY(in.read_bool());
  return {};
}
inline Result<void> read_value(PayloadReader& in, std::optional<std::string>& out) {
  out = TRY(in.read_optional_text());
  return {};
}
inline Result<void> read_value(PayloadReader& in, std::vector<std::string>& out) {
  out = TRY(in.read_text_list());
  return {};
}
inline Result<void> read_value(PayloadReader& in, std::map<std::string, std::string>& out) {
  out = TRY(in.read_text_map());
  return {};
}

// An optional record: `null` gives none, anything else is the record.
template <class Record>
Result<void> read_value(PayloadReader& in, std::optional<Record>& out) {
  if (TRY(in.read_null_if_present())) {
    out.reset();
    return {};
  }
  Record record{};
  TRY(read_value(in, record));
  out = std::move(record);
  return {};
}

// A list of records: a JSON array of any length, elements in either form.
template <class Record>
Result<void> read_value(PayloadReader& in, std::vector<Record>& out) {
  TRY(in.expect('[', "list expected"));
  TRY(in.open_nesting());
  std::vector<Record> elements;
  for (bool first = true;; first = false) {
    if (!TRY(in.next_element(first))) break;
    Record record{};
    TRY(read_value(in, record));
    elements.push_back(std::move(record));
  }
  TRY(in.expect(']', "closing bracket expected"));
  in.close_nesting();
  out = std::move(elements);
  return {};
}

// How a member may be left out. Optional: absent in the object form gives
// none, but the array form still has its element. Defaulted: may also be
// left off the end of the array form.
enum class Presence : std::uint8_t { required, optional, defaulted };

// One member of a record: its name, how it may be left out, and its reader
// and writer. The same table drives the reader and the writer, so the two
// cannot disagree on a name or the order.
template <class Record>
struct Field {
  std::string_view name;
  Presence presence;
  Result<void> (*read)(PayloadReader&, Record&);
  // Nothing for a defaulted member at its default: it is left out.
  std::optional<Json> (*write)(const Record&);
};

namespace detail {

template <class T>
struct MemberOf;
template <class R, class V>
struct MemberOf<V R::*> {
  using Record = R;
};

template <auto Member>
Result<void> read_member(PayloadReader& in, typename MemberOf<decltype(Member)>::Record& record) {
  return read_value(in, record.*Member);
}

template <auto Member>
std::optional<Json> write_member(const typename MemberOf<decltype(Member)>::Record& record) {
  return member_json(record.*Member);
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <auto Member>
std::optional<Json> write_defaulted_member(
    const typename MemberOf<decltype(Member)>::Record& record) {
  if constexpr (IsOptional<std::remove_cvref_t<decltype(record.*Member)>>::value)
    if (!(record.*Member)) return std::nullopt;
  return member_json(record.*Member);
}

Result<std::size_t> match_name(std::string_view name, std::span<const std::string_view> names,
                               std::string_view record_name);

}  // namespace detail

// A field read by the reader of its member's type.
template <auto Member>
constexpr Field<typename detail::MemberOf<decltype(Member)>::Record> field(
    std::string_view name, Presence presence = Presence::required) {
  return {name, presence, &detail::read_member<Member>,
          presence == Presence::defaulted ? &detail::write_defaulted_member<Member>
                                          : &detail::write_member<Member>};
}

// The record's JSON value: its members in declaration order, optional ones
// as null when none, defaulted ones left out at their default.
template <class Record, std::size_t N>
Json write_record(const Record& record, const std::array<Field<Record>, N>& fields) {
  ObjectWriter object(N);
  for (const Field<Record>& member : fields)
    if (std::optional<Json> value = member.write(record))
      object.add(member.name, *std::move(value));
  return object.take();
}

// The names of a field table in declaration order, for the matchers.
template <class Record, std::size_t N>
constexpr std::array<std::string_view, N> field_names(const std::array<Field<Record>, N>& fields) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = fields[i].name;
  return names;
}

// Matches a decoded member name byte for byte (case matters, no aliases);
// an unknown name fails, naming the member and the accepted names.
template <std::size_t N>
Result<std::size_t> match_field(std::string_view name, const std::array<std::string_view, N>& names,
                                std::string_view record_name) {
  return detail::match_name(name, names, record_name);
}

// Reads one record in its object or array form by its field table.
template <class Record, std::size_t N>
Result<void> read_record(PayloadReader& in, Record& out, const std::array<Field<Record>, N>& fields,
                         const std::array<std::string_view, N>& names,
                         std::string_view record_name) {
  static_assert(N <= 64, "the repeated-member mask holds 64 fields");
  const std::optional<char> start = in.peek_after_whitespace();
  if (!start) return fail("value expected, end of text");
  if (*start != '{' && *start != '[') return fail(std::string("record expected: ") += record_name);
  TRY(in.expect(*start, "record"));
  TRY(in.open_nesting());
  if (*start == '{') {
    std::uint64_t seen = 0;
    for (bool first = true;; first = false) {
      if (!TRY(in.next_member(first))) break;
      const std::string_view name = TRY(in.read_string_token(in.name_scratch()));
      const std::size_t position = TRY(match_field(name, names, record_name));
      const std::uint64_t bit = std::uint64_t{1} << position;
      if (seen & bit) return fail(std::string("repeated member ") += names[position]);
      seen |= bit;
      TRY(in.expect(':', "colon expected"));
      TRY(fields[position].read(in, out));
    }
    TRY(in.expect('}', "closing brace expected"));
    for (std::size_t i = 0; i < N; ++i)
      if (!(seen & (std::uint64_t{1} << i)) && fields[i].presence == Presence::required)
        return fail(std::string("missing member ") += names[i]);
  } else {
    for (std::size_t i = 0; i < N; ++i) {
      if (!TRY(in.next_element(i == 0))) {
        for (std::size_t rest = i; rest < N; ++rest)
          if (fields[rest].presence != Presence::defaulted)
            return fail(std::string("too few elements for ") += record_name);
        break;
      }
      TRY(fields[i].read(in, out));
    }
    const std::optional<char> after = in.peek_after_whitespace();
    if (after == ',') return fail(std::string("too many elements for ") += record_name);
    TRY(in.expect(']', "closing bracket expected"));
  }
  in.close_nesting();
  return {};
}

// A whole payload text: exactly one record, then nothing but whitespace.
template <class Record>
Result<Record> read_payload_record(std::string_view payload) {
  PayloadReader in(payload);
  Record record{};
  TRY(read_value(in, record));
  in.skip_whitespace();
  if (!in.at_end()) return fail("text after the record");
  return record;
}

}  // namespace tessaline::policy

// JsonTextReader: the one tokenizer every record reader uses on JSON text
// (stored files, journals, signed payloads, bodies received from services).
//
// It reads bytes, never trusts them to be UTF-8, and reports failures in the
// exact wording of the reading rules, each ending with
// " at line <L> column <C>" (1-based line; the column counts bytes). Two
// positions exist, and every failure uses the one the rules name:
//   - at_peek: the byte the reader is looking at (syntax failures such as
//     "expected value", "trailing comma", "expected `,` or `]`");
//   - at_consumed: the last byte consumed (failures found after a token was
//     read, such as "duplicate field `a`" or "invalid type: ...").
// A failure built without a position (a record rule found it, not the
// tokenizer) is completed by fix_position() at the end of the value that
// holds it, exactly where the rules put it.
//
// Nesting of arrays and objects is limited to 127 levels; the 128th opening
// bracket fails with "recursion limit exceeded". Skipped values (members a
// record ignores) are walked without recursion and without that limit.
//
// Not thread-safe: one reader per text and per thread. It keeps a view of
// the text, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "src/records/byte_list.h"

namespace tessaline::records {

struct Content;

// A number as the tokenizer read it: non-negative integers as unsigned,
// negative integers as signed, anything else (fraction, exponent, integers
// beyond 64 bits, and "-0") as double.
struct ParsedNumber {
  enum class Kind { unsigned_integer, signed_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
};

class JsonTextReader {
 public:
  static constexpr int kNestingLimit = 128;

  explicit JsonTextReader(std::string_view text,
                          ByteListReader byte_lists = fastest_byte_list_reader())
      : text_(text), byte_list_reader_(byte_lists) {}

  // Skips blanks (space, tab, line feed, carriage return) and returns the
  // next byte without consuming it, or nothing at the end of the text.
  std::optional<char> peek_after_blanks();
  std::optional<char> peek() const {
    if (index_ < text_.size()) return text_[index_];
    return std::nullopt;
  }
  void consume() { ++index_; }
  std::size_t offset() const { return index_; }

  // Failures. The message is a bare reading-rule sentence.
  Error at_peek(std::string_view message);
  Error at_consumed(std::string_view message);
  // A failure that has no position yet; fix_position() adds the position
  // where the enclosing value ends.
  Error unpositioned(std::string message);
  Error fix_position(Error error);
  bool error_positioned() const { return error_positioned_; }
  void set_error_positioned(bool positioned) { error_positioned_ = positioned; }

  // Reads the rest of a literal after its first byte ("ull" after 'n').
  Result<void> read_literal_rest(std::string_view rest);
  // Reads a JSON string after its opening quote; escapes decoded, UTF-8
  // checked. The view stays valid until the next read_string call.
  Result<std::string_view> read_string();
  // Reads a number whose first byte ('-' or a digit) is next.
  Result<ParsedNumber> read_number();
  // Reads and discards one value (any depth), checking its syntax only.
  Result<void> skip_value();

  // After the last element or member: "]" or "}" with the rules' failures
  // for a trailing comma, trailing characters and the end of the text.
  Result<void> end_array();
  Result<void> end_object();
  // After the whole document: only blanks may follow.
  Result<void> end_document();

  // Enter and leave one array or object level (the nesting limit). enter()
  // fails at the opening bracket, which it then consumes.
  Result<void> enter();
  void leave() { ++remaining_depth_; }

  // Array and object stepping. next_element returns false at "]" (left
  // unconsumed for end_array); next_key returns nothing at "}" (left
  // unconsumed for end_object) and leaves the reader before the colon.
  Result<bool> next_element(bool& first);
  Result<std::optional<std::string_view>> next_key(bool& first);
  Result<void> read_colon();

  // Fast path for byte lists in the writers' compact form: right after "[",
  // reads "d,d,...,d" (each 0 to 255, no sign, no leading zero, no blanks)
  // up to the closing "]", which is left unconsumed as next_element leaves
  // it. Anything else restores the position and returns false, so the
  // general path reads the same text with its own failures. The reader is
  // the one given at construction (the fastest this CPU runs by default).
  bool read_compact_byte_list(std::vector<std::uint8_t>& out);

  // The failure for a value that does not fit `expecting`: reads the value
  // (a literal, number or string; not an array or object) to describe it.
  Error invalid_type(std::string_view expecting);

  // Any JSON value into the value model, or into buffered content.
  Result<Json> read_json();
  Result<Content> read_content();

 private:
  struct Position {
    std::size_t line;
    std::size_t column;
  };
  Position position_of(std::size_t index) const;
  Error error_at(std::string_view message, std::size_t index);
  Result<void> read_escape();
  Result<std::uint16_t> read_hex_escape();
  Result<void> skip_string();
  Result<void> skip_number();
  Result<double> read_decimal(bool positive, std::uint64_t significand, int exponent);
  Result<double> read_exponent(bool positive, std::uint64_t significand, int exponent);
  Result<double> read_long_integer(bool positive, std::uint64_t significand);
  Result<double> float_from_parts(bool positive, std::uint64_t significand, int exponent);
  template <class Builder>
  Result<typename Builder::Value> read_value();

  std::string_view text_;
  ByteListReader byte_list_reader_;
  std::size_t index_ = 0;
  int remaining_depth_ = kNestingLimit;
  // Whether the failure in flight already carries its position.
  bool error_positioned_ = true;
  // Decoded escaped strings; a string may be a password, so the buffer
  // wipes what it releases and is given heap room before its first byte
  // (nothing is ever kept in its inline storage, which no allocator sees).
  SecretText scratch_;
};

}  // namespace tessaline::records

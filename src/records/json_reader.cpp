/*
 * Reads JSON from one text through a single cursor, index_, either step by step for record readers
 * or as a whole Json or Content value. A container is read as enter, its elements or members,
 * leave, then end_array or end_object, because next_element and next_key leave the closing bracket
 * unread. Strings with escapes are decoded into the shared scratch_, so a view from read_string
 * must be used or copied before the next call. error_positioned_ tells whether the latest error
 * already names its line and column, which lets fix_position add them just once.
 */
#include "src/records/json_reader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/hex.h"
#include "common/json_members.h"
#include "common/utf8.h"
#include "src/records/content.h"
#include "src/records/reading_rules.h"

namespace tessaline::records {
namespace {

// Heap room the scratch buffer takes before its first decoded byte.
constexpr std::size_t kScratchReserve = 64;

constexpr bool is_blank(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// Bytes that end the fast scan of a string: controls, quote, backslash.
constexpr bool is_string_stop(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

// Whether the eight bytes at `at` are all ASCII and none ends the scan, tested
// at once (bit tricks on one word: a byte below 0x20, a quote, a backslash or
// a set high bit shows as a set high bit of the result). Identifiers and
// names, most of what records hold, then pass eight bytes a step.
bool plain_ascii_word(const char* at) {
  // kOnes times a byte value repeats that byte in all eight places, and kHighs picks the top bit
  // of each place.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::uint64_t word = 0;
  // memcpy because the address need not be aligned. Byte order does not matter, as the result only
  // says whether some byte matched.
  std::memcpy(&word, at, sizeof word);
  // A zero byte minus 1 wraps to 0xFF and so shows its high bit, while ~x drops bytes that had
  // that bit before. A borrow may also mark the byte above a real zero, which cannot change the
  // answer because the word is refused already.
  const auto has_zero_byte = [&](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  // The same trick with 0x20: 0x1F minus 0x20 gives 0xFF and is marked, 0x20 minus 0x20 gives 0
  // and is not.
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
  // XOR with a word full of quotes, or of backslashes, turns each matching byte into zero for
  // has_zero_byte to find.
  return ((word & kHighs) | below_space | has_zero_byte(word ^ (kOnes * '"')) |
          has_zero_byte(word ^ (kOnes * '\\'))) == 0;
}

// Powers of ten as correctly rounded doubles (the reference reader's table),
// so a float in a failure text shows the reference reader's digits.
const std::array<double, 309>& pow10_table() {
  // Built once, on first use; initialisation of a local static is thread-safe. The entries run
  // from 1e0 to 1e308, the largest power of ten a double can hold.
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
      const std::string literal = "1e" + std::to_string(i);
      t[i] = std::strtod(literal.c_str(), nullptr);
    }
    return t;
  }();
  return table;
}

// What a one-letter escape (after the backslash) stands for; 0 for none.
char one_letter_escape(char c) {
  // None of these escapes stands for a zero byte, so 0 is free to mean "none". The letter u is
  // left out because it needs four more digits, which the callers read themselves.
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// a * 10 + b would exceed max.
constexpr bool overflows(std::uint64_t a, std::uint64_t b, std::uint64_t max) {
  // Compares by division so that the test itself cannot overflow. For the 64-bit maximum
  // 18446744073709551615 and a = 1844674407370955161, b = 5 still fits and b = 6 does not.
  return a >= max / 10 && (a > max / 10 || b > max % 10);
}

}  // namespace

std::optional<char> JsonTextReader::peek_after_blanks() {
  while (index_ < text_.size() && is_blank(text_[index_])) ++index_;
  return peek();
}

JsonTextReader::Position JsonTextReader::position_of(std::size_t index) const {
  const std::string_view before = text_.substr(0, index);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t start_of_line = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const std::size_t lines =
      static_cast<std::size_t>(std::count(before.begin(), before.begin() + start_of_line, '\n'));
  return {1 + lines, index - start_of_line};
}

Error JsonTextReader::error_at(std::string_view message, std::size_t index) {
  error_positioned_ = true;
  const Position p = position_of(index);
  return Error{std::string(message) + " at line " + std::to_string(p.line) + " column " +
               std::to_string(p.column)};
}

// For a byte that was looked at but not consumed: the column counts it as well. In "[1 2]" with
// the cursor on the 2, at index 3, this reports column 4. At the end of the text there is no such
// byte, so the index is capped at the size.
Error JsonTextReader::at_peek(std::string_view message) {
  return error_at(message, std::min(text_.size(), index_ + 1));
}

// For a failure behind the cursor: the column is that of the last consumed byte.
Error JsonTextReader::at_consumed(std::string_view message) {
  return error_at(message, index_);
}

// For messages made without knowledge of the text, such as a wrong type or length. Clearing the
// flag matters, since it may still be set from an earlier error and fix_position would then add no
// position.
Error JsonTextReader::unpositioned(std::string message) {
  error_positioned_ = false;
  return Error{std::move(message)};
}

// The flag belongs to the reader and not to the Error, so this has to run on the latest error,
// before another one is made. The position is where the cursor stands now, not where it stood when
// the message was built.
Error JsonTextReader::fix_position(Error error) {
  if (error_positioned_) return error;
  return at_consumed(error.message);
}

// The caller has consumed the first letter. A wrong byte is consumed before the failure is built,
// so "nulx" is reported at column 4.
Result<void> JsonTextReader::read_literal_rest(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return fail(at_consumed("EOF while parsing a value"));
    const char c = text_[index_++];
    if (c != expected) return fail(at_consumed("expected ident"));
  }
  return {};
}

Result<std::uint16_t> JsonTextReader::read_hex_escape() {
  // With fewer than four bytes left the text counts as ended, whatever those bytes are, and the
  // cursor moves to the end so that the position agrees.
  if (index_ + 4 > text_.size()) {
    index_ = text_.size();
    return fail(at_consumed("EOF while parsing a string"));
  }
  std::uint16_t n = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = hex_digit_value(text_[index_]);
    ++index_;
    if (v < 0) return fail(at_consumed("invalid escape"));
    // Each digit moves the earlier ones up by four bits: 00e9 goes through 0, 0, 0xE to 0xE9.
    n = static_cast<std::uint16_t>((n << 4) + v);
  }
  return n;
}

// Starts after the backslash and appends the decoded character to scratch_.
Result<void> JsonTextReader::read_escape() {
  if (index_ >= text_.size()) return fail(at_consumed("EOF while parsing a string"));
  const char c = text_[index_++];
  if (const char decoded = one_letter_escape(c)) {
    scratch_.push_back(decoded);
    return {};
  }
  if (c != 'u') return fail(at_consumed("invalid escape"));
  const std::uint16_t n1 = TRY(read_hex_escape());
  // A low surrogate cannot come first; it has a meaning just as the second half of a pair.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF)
    return fail(at_consumed("lone leading surrogate in hex escape"));
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(scratch_, n1);
    return {};
  }
  for (char expected : {'\\', 'u'}) {
    if (index_ >= text_.size()) return fail(at_consumed("EOF while parsing a string"));
    const bool matches = text_[index_] == expected;
    ++index_;
    if (!matches) return fail(at_consumed("unexpected end of hex escape"));
  }
  const std::uint16_t n2 = TRY(read_hex_escape());
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(at_consumed("lone leading surrogate in hex escape"));
  // Each half gives ten bits. For D83D DE00 that is 0x3D << 10 | 0x200 = 0xF600, and adding
  // 0x10000 gives U+1F600.
  append_utf8(scratch_,
              ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return {};
}

// Starts after the opening quote and consumes the closing one. The view points into the text when
// the string has no escape and into scratch_ otherwise; the next call clears scratch_, so a caller
// that reads on must copy the string first.
Result<std::string_view> JsonTextReader::read_string() {
  scratch_.clear();
  std::size_t start = index_;
  // Whether every byte taken over as it stands was ASCII: then a string
  // without escapes is valid UTF-8 without a second pass.
  bool ascii = true;
  for (;;) {
    for (;;) {
      while (index_ + 8 <= text_.size() && plain_ascii_word(text_.data() + index_)) index_ += 8;
      // The word that stopped the step above, a byte at a time.
      const std::size_t word_end = std::min(index_ + 8, text_.size());
      while (index_ < word_end && !is_string_stop(static_cast<unsigned char>(text_[index_]))) {
        ascii = ascii && static_cast<unsigned char>(text_[index_]) < 0x80;
        ++index_;
      }
      // Stops at a byte that needs a decision or at the end of the text. Otherwise the whole word
      // passed byte by byte, as one with non-ASCII letters does, and the eight-byte step is tried
      // again.
      if (index_ < word_end || index_ == text_.size()) break;
    }
    if (index_ == text_.size()) return fail(at_consumed("EOF while parsing a string"));
    const char c = text_[index_];
    if (c == '"') {
      std::string_view out;
      // An empty scratch_ means no escape was met, since each escape appends at least one byte.
      // Nothing is copied then.
      if (scratch_.empty()) {
        out = text_.substr(start, index_ - start);
      } else {
        scratch_.append(text_.substr(start, index_ - start));
        out = scratch_;
      }
      ++index_;
      // The check runs after the closing quote is consumed, so a failure is placed behind the
      // string. With escapes the joined text in scratch_ is checked as a whole.
      if ((!ascii || !scratch_.empty()) && !is_valid_utf8(out))
        return fail(at_consumed("invalid unicode code point"));
      return out;
    }
    if (c == '\\') {
      if (scratch_.capacity() < kScratchReserve) scratch_.reserve(kScratchReserve);
      // Saves the plain run before the escape; start then moves behind the escape. For a\tb the
      // buffer gets "a", then the tab, and "b" at the closing quote.
      scratch_.append(text_.substr(start, index_ - start));
      ++index_;
      TRY(read_escape());
      start = index_;
      continue;
    }
    // Consumed first so that the reported column includes the control byte.
    ++index_;
    return fail(at_consumed("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

// Finds the closing quote by the same stop bytes and escape letters as read_string, but builds no
// text. scratch_ stays untouched, so a view from an earlier read_string remains usable.
Result<void> JsonTextReader::skip_string() {
  for (;;) {
    while (index_ < text_.size() && !is_string_stop(static_cast<unsigned char>(text_[index_])))
      ++index_;
    if (index_ == text_.size()) return fail(at_consumed("EOF while parsing a string"));
    const char c = text_[index_];
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c == '\\') {
      ++index_;
      if (index_ >= text_.size()) return fail(at_consumed("EOF while parsing a string"));
      const char e = text_[index_++];
      if (e == 'u') {
        // The four digits must be hexadecimal; their value is dropped.
        TRY(read_hex_escape());
      } else if (!one_letter_escape(e)) {
        return fail(at_consumed("invalid escape"));
      }
      continue;
    }
    return fail(at_consumed("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

// Computes significand times ten to the exponent with a single multiplication or division when the
// table reaches that far, and in steps of 308 when it does not.
Result<double> JsonTextReader::float_from_parts(bool positive, std::uint64_t significand,
                                                int exponent) {
  double f = static_cast<double>(significand);
  const auto& pow10 = pow10_table();
  for (;;) {
    // Negated as unsigned because the exponent may be the lowest int, whose negation does not fit
    // an int.
    const unsigned magnitude =
        exponent < 0 ? 0u - static_cast<unsigned>(exponent) : static_cast<unsigned>(exponent);
    if (magnitude < pow10.size()) {
      if (exponent >= 0) {
        f *= pow10[magnitude];
        if (std::isinf(f)) return fail(at_consumed("number out of range"));
      } else {
        f /= pow10[magnitude];
      }
      break;
    }
    // Zero stays zero under any exponent, so 0e400 is 0 and not out of range. This also keeps the
    // loop short: a 64-bit significand reaches zero after two divisions by 1e308, however low the
    // exponent is.
    if (f == 0.0) break;
    if (exponent >= 0) return fail(at_consumed("number out of range"));
    // For an exponent of -400 the value is divided by 1e308 here, leaving -92, and the next round
    // divides by 1e92.
    f /= 1e308;
    exponent += 308;
  }
  return positive ? f : -f;
}

// starting_exponent accounts for the digits read so far. 12.5e3 arrives as significand 125 with
// -1, and the written 3 makes it 2, which gives 12500.
Result<double> JsonTextReader::read_exponent(bool positive, std::uint64_t significand,
                                             int starting_exponent) {
  ++index_;  // 'e' or 'E'
  bool positive_exponent = true;
  if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) {
    positive_exponent = text_[index_] == '+';
    ++index_;
  }
  if (index_ >= text_.size()) return fail(at_consumed("EOF while parsing a value"));
  const char first = text_[index_++];
  if (first < '0' || first > '9') return fail(at_consumed("invalid number"));
  std::int64_t exponent = first - '0';
  while (index_ < text_.size() && text_[index_] >= '0' && text_[index_] <= '9') {
    const int digit = text_[index_] - '0';
    ++index_;
    if (overflows(static_cast<std::uint64_t>(exponent), static_cast<std::uint64_t>(digit),
                  2147483647u)) {
      // An exponent beyond the int range is an error just for a non-zero number growing upwards.
      // Otherwise the value is zero, so the remaining digits are consumed and the sign is kept.
      if (significand != 0 && positive_exponent) return fail(at_consumed("number out of range"));
      while (index_ < text_.size() && text_[index_] >= '0' && text_[index_] <= '9') ++index_;
      return positive ? 0.0 : -0.0;
    }
    exponent = exponent * 10 + digit;
  }
  // Added in 64 bits, as the sum of two int-sized values may leave the int range; the clamp brings
  // it back before the cast.
  std::int64_t final_exponent = positive_exponent
                                    ? static_cast<std::int64_t>(starting_exponent) + exponent
                                    : static_cast<std::int64_t>(starting_exponent) - exponent;
  final_exponent = std::clamp<std::int64_t>(final_exponent, -2147483648LL, 2147483647LL);
  return float_from_parts(positive, significand, static_cast<int>(final_exponent));
}

// Fraction digits join the significand and each lowers the exponent by one: 12.5 becomes 125 with
// -1. exponent_before is above zero when read_long_integer has already passed over integer digits
// that did not fit.
Result<double> JsonTextReader::read_decimal(bool positive, std::uint64_t significand,
                                            int exponent_before) {
  ++index_;  // '.'
  int exponent_after = 0;
  while (index_ < text_.size() && text_[index_] >= '0' && text_[index_] <= '9') {
    const auto digit = static_cast<std::uint64_t>(text_[index_] - '0');
    // A digit that no longer fits is dropped together with those after it. The exponent stays as
    // it is, since it counts just the digits that were taken in.
    if (overflows(significand, digit, UINT64_MAX)) {
      // Further digits no longer change the value the reference reader keeps.
      while (index_ < text_.size() && text_[index_] >= '0' && text_[index_] <= '9') ++index_;
      const int exponent = exponent_before + exponent_after;
      if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E'))
        return read_exponent(positive, significand, exponent);
      return float_from_parts(positive, significand, exponent);
    }
    ++index_;
    significand = significand * 10 + digit;
    --exponent_after;
  }
  // At least one digit must follow the point: "1." fails as an early end and "1.x" as an invalid
  // number.
  if (exponent_after == 0) {
    if (index_ < text_.size()) return fail(at_peek("invalid number"));
    return fail(at_peek("EOF while parsing a value"));
  }
  const int exponent = exponent_before + exponent_after;
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E'))
    return read_exponent(positive, significand, exponent);
  return float_from_parts(positive, significand, exponent);
}

// Goes on when the significand is full: each further integer digit is dropped and raises the
// exponent instead. 18446744073709551616 becomes 1844674407370955161 with exponent 1, so the
// result is a double.
Result<double> JsonTextReader::read_long_integer(bool positive, std::uint64_t significand) {
  int exponent = 0;
  for (;;) {
    if (index_ < text_.size() && text_[index_] >= '0' && text_[index_] <= '9') {
      ++index_;
      ++exponent;
      continue;
    }
    if (index_ < text_.size() && text_[index_] == '.')
      return read_decimal(positive, significand, exponent);
    if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E'))
      return read_exponent(positive, significand, exponent);
    return float_from_parts(positive, significand, exponent);
  }
}

// A number without fraction or exponent stays an integer while it fits 64 bits; 1.0 and 1e0 are
// doubles. The kind starts as floating, so the branches that return early need to set the value
// alone.
Result<ParsedNumber> JsonTextReader::read_number() {
  bool positive = true;
  if (index_ < text_.size() && text_[index_] == '-') {
    positive = false;
    ++index_;
  }
  ParsedNumber out;
  out.kind = ParsedNumber::Kind::floating;
  if (index_ >= text_.size()) return fail(at_consumed("EOF while parsing a value"));
  const char first = text_[index_++];
  std::uint64_t significand = 0;
  if (first == '0') {
    // A leading zero must stand alone, so 01 is refused at its second digit.
    if (index_ < text_.size() && text_[index_] >= '0' && text_[index_] <= '9')
      return fail(at_peek("invalid number"));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (index_ < text_.size() && text_[index_] >= '0' && text_[index_] <= '9') {
      const auto digit = static_cast<std::uint64_t>(text_[index_] - '0');
      if (overflows(significand, digit, UINT64_MAX)) {
        // The digit that did not fit is still unread, so read_long_integer counts it.
        out.float_value = TRY(read_long_integer(positive, significand));
        return out;
      }
      ++index_;
      significand = significand * 10 + digit;
    }
  } else {
    return fail(at_consumed("invalid number"));
  }
  if (index_ < text_.size() && text_[index_] == '.') {
    out.float_value = TRY(read_decimal(positive, significand, 0));
    return out;
  }
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    out.float_value = TRY(read_exponent(positive, significand, 0));
    return out;
  }
  if (positive) {
    out.kind = ParsedNumber::Kind::unsigned_integer;
    out.unsigned_value = significand;
    return out;
  }
  // Negation wraps in unsigned arithmetic, and the sign of the result shows whether it fits.
  // 9223372036854775808 becomes the lowest signed value and is kept as an integer; one more wraps
  // to a positive number and goes the other way.
  const auto negated = static_cast<std::int64_t>(0 - significand);
  if (negated >= 0) {
    // "-0" and magnitudes beyond the signed range are kept as doubles.
    out.float_value = -static_cast<double>(significand);
    return out;
  }
  out.kind = ParsedNumber::Kind::signed_integer;
  out.signed_value = negated;
  return out;
}

// Follows the grammar of read_number but computes nothing, so size does not matter: 1e999 is
// passed over here, while read_number reports it as out of range.
Result<void> JsonTextReader::skip_number() {
  if (index_ < text_.size() && text_[index_] == '-') ++index_;
  if (index_ >= text_.size()) return fail(at_consumed("EOF while parsing a value"));
  const char first = text_[index_++];
  if (first == '0') {
    if (index_ < text_.size() && text_[index_] >= '0' && text_[index_] <= '9')
      return fail(at_peek("invalid number"));
  } else if (first >= '1' && first <= '9') {
    while (index_ < text_.size() && text_[index_] >= '0' && text_[index_] <= '9') ++index_;
  } else {
    return fail(at_consumed("invalid number"));
  }
  if (index_ < text_.size() && text_[index_] == '.') {
    ++index_;
    bool digits = false;
    while (index_ < text_.size() && text_[index_] >= '0' && text_[index_] <= '9') {
      ++index_;
      digits = true;
    }
    if (!digits) {
      if (index_ < text_.size()) return fail(at_peek("invalid number"));
      return fail(at_peek("EOF while parsing a value"));
    }
  }
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    ++index_;
    if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
    if (index_ >= text_.size()) return fail(at_consumed("EOF while parsing a value"));
    const char d = text_[index_++];
    if (d < '0' || d > '9') return fail(at_consumed("invalid number"));
    while (index_ < text_.size() && text_[index_] >= '0' && text_[index_] <= '9') ++index_;
  }
  return {};
}

// Checks and passes over one value. Each round takes a scalar or an opening bracket, closes
// whatever ends there, then reads the next member name if an object is still open. For [1,{}] the
// stack goes "[", "[{", "[" and empty, which ends the call.
Result<void> JsonTextReader::skip_value() {
  // Open brackets of the skipped value; its own stack, so depth costs one
  // byte per level and no recursion.
  std::string open;
  // True when a value has just ended in the innermost container, so that a comma may follow; false
  // right after an opening bracket.
  bool accept_comma = false;
  for (;;) {
    auto peek = peek_after_blanks();
    if (!peek) return fail(at_peek("EOF while parsing a value"));
    bool opened = false;
    switch (*peek) {
      case 'n':
        consume();
        TRY(read_literal_rest("ull"));
        break;
      case 't':
        consume();
        TRY(read_literal_rest("rue"));
        break;
      case 'f':
        consume();
        TRY(read_literal_rest("alse"));
        break;
      case '"':
        consume();
        TRY(skip_string());
        break;
      case '[':
      case '{':
        open.push_back(*peek);
        consume();
        opened = true;
        break;
      default:
        if (*peek == '-' || (*peek >= '0' && *peek <= '9')) {
          TRY(skip_number());
          break;
        }
        return fail(at_peek("expected value"));
    }
    if (opened) {
      accept_comma = false;
    } else {
      // No container is open, so the scalar just passed was the whole value. Past this point the
      // stack has at least one entry.
      if (open.empty()) return {};
      accept_comma = true;
    }
    // Close every container that ends here; stop before the next value.
    for (;;) {
      const char frame = open.back();
      auto next = peek_after_blanks();
      if (!next)
        return fail(
            at_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
      // After the comma the next round demands a value, or a name in an object, so [1,] fails
      // there with "expected value".
      if (*next == ',' && accept_comma) {
        consume();
        break;
      }
      if ((*next == ']' && frame == '[') || (*next == '}' && frame == '{')) {
        consume();
        open.pop_back();
        if (open.empty()) return {};
        // The container that just closed is itself a finished value of the one around it.
        accept_comma = true;
        continue;
      }
      if (accept_comma)
        return fail(at_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      break;
    }
    // Inside an object the name and colon are consumed here, so the next round starts at the
    // member's value.
    if (open.back() == '{') {
      auto quote = peek_after_blanks();
      if (!quote) return fail(at_peek("EOF while parsing an object"));
      if (*quote != '"') return fail(at_peek("key must be a string"));
      consume();
      TRY(skip_string());
      auto colon = peek_after_blanks();
      if (!colon) return fail(at_peek("EOF while parsing an object"));
      if (*colon != ':') return fail(at_peek("expected `:`"));
      consume();
    }
  }
}

namespace {

// The shared closing step of end_array and end_object. Only a list looks
// past a comma (for "trailing comma"); an object leaves it unread, so a
// failure of its members that takes its position after this step (an
// untagged member that matched no variant) points at the member's end, as
// the reference reader's does.
Result<void> end_container(JsonTextReader& reader, char close, const char* eof_text) {
  auto peek = reader.peek_after_blanks();
  if (!peek) return fail(reader.at_peek(eof_text));
  // The usual case: the elements or members were read to their end and the bracket is still
  // waiting.
  if (*peek == close) {
    reader.consume();
    return {};
  }
  if (*peek == ',' && close == '}') return fail(reader.at_peek("trailing comma"));
  // Reached when a reader stopped before the list's end. A two-element reader given [1,2,3] stops
  // at the second comma; it is consumed and the failure points at the 3.
  if (*peek == ',') {
    reader.consume();
    auto next = reader.peek_after_blanks();
    if (next && *next == close) return fail(reader.at_peek("trailing comma"));
  }
  return fail(reader.at_peek("trailing characters"));
}

}  // namespace

Result<void> JsonTextReader::end_array() {
  return end_container(*this, ']', "EOF while parsing a list");
}

Result<void> JsonTextReader::end_object() {
  return end_container(*this, '}', "EOF while parsing an object");
}

// Just blanks may follow the top-level value.
Result<void> JsonTextReader::end_document() {
  if (peek_after_blanks()) return fail(at_peek("trailing characters"));
  return {};
}

Result<void> JsonTextReader::enter() {
  // A refused call puts the count back itself and consumes nothing, so leave() belongs to
  // successful calls alone. With a count of 1 the next bracket is refused.
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return fail(at_peek("recursion limit exceeded"));
  }
  consume();
  return {};
}

// The cursor moves just on success. After false it stands where it was, and the caller can read
// the same list element by element.
bool JsonTextReader::read_compact_byte_list(std::vector<std::uint8_t>& out) {
  const auto close = records::read_compact_byte_list(text_, index_, out, byte_list_reader_);
  if (!close) return false;
  index_ = *close;
  return true;
}

// Returns true with the cursor at an element, or false with the closing bracket unread for
// end_array. The caller starts with first = true and passes the same flag each time; it tells
// whether a comma is due, so [,1] yields true at the comma and fails in the element's own reader.
Result<bool> JsonTextReader::next_element(bool& first) {
  auto peek = peek_after_blanks();
  if (!peek) return fail(at_peek("EOF while parsing a list"));
  if (*peek == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (*peek != ',') return fail(at_peek("expected `,` or `]`"));
  consume();
  auto next = peek_after_blanks();
  if (!next) return fail(at_peek("EOF while parsing a value"));
  // A bracket straight after the comma is refused here, as returning false would accept [1,].
  if (*next == ']') return fail(at_peek("trailing comma"));
  return true;
}

// An empty optional means the closing brace was reached and left for end_object. The name comes
// from read_string, so it may lie in scratch_ and must be copied if it is needed after the next
// string. The colon is still unread.
Result<std::optional<std::string_view>> JsonTextReader::next_key(bool& first) {
  auto peek = peek_after_blanks();
  if (!peek) return fail(at_peek("EOF while parsing an object"));
  if (*peek == '}') return std::optional<std::string_view>();
  if (first) {
    first = false;
  } else {
    if (*peek != ',') return fail(at_peek("expected `,` or `}`"));
    consume();
    peek = peek_after_blanks();
    if (!peek) return fail(at_peek("EOF while parsing a value"));
  }
  if (*peek == '"') {
    consume();
    auto key = read_string();
    if (!key) return fail(std::move(key.error()));
    return std::optional<std::string_view>(*key);
  }
  if (*peek == '}') return fail(at_peek("trailing comma"));
  return fail(at_peek("key must be a string"));
}

Result<void> JsonTextReader::read_colon() {
  auto peek = peek_after_blanks();
  if (!peek) return fail(at_peek("EOF while parsing an object"));
  if (*peek != ':') return fail(at_peek("expected `:`"));
  consume();
  return {};
}

// Describes the value at the cursor as the wrong type. A scalar is read in full, so a syntax error
// inside it is returned instead, with its own position. The caller passes the result through
// fix_position, which leaves such an error alone and gives the type message its place.
Error JsonTextReader::invalid_type(std::string_view expecting) {
  auto peek = peek_after_blanks();
  // The end of the text becomes a zero byte, which matches no case and ends as "expected value".
  const char c = peek.value_or('\0');
  std::string found;
  switch (c) {
    case 'n':
      consume();
      if (auto r = read_literal_rest("ull"); !r) return r.error();
      found = kFoundNull;
      break;
    case 't':
      consume();
      if (auto r = read_literal_rest("rue"); !r) return r.error();
      found = found_bool(true);
      break;
    case 'f':
      consume();
      if (auto r = read_literal_rest("alse"); !r) return r.error();
      found = found_bool(false);
      break;
    case '"': {
      consume();
      auto s = read_string();
      if (!s) return s.error();
      found = found_string(*s);
      break;
    }
    case '[':
      // A container is named without being read, so the position added later lies just before its
      // bracket.
      found = kFoundSequence;
      break;
    case '{':
      found = kFoundMap;
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = read_number();
        if (!n) return n.error();
        switch (n->kind) {
          case ParsedNumber::Kind::unsigned_integer:
            found = found_unsigned(n->unsigned_value);
            break;
          case ParsedNumber::Kind::signed_integer:
            found = found_signed(n->signed_value);
            break;
          case ParsedNumber::Kind::floating:
            found = found_float(n->float_value);
            break;
        }
        break;
      }
      return at_peek("expected value");
  }
  return unpositioned(invalid_type_text(found, expecting));
}

namespace {

// How read_value() builds each kind of value, for the value model and for
// buffered content.
// An object being built, with the index that keeps a large one linear.
struct JsonObjectUnderConstruction {
  Json value = Json::object();
  JsonMemberIndex index;
};

// The set of static functions read_value needs to build a Json; ContentBuilder offers the same set
// for Content.
struct JsonBuilder {
  using Value = Json;
  using Array = Json;
  using Object = JsonObjectUnderConstruction;
  static Json null() { return Json(nullptr); }
  static Json boolean(bool v) { return Json(v); }
  static Json text(std::string_view v) { return Json(std::string(v)); }
  static Json number(const ParsedNumber& n) {
    switch (n.kind) {
      case ParsedNumber::Kind::unsigned_integer:
        return Json(n.unsigned_value);
      case ParsedNumber::Kind::signed_integer:
        return Json(n.signed_value);
      case ParsedNumber::Kind::floating:
        break;
    }
    return Json(n.float_value);
  }
  // An explicit array, so that [] does not end up as null.
  static Array array() { return Json::array(); }
  static void push(Array& array, Json&& element) { array.push_back(std::move(element)); }
  static Json finish(Array&& array) { return std::move(array); }
  static Object object() { return {}; }
  // A repeated member name keeps its first place and its last value.
  static void put(Object& object, std::string&& name, Json&& member) {
    json_member_slot(object.value, object.index, std::move(name)) = std::move(member);
  }
  // Hands over the value alone; the index serves just while members are being added.
  static Json finish(Object&& object) { return std::move(object.value); }
};

// Members are appended to a vector without a search for the name, so their order stays that of the
// text.
struct ContentBuilder {
  using Value = Content;
  using Array = Content::Sequence;
  using Object = Content::Map;
  static Content null() { return Content(Content::Unit{}); }
  static Content boolean(bool v) { return Content(v); }
  static Content text(std::string_view v) { return Content(std::string(v)); }
  static Content number(const ParsedNumber& n) {
    switch (n.kind) {
      case ParsedNumber::Kind::unsigned_integer:
        return Content(n.unsigned_value);
      case ParsedNumber::Kind::signed_integer:
        return Content(n.signed_value);
      case ParsedNumber::Kind::floating:
        break;
    }
    return Content(n.float_value);
  }
  static Array array() { return {}; }
  static void push(Array& array, Content&& element) { array.push_back(std::move(element)); }
  static Content finish(Array&& array) { return Content(std::move(array)); }
  static Object object() { return {}; }
  // Buffered content keeps every member, so that a body reader can still
  // refuse a name given twice.
  static void put(Object& object, std::string&& name, Content&& member) {
    object.emplace_back(std::move(name), std::move(member));
  }
  static Content finish(Object&& object) { return Content(std::move(object)); }
};

}  // namespace

// One parser for both result types. It calls itself for each nested value, and enter() bounds how
// deep that can go.
template <class Builder>
Result<typename Builder::Value> JsonTextReader::read_value() {
  using Value = typename Builder::Value;
  auto peek = peek_after_blanks();
  if (!peek) return fail(at_peek("EOF while parsing a value"));
  switch (*peek) {
    case 'n':
      consume();
      TRY(read_literal_rest("ull"));
      return Builder::null();
    case 't':
      consume();
      TRY(read_literal_rest("rue"));
      return Builder::boolean(true);
    case 'f':
      consume();
      TRY(read_literal_rest("alse"));
      return Builder::boolean(false);
    case '"':
      consume();
      // Builder::text copies the view, so the value does not depend on scratch_ afterwards.
      return Builder::text(TRY(read_string()));
    case '[': {
      TRY(enter());
      auto array = Builder::array();
      bool first = true;
      // Holds the loop's failure so that leave() runs on every way out of the loop; a TRY inside
      // it would return with the depth count still lowered.
      Result<void> visited;
      for (;;) {
        auto more = next_element(first);
        if (!more || !*more) {
          if (!more) visited = fail(std::move(more.error()));
          break;
        }
        auto element = read_value<Builder>();
        if (!element) {
          visited = fail(std::move(element.error()));
          break;
        }
        Builder::push(array, std::move(*element));
      }
      leave();
      if (!visited) return fail(std::move(visited.error()));
      // Consumes the bracket at which next_element stopped.
      TRY(end_array());
      return Value(Builder::finish(std::move(array)));
    }
    case '{': {
      TRY(enter());
      auto object = Builder::object();
      bool first = true;
      Result<void> visited;
      for (;;) {
        auto key = next_key(first);
        if (!key || !*key) {
          if (!key) visited = fail(std::move(key.error()));
          break;
        }
        // Copied before the member is read, because a string inside the member may overwrite
        // scratch_, where the name can lie.
        std::string name(**key);
        if (auto colon = read_colon(); !colon) {
          visited = fail(std::move(colon.error()));
          break;
        }
        auto member = read_value<Builder>();
        if (!member) {
          visited = fail(std::move(member.error()));
          break;
        }
        Builder::put(object, std::move(name), std::move(*member));
      }
      // As for arrays, the depth is given back before either outcome is looked at.
      leave();
      if (!visited) return fail(std::move(visited.error()));
      TRY(end_object());
      return Value(Builder::finish(std::move(object)));
    }
    default:
      if (*peek == '-' || (*peek >= '0' && *peek <= '9'))
        return Builder::number(TRY(read_number()));
      return fail(at_peek("expected value"));
  }
}

Result<Json> JsonTextReader::read_json() {
  return read_value<JsonBuilder>();
}

Result<Content> JsonTextReader::read_content() {
  return read_value<ContentBuilder>();
}

}  // namespace tessaline::records

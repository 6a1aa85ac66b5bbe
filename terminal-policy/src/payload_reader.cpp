/*
 * Reads typed values out of a JSON text by moving one offset forward, without building a tree.
 * Reads skip leading whitespace, check what they find and return the first problem as a message. A
 * container follows a fixed sequence: expect its opening character, open_nesting, loop on
 * next_element or next_member with first set only in the first round, expect the closing
 * character, close_nesting. Strings and numbers are first cut out as tokens and then converted. A
 * failed read may leave the offset partway through a value, so reading should not go on after an
 * error.
 */
#include "terminal-policy/src/payload_reader.h"

#include <algorithm>

#include "common/hex.h"
#include "common/utf8.h"

namespace tessaline::policy {

namespace {

bool is_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// The caller must pass digits only and a limit of at least 9, or the subtraction would wrap. On
// failure value is left untouched.
bool decimal_digits_within(std::string_view digits, std::uint64_t limit, std::uint64_t& value) {
  std::uint64_t result = 0;
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so result never overflows. For the limit 4294967295 and a result
    // of 429496729, the digit 5 gives (4294967295 - 5) / 10 = 429496729 and passes, while 6 gives
    // 429496728 and fails.
    if (result > (limit - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

void PayloadReader::skip_whitespace() {
  while (offset_ < text_.size() && is_whitespace(text_[offset_])) ++offset_;
}

std::optional<char> PayloadReader::peek_after_whitespace() {
  skip_whitespace();
  if (at_end()) return std::nullopt;
  return text_[offset_];
}

Result<void> PayloadReader::expect(char c, std::string_view what) {
  const std::optional<char> next = peek_after_whitespace();
  // An empty optional differs from every character, so the end of the text fails here too, with
  // its own prefix in the message.
  if (next != c) return fail(std::string(next ? "" : "end of text: ") += what);
  ++offset_;
  return {};
}

Result<void> PayloadReader::open_nesting() {
  // Refuses at 1 rather than 0: a count of 3 lets two containers be open at once and refuses the
  // third.
  if (nesting_left_ <= 1) return fail("nesting too deep");
  --nesting_left_;
  return {};
}

// The result views either the input text, when the string has no escapes, or decoded, when it has
// some. The caller must therefore keep decoded alive and unchanged while it uses the view. The
// offset passes the closing quote only on success.
Result<std::string_view> PayloadReader::read_string_token(std::string& decoded) {
  TRY(expect('"', "text expected"));
  const std::size_t start = offset_;
  // Fast path: a string without escapes is its own bytes.
  std::size_t i = start;
  while (i < text_.size()) {
    const char c = text_[i];
    if (c == '"') {
      offset_ = i + 1;
      return text_.substr(start, i - start);
    }
    if (c == '\\') break;
    if (static_cast<unsigned char>(c) < 0x20) return fail("unescaped control character");
    ++i;
  }
  if (i >= text_.size()) return fail("end of text inside a string");
  // The first backslash ends the fast path. What was scanned so far is copied, and the loop below
  // goes on from the same position.
  decoded.assign(text_.data() + start, i - start);
  const auto read_hex4 = [&](std::size_t at) -> std::optional<std::uint32_t> {
    if (at + 4 > text_.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const int nibble = hex_digit_value(text_[k]);
      if (nibble < 0) return std::nullopt;
      value = value << 4 | static_cast<std::uint32_t>(nibble);
    }
    return value;
  };
  while (i < text_.size()) {
    const char c = text_[i];
    if (c == '"') {
      offset_ = i + 1;
      return std::string_view(decoded);
    }
    if (static_cast<unsigned char>(c) < 0x20) return fail("unescaped control character");
    if (c != '\\') {
      decoded.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= text_.size()) return fail("end of text inside an escape");
    const char escape = text_[i + 1];
    i += 2;
    switch (escape) {
      case '"':
        decoded.push_back('"');
        break;
      case '\\':
        decoded.push_back('\\');
        break;
      case '/':
        decoded.push_back('/');
        break;
      case 'b':
        decoded.push_back('\b');
        break;
      case 'f':
        decoded.push_back('\f');
        break;
      case 'n':
        decoded.push_back('\n');
        break;
      case 'r':
        decoded.push_back('\r');
        break;
      case 't':
        decoded.push_back('\t');
        break;
      case 'u': {
        const std::optional<std::uint32_t> unit = read_hex4(i);
        if (!unit) return fail("invalid \\u escape");
        i += 4;
        std::uint32_t code_point = *unit;
        // A low surrogate is legal only as the second half of a pair, and the branch below
        // consumes it there, so one met here stands alone.
        if (code_point >= 0xDC00 && code_point <= 0xDFFF) return fail("lone low surrogate");
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
          if (i + 2 > text_.size() || text_[i] != '\\' || text_[i + 1] != 'u')
            return fail("high surrogate without its low half");
          const std::optional<std::uint32_t> low = read_hex4(i + 2);
          if (!low || *low < 0xDC00 || *low > 0xDFFF)
            return fail("high surrogate without its low half");
          // Skips the backslash, the u and four digits of the second half. The pair D83D DE00
          // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          i += 6;
          code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(decoded, code_point);
        break;
      }
      default:
        return fail("invalid escape");
    }
  }
  return fail("end of text inside a string");
}

Result<std::string> PayloadReader::read_text() {
  std::string decoded;
  const std::string_view text = TRY(read_string_token(decoded));
  // Equal pointers mean the view lies in decoded, so that string can be returned itself; otherwise
  // the bytes are copied out of the input.
  if (text.data() == decoded.data()) return decoded;
  return std::string(text);
}

// Checks the JSON number grammar without converting. For -12.5e3 the digits are "12", negative and
// fraction_or_exponent are set, and text is the whole token. The offset moves only once the token
// is complete.
Result<PayloadReader::NumberToken> PayloadReader::read_number_token() {
  const std::optional<char> first = peek_after_whitespace();
  if (!first) return fail("end of text: number expected");
  if (*first != '-' && !is_digit(*first)) return fail("number expected");
  NumberToken token;
  const std::size_t start = offset_;
  std::size_t i = offset_;
  if (text_[i] == '-') {
    token.negative = true;
    ++i;
  }
  const std::size_t digits_start = i;
  if (i >= text_.size() || !is_digit(text_[i])) return fail("malformed number");
  // A zero must stand alone before any fraction or exponent, so 0 and 0.5 pass and 07 fails.
  if (text_[i] == '0') {
    ++i;
    if (i < text_.size() && is_digit(text_[i])) return fail("malformed number: leading zero");
  } else {
    while (i < text_.size() && is_digit(text_[i])) ++i;
  }
  token.digits = text_.substr(digits_start, i - digits_start);
  if (i < text_.size() && text_[i] == '.') {
    token.fraction_or_exponent = true;
    ++i;
    if (i >= text_.size() || !is_digit(text_[i])) return fail("malformed number: fraction");
    while (i < text_.size() && is_digit(text_[i])) ++i;
  }
  if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
    token.fraction_or_exponent = true;
    ++i;
    if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (i >= text_.size() || !is_digit(text_[i])) return fail("malformed number: exponent");
    while (i < text_.size() && is_digit(text_[i])) ++i;
  }
  token.text = text_.substr(start, i - start);
  offset_ = i;
  return token;
}

Result<std::uint64_t> PayloadReader::read_u64() {
  const NumberToken token = TRY(read_number_token());
  std::uint64_t value = 0;
  // The spelling decides, not the value: 1.0, 1e3 and -0 are all refused.
  if (token.negative || token.fraction_or_exponent ||
      !decimal_digits_within(token.digits, UINT64_MAX, value))
    return fail("unsigned 64-bit integer expected");
  return value;
}

Result<std::uint32_t> PayloadReader::read_u32() {
  const NumberToken token = TRY(read_number_token());
  std::uint64_t value = 0;
  if (token.negative || token.fraction_or_exponent ||
      !decimal_digits_within(token.digits, UINT32_MAX, value))
    return fail("unsigned 32-bit integer expected");
  return static_cast<std::uint32_t>(value);
}

// Does not look at what follows the word. In "trueX" the X stays unread for the caller's next
// step.
Result<void> PayloadReader::read_literal(std::string_view word) {
  skip_whitespace();
  if (text_.substr(offset_, word.size()) != word) return fail(std::string("expected ") += word);
  offset_ += word.size();
  return {};
}

Result<bool> PayloadReader::read_bool() {
  const std::optional<char> first = peek_after_whitespace();
  if (first == 't') {
    TRY(read_literal("true"));
    return true;
  }
  if (first == 'f') {
    TRY(read_literal("false"));
    return false;
  }
  return fail("boolean expected");
}

// False leaves the offset at the value, ready for the next read. A value that starts with n but is
// not null is an error, not false.
Result<bool> PayloadReader::read_null_if_present() {
  if (peek_after_whitespace() != 'n') return false;
  TRY(read_literal("null"));
  return true;
}

// Null gives an empty optional, while "" gives an optional that holds an empty string.
Result<std::optional<std::string>> PayloadReader::read_optional_text() {
  if (TRY(read_null_if_present())) return std::optional<std::string>();
  return std::optional<std::string>(TRY(read_text()));
}

// Stops in front of the closing bracket without consuming it; the caller does that with expect. In
// the first round no comma is looked for, so "[,"  gets past here and fails when the element is
// read.
Result<bool> PayloadReader::next_element(bool first) {
  const std::optional<char> next = peek_after_whitespace();
  if (!next) return fail("end of text inside an array");
  if (*next == ']') return false;
  if (first) return true;
  if (*next != ',') return fail("comma or closing bracket expected");
  ++offset_;
  const std::optional<char> after = peek_after_whitespace();
  if (after == ']') return fail("trailing comma");
  if (!after) return fail("end of text inside an array");
  return true;
}

// The same protocol as next_element, with the caller consuming the closing brace. A true result
// promises only that some character follows, not that it starts a key.
Result<bool> PayloadReader::next_member(bool first) {
  const std::optional<char> next = peek_after_whitespace();
  if (!next) return fail("end of text inside an object");
  if (*next == '}') return false;
  if (first) return true;
  if (*next != ',') return fail("comma or closing brace expected");
  ++offset_;
  const std::optional<char> after = peek_after_whitespace();
  if (after == '}') return fail("trailing comma");
  if (!after) return fail("end of text inside an object");
  return true;
}

Result<std::vector<std::string>> PayloadReader::read_text_list() {
  // The bracket is consumed before the nesting is counted, so a list that is too deep fails after
  // its opening bracket.
  TRY(expect('[', "list expected"));
  TRY(open_nesting());
  std::vector<std::string> elements;
  for (bool first = true;; first = false) {
    if (!TRY(next_element(first))) break;
    elements.push_back(TRY(read_text()));
  }
  TRY(expect(']', "closing bracket expected"));
  close_nesting();
  return elements;
}

Result<std::map<std::string, std::string>> PayloadReader::read_text_map() {
  TRY(expect('{', "map expected"));
  TRY(open_nesting());
  std::map<std::string, std::string> entries;
  for (bool first = true;; first = false) {
    if (!TRY(next_member(first))) break;
    std::string key = TRY(read_text());
    TRY(expect(':', "colon expected"));
    // A key given again keeps its last value.
    entries.insert_or_assign(std::move(key), TRY(read_text()));
  }
  TRY(expect('}', "closing brace expected"));
  close_nesting();
  return entries;
}

namespace detail {

// Returns the position in names, so callers depend on the order of that list. The comparison is
// exact, including case.
Result<std::size_t> match_name(std::string_view name, std::span<const std::string_view> names,
                               std::string_view record_name) {
  const auto found = std::find(names.begin(), names.end(), name);
  if (found != names.end()) return static_cast<std::size_t>(found - names.begin());
  std::string message = "unknown member `";
  // At most 64 bytes of the unknown name are quoted, which keeps a long input name from swelling
  // the message.
  message.append(name.substr(0, 64));
  message.append("` of ").append(record_name).append(", expected one of");
  for (std::string_view known : names) message.append(" `").append(known).append("`");
  return fail(std::move(message));
}

}  // namespace detail

}  // namespace tessaline::policy

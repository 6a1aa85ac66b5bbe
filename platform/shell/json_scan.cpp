#include "platform/shell/json_scan.h"

#include <cctype>
#include <cstdint>
#include <optional>

#include "common/canonical_text.h"
#include "common/json.h"
#include "common/utf8.h"

namespace tessaline::shell::json_scan {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

Result<std::size_t> invalid(std::size_t pos) {
  return fail("invalid JSON at byte " + std::to_string(pos));
}

Result<std::size_t> skip_string(std::string_view text, std::size_t pos) {
  // pos is at the opening quote.
  std::size_t i = pos + 1;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return invalid(i);
    if (c == '\\') {
      if (i + 1 >= text.size()) return invalid(i);
      const char e = text[i + 1];
      if (e == 'u') {
        if (i + 6 > text.size()) return invalid(i);
        for (std::size_t k = i + 2; k < i + 6; ++k) {
          if (!std::isxdigit(static_cast<unsigned char>(text[k]))) return invalid(k);
        }
        i += 6;
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return invalid(i);
      i += 2;
      continue;
    }
    ++i;
  }
  return invalid(i);
}

// Four hexadecimal digits at `at`.
std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (!std::isxdigit(c)) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(std::isdigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}

// One JSON string (quotes included) with escapes, decoded to UTF-8: a
// surrogate pair is one code point, a lone surrogate is refused, and the
// result must be UTF-8. The output is sized once and never copied on the
// way, since the string may be a passphrase.
std::optional<std::string> decode_escaped(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  const std::string_view body = text.substr(1, text.size() - 2);
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c == '"' || c < 0x20) return std::nullopt;
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (++i >= body.size()) return std::nullopt;
    const char escape = body[i];
    if (escape != 'u') {
      const std::size_t at = std::string_view("\"\\/bfnrt").find(escape);
      if (at == std::string_view::npos) return std::nullopt;
      out.push_back("\"\\/\b\f\n\r\t"[at]);
      continue;
    }
    std::optional<std::uint32_t> unit = hex4(body, i + 1);
    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return std::nullopt;
    i += 4;
    std::uint32_t code_point = *unit;
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      if (i + 2 >= body.size() || body[i + 1] != '\\' || body[i + 2] != 'u') return std::nullopt;
      const std::optional<std::uint32_t> low = hex4(body, i + 3);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
      code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
      i += 6;
    }
    append_utf8(out, code_point);
  }
  if (!canonical_text::is_utf8(out)) return std::nullopt;
  return out;
}

Result<std::size_t> skip_number(std::string_view text, std::size_t pos) {
  std::size_t i = pos;
  if (i < text.size() && text[i] == '-') ++i;
  if (i >= text.size() || !is_digit(text[i])) return invalid(i);
  if (text[i] == '0') {
    ++i;
  } else {
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (i >= text.size() || !is_digit(text[i])) return invalid(i);
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= text.size() || !is_digit(text[i])) return invalid(i);
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  return i;
}

Result<std::size_t> skip_literal(std::string_view text, std::size_t pos, std::string_view word) {
  if (text.substr(pos, word.size()) != word) return invalid(pos);
  return pos + word.size();
}

Result<std::size_t> skip_at_depth(std::string_view text, std::size_t pos, std::size_t depth) {
  pos = skip_whitespace(text, pos);
  if (pos >= text.size()) return invalid(pos);
  if (depth > kMaxDepth) return fail("JSON nested too deeply");
  const char c = text[pos];
  switch (c) {
    case '"':
      return skip_string(text, pos);
    case 't':
      return skip_literal(text, pos, "true");
    case 'f':
      return skip_literal(text, pos, "false");
    case 'n':
      return skip_literal(text, pos, "null");
    case '[': {
      std::size_t i = skip_whitespace(text, pos + 1);
      if (i < text.size() && text[i] == ']') return i + 1;
      while (true) {
        i = TRY(skip_at_depth(text, i, depth + 1));
        i = skip_whitespace(text, i);
        if (i >= text.size()) return invalid(i);
        if (text[i] == ']') return i + 1;
        if (text[i] != ',') return invalid(i);
        ++i;
      }
    }
    case '{': {
      std::size_t i = skip_whitespace(text, pos + 1);
      if (i < text.size() && text[i] == '}') return i + 1;
      while (true) {
        i = skip_whitespace(text, i);
        if (i >= text.size() || text[i] != '"') return invalid(i);
        i = TRY(skip_string(text, i));
        i = skip_whitespace(text, i);
        if (i >= text.size() || text[i] != ':') return invalid(i);
        i = TRY(skip_at_depth(text, i + 1, depth + 1));
        i = skip_whitespace(text, i);
        if (i >= text.size()) return invalid(i);
        if (text[i] == '}') return i + 1;
        if (text[i] != ',') return invalid(i);
        ++i;
      }
    }
    default:
      if (c == '-' || is_digit(c)) return skip_number(text, pos);
      return invalid(pos);
  }
}

}  // namespace

std::size_t skip_whitespace(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  return pos;
}

Result<std::size_t> skip_value(std::string_view text, std::size_t pos) {
  return skip_at_depth(text, pos, 0);
}

bool is_single_value(std::string_view text) {
  auto end = skip_value(text, 0);
  return end && skip_whitespace(text, *end) == text.size();
}

Result<std::string> decode_string(std::string_view string_text) {
  if (string_text.find('\\') == std::string_view::npos && string_text.size() >= 2) {
    return std::string(string_text.substr(1, string_text.size() - 2));
  }
  std::optional<std::string> decoded = decode_escaped(string_text);
  if (!decoded) return fail("invalid JSON string");
  return std::move(*decoded);
}

Result<std::optional<std::string_view>> find_member(std::string_view object_text,
                                                    std::string_view key) {
  std::size_t i = skip_whitespace(object_text, 0);
  if (i >= object_text.size() || object_text[i] != '{') return fail("not a JSON object");
  std::optional<std::string_view> found;
  i = skip_whitespace(object_text, i + 1);
  if (i < object_text.size() && object_text[i] == '}') return found;
  while (true) {
    i = skip_whitespace(object_text, i);
    if (i >= object_text.size() || object_text[i] != '"') return fail("not a JSON object");
    const std::size_t name_end = TRY(skip_string(object_text, i));
    const std::string name = TRY(decode_string(object_text.substr(i, name_end - i)));
    i = skip_whitespace(object_text, name_end);
    if (i >= object_text.size() || object_text[i] != ':') return fail("not a JSON object");
    const std::size_t value_start = skip_whitespace(object_text, i + 1);
    const std::size_t value_end = TRY(skip_value(object_text, value_start));
    if (name == key) found = object_text.substr(value_start, value_end - value_start);
    i = skip_whitespace(object_text, value_end);
    if (i >= object_text.size()) return fail("not a JSON object");
    if (object_text[i] == '}') return found;
    if (object_text[i] != ',') return fail("not a JSON object");
    ++i;
  }
}

std::string describe_found(std::string_view value_text) {
  const std::size_t start = skip_whitespace(value_text, 0);
  if (start >= value_text.size()) return "unit";
  switch (value_text[start]) {
    case '{':
      return "map";
    case '[':
      return "sequence";
    case 'n':
      return "null";
    case 't':
      return "boolean `true`";
    case 'f':
      return "boolean `false`";
    case '"': {
      // The scanner takes any bytes between quotes (a headless request line
      // need not be UTF-8); the description must not throw on them.
      auto decoded = decode_string(value_text.substr(start));
      return "string " + Json(decoded.value_or(std::string()))
                             .dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    default:
      break;
  }
  try {
    const Json number = Json::parse(value_text);
    if (number.is_number_unsigned())
      return "integer `" + std::to_string(number.get<std::uint64_t>()) + "`";
    if (number.is_number_integer())
      return "integer `" + std::to_string(number.get<std::int64_t>()) + "`";
    return "floating point `" + number.dump() + "`";
  } catch (const std::exception&) {
    return "unit";
  }
}

}  // namespace tessaline::shell::json_scan

#include "platform/shell/json_scan.h"

#include <cctype>
#include <cstdint>

#include "common/json.h"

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
  try {
    return Json::parse(string_text).get<std::string>();
  } catch (const std::exception&) {
    return fail("invalid JSON string");
  }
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
      auto decoded = decode_string(value_text.substr(start));
      return "string " + Json(decoded.value_or(std::string())).dump();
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

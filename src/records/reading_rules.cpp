#include "src/records/reading_rules.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "common/utf8.h"
#include "src/records/content.h"

namespace tessaline::records {
namespace {

// Characters the reference reader's quoting shows as \u{...}: controls and
// the invisible formatting characters.
bool shown_escaped(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp == 0xAD || cp == 0x34F || cp == 0x61C || cp == 0x180E || cp == 0xFEFF) return true;
  // Separators other than the plain space.
  if (cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F ||
      cp == 0x205F || cp == 0x3000)
    return true;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F))
    return true;
  if ((cp >= 0xFFF0 && cp <= 0xFFFB) || (cp >= 0xE0000 && cp <= 0xE0FFF)) return true;
  if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return true;  // private use
  return false;
}

}  // namespace

std::string found_unsigned(std::uint64_t value) {
  return "integer `" + std::to_string(value) + "`";
}
std::string found_signed(std::int64_t value) {
  return "integer `" + std::to_string(value) + "`";
}
std::string found_float(double value) {
  return "floating point `" + float_text(value) + "`";
}
std::string found_string(std::string_view text) {
  return "string " + quoted_text(text);
}
std::string found_bool(bool value) {
  return value ? "boolean `true`" : "boolean `false`";
}

std::string describe_found(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return std::string(kFoundNull);
    case Json::value_t::boolean:
      return found_bool(value.get<bool>());
    case Json::value_t::number_unsigned:
      return found_unsigned(value.get<std::uint64_t>());
    case Json::value_t::number_integer: {
      const auto v = value.get<std::int64_t>();
      return v >= 0 ? found_unsigned(static_cast<std::uint64_t>(v)) : found_signed(v);
    }
    case Json::value_t::number_float:
      return found_float(value.get<double>());
    case Json::value_t::string:
      return found_string(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return std::string(kFoundSequence);
    case Json::value_t::object:
      return std::string(kFoundMap);
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return std::string(kFoundNull);
}

std::string describe_found(const Content& value) {
  struct Describe {
    std::string operator()(const Content::Unit&) const { return std::string(kFoundNull); }
    std::string operator()(bool v) const { return found_bool(v); }
    std::string operator()(std::uint64_t v) const { return found_unsigned(v); }
    std::string operator()(std::int64_t v) const { return found_signed(v); }
    std::string operator()(double v) const { return found_float(v); }
    std::string operator()(const std::string& v) const { return found_string(v); }
    std::string operator()(const Content::Sequence&) const { return std::string(kFoundSequence); }
    std::string operator()(const Content::Map&) const { return std::string(kFoundMap); }
  };
  return std::visit(Describe{}, value.value);
}

namespace {
// Builds a text from pieces by appending (one buffer, no temporaries).
std::string concat(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (auto piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (auto piece : pieces) out.append(piece);
  return out;
}
}  // namespace

std::string expected_names(std::span<const std::string_view> names) {
  if (names.size() == 1) return concat({"`", names[0], "`"});
  if (names.size() == 2) return concat({"`", names[0], "` or `", names[1], "`"});
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append("`").append(names[i]).append("`");
  }
  return out;
}

std::string invalid_type_text(std::string_view found, std::string_view expecting) {
  return concat({"invalid type: ", found, ", expected ", expecting});
}

std::string invalid_value_text(std::string_view found, std::string_view expecting) {
  return concat({"invalid value: ", found, ", expected ", expecting});
}

std::string invalid_length_text(std::size_t length, std::string_view expecting) {
  return concat({"invalid length ", std::to_string(length), ", expected ", expecting});
}

std::string missing_field_text(std::string_view name) {
  return concat({"missing field `", name, "`"});
}
std::string duplicate_field_text(std::string_view name) {
  return concat({"duplicate field `", name, "`"});
}

std::string unknown_field_text(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return concat({"unknown field `", name, "`, there are no fields"});
  return concat({"unknown field `", name, "`, expected ", expected_names(names)});
}

std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return concat({"unknown variant `", name, "`, there are no variants"});
  return concat({"unknown variant `", name, "`, expected ", expected_names(names)});
}

std::string with_elements(std::string_view expecting, std::size_t count) {
  return concat(
      {expecting, " with ", std::to_string(count), count == 1 ? " element" : " elements"});
}

std::string elements_in_sequence(std::size_t count) {
  return concat(
      {std::to_string(count), count == 1 ? " element in sequence" : " elements in sequence"});
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, then written out without an exponent.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  std::size_t i = 0;
  if (sci[i] == '-') {
    out.push_back('-');
    ++i;
  }
  std::string digits;
  for (; i < sci.size() && sci[i] != 'e'; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  const int exponent = std::atoi(std::string(sci.substr(i + 1)).c_str());
  // digits = d1 d2 ... dn with value d1.d2...dn * 10^exponent
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += ".";
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      out += "\\u{fffd}";
      ++i;
      continue;
    }
    switch (cp) {
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (shown_escaped(cp)) {
          char hex[16];
          std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
          out += hex;
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += "\"";
  return out;
}

}  // namespace tessaline::records

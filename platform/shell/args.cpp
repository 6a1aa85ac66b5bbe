#include "platform/shell/args.h"

#include "platform/shell/json_scan.h"

namespace tessaline::shell {
namespace {

std::string invalid_type(std::string_view value_text, std::string_view expected) {
  return "invalid type: " + json_scan::describe_found(value_text) + ", expected " +
         std::string(expected);
}

bool is_null(std::string_view value_text) {
  return value_text == "null";
}

}  // namespace

std::string missing_key(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

Result<std::optional<std::string_view>> find_arg(const InvokePayload& payload,
                                                 std::string_view command, std::string_view key) {
  if (payload.is_raw()) {
    return fail("command " + std::string(command) + " expected a value for key " +
                std::string(key) + " but the IPC call used a bytes payload");
  }
  auto found = json_scan::find_member(payload.json(), key);
  if (!found) return std::optional<std::string_view>{};  // not an object: no such member
  return *found;
}

Result<std::string_view> take_arg(const InvokePayload& payload, std::string_view command,
                                  std::string_view key) {
  auto found = TRY(find_arg(payload, command, key));
  if (!found) return fail(missing_key(command, key));
  return *found;
}

Result<std::string> read_text_arg(const InvokePayload& payload, std::string_view command,
                                  std::string_view key) {
  const std::string_view value = TRY(take_arg(payload, command, key));
  if (value.empty() || value.front() != '"') {
    return fail(invalid_args(command, key, invalid_type(value, "a string")));
  }
  auto text = json_scan::decode_string(value);
  if (!text) return fail(invalid_args(command, key, text.error().message));
  return std::move(*text);
}

Result<std::optional<std::string>> read_optional_text_arg(const InvokePayload& payload,
                                                          std::string_view command,
                                                          std::string_view key) {
  const auto value = TRY(find_arg(payload, command, key));
  if (!value || is_null(*value)) return std::optional<std::string>{};
  return std::optional<std::string>(TRY(read_text_arg(payload, command, key)));
}

Result<std::optional<bool>> read_optional_bool_arg(const InvokePayload& payload,
                                                   std::string_view command, std::string_view key) {
  const auto value = TRY(find_arg(payload, command, key));
  if (!value || is_null(*value)) return std::optional<bool>{};
  if (*value == "true") return std::optional<bool>(true);
  if (*value == "false") return std::optional<bool>(false);
  return fail(invalid_args(command, key, invalid_type(*value, "a boolean")));
}

Result<std::vector<std::uint8_t>> read_bytes_arg(const InvokePayload& payload,
                                                 std::string_view command, std::string_view key) {
  const std::string_view value = TRY(take_arg(payload, command, key));
  auto bytes = read_u8_sequence(value);
  if (!bytes) return fail(invalid_args(command, key, bytes.error().message));
  return std::move(*bytes);
}

Result<Json> read_json_arg(const InvokePayload& payload, std::string_view command,
                           std::string_view key) {
  const std::string_view value = TRY(take_arg(payload, command, key));
  auto parsed = json_scan::parse_value(value);
  if (!parsed) return fail(invalid_args(command, key, parsed.error().message));
  return std::move(*parsed);
}

Result<std::optional<Json>> read_optional_json_arg(const InvokePayload& payload,
                                                   std::string_view command, std::string_view key) {
  const auto value = TRY(find_arg(payload, command, key));
  if (!value) return std::optional<Json>{};
  return std::optional<Json>(TRY(read_json_arg(payload, command, key)));
}

namespace {

// The common element, one to three digits without a leading zero, read in
// place; nothing for anything else (which the full reader judges).
std::optional<std::pair<std::uint8_t, std::size_t>> small_integer(std::string_view text,
                                                                  std::size_t start) {
  std::size_t end = start;
  unsigned value = 0;
  while (end < text.size() && end - start < 4 && text[end] >= '0' && text[end] <= '9') {
    value = value * 10 + static_cast<unsigned>(text[end] - '0');
    ++end;
  }
  const std::size_t digits = end - start;
  if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[start] == '0')) {
    return std::nullopt;
  }
  if (end < text.size() &&
      std::string_view(".eE0123456789").find(text[end]) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{static_cast<std::uint8_t>(value), end};
}

// Any other element: its value, or the reason it is not a u8.
Result<std::pair<std::uint8_t, std::size_t>> general_element(std::string_view text,
                                                             std::size_t start) {
  const std::size_t end = TRY(json_scan::skip_value(text, start));
  const std::string_view element = text.substr(start, end - start);
  const char first = element.front();
  if (first != '-' && (first < '0' || first > '9')) return fail(invalid_type(element, "u8"));
  // A fraction or exponent, a negative or too large integer, or an integer
  // beyond every machine width (read as a float).
  const std::string found = json_scan::describe_found(element);
  if (found.starts_with("integer")) return fail("invalid value: " + found + ", expected u8");
  return fail("invalid type: " + found + ", expected u8");
}

}  // namespace

Result<std::vector<std::uint8_t>> read_u8_sequence(std::string_view text, std::size_t max_length) {
  std::size_t i = json_scan::skip_whitespace(text, 0);
  if (i >= text.size() || text[i] != '[') return fail(invalid_type(text, "a sequence"));
  std::vector<std::uint8_t> bytes;
  // Roughly four text bytes per element ("255,"): one reservation instead of
  // repeated growth, bounded by the limit.
  bytes.reserve(std::min(max_length, text.size() / 2 + 1));
  i = json_scan::skip_whitespace(text, i + 1);
  if (i < text.size() && text[i] == ']') return bytes;
  while (true) {
    i = json_scan::skip_whitespace(text, i);
    auto element = small_integer(text, i);
    const auto [value, end] = element ? *element : TRY(general_element(text, i));
    if (bytes.size() == max_length) {
      return fail("invalid length " + std::to_string(max_length + 1) + ", expected at most " +
                  std::to_string(max_length) + " bytes");
    }
    bytes.push_back(value);
    i = json_scan::skip_whitespace(text, end);
    if (i >= text.size()) return fail("invalid JSON at byte " + std::to_string(i));
    if (text[i] == ']') return bytes;
    if (text[i] != ',') return fail("invalid JSON at byte " + std::to_string(i));
    ++i;
  }
}

}  // namespace tessaline::shell

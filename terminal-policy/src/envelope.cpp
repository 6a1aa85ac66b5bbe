#include "terminal-policy/src/envelope.h"

#include "common/canonical_text.h"
#include "common/crypto.h"

namespace tessaline::policy {

namespace {

constexpr std::uint32_t kMaxDepth = 32;

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

bool json_value_within_limits(const Json& value, std::uint32_t depth) {
  if (depth > kMaxDepth) return false;
  switch (value.type()) {
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
      return canonical_text::is_safe_integer(value);
    case Json::value_t::number_float:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::array:
      for (const Json& element : value.get_ref<const Json::array_t&>())
        if (!json_value_within_limits(element, depth + 1)) return false;
      return true;
    case Json::value_t::object:
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!canonical_text::is_key_alphabet(key)) return false;
        if (!json_value_within_limits(member, depth + 1)) return false;
      }
      return true;
    default:
      return true;
  }
}

std::optional<std::string> canonical_value_bytes(const Json& value) {
  if (!json_value_within_limits(value, 0)) return std::nullopt;
  std::string bytes;
  bytes.reserve(128);
  if (!canonical_text::write_sorted_compact(value, bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::string> digest_json_value(const Json& value) {
  std::optional<std::string> bytes = canonical_value_bytes(value);
  if (!bytes) return std::nullopt;
  return crypto::sha256_hex(*bytes);
}

bool is_lowercase_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_position ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  return true;
}

bool is_hex_digest_64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!is_lower_hex(c)) return false;
  return true;
}

}  // namespace tessaline::policy

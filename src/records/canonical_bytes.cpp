#include "src/records/canonical_bytes.h"

#include "common/canonical_text.h"
#include "common/crypto.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::records {

std::optional<std::string> canonical_bytes_value(const Json& value) {
  // The policy library's record bytes are the same function, so both
  // libraries write identical bytes for one record.
  return policy::canonical_value_bytes(value);
}

std::optional<std::string> canonical_digest_value(const Json& value) {
  return policy::digest_json_value(value);
}

std::optional<std::string> canonical_digest_text(std::string_view text) {
  std::string bytes;
  if (!canonical_text::append_string(bytes, text)) return std::nullopt;
  return crypto::sha256_hex(bytes);
}

std::optional<std::string> canonical_digest_string_map(
    const std::map<std::string, std::string>& map) {
  Json object = Json::object();
  for (const auto& [key, value] : map) object[key] = value;
  return canonical_digest_value(object);
}

}  // namespace tessaline::records

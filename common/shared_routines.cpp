/*
 * Hands a secret over to a fresh buffer while wiping the old one, and builds text whose exact
 * bytes matter. The scope array quotes and escapes each part before joining with commas, so moving
 * a character from one part to the next changes the result: "a","bc" never reads the same as
 * "ab","c".
 */
#include "common/shared_routines.h"

#include <openssl/crypto.h>

namespace tessaline::personal_ai {

namespace {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    // The unsigned copy matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be
    // negative, pass the "< 0x20" test and be escaped as a control.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        if (byte < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string take_secret_text(std::string&& secret) {
  std::string copy;
  copy.reserve(secret.size());
  // Fits the storage reserved above, so the copy does not move and leave a stray duplicate.
  copy.assign(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  OPENSSL_cleanse(secret.data(), secret.capacity());
  // Releases the wiped buffer at once and leaves the caller's string empty.
  std::string().swap(secret);
  return copy;
}

std::string invalid_desktop_api_url() {
  return "The desktop API URL is invalid.";
}

std::string write_identity_scope_array(std::string_view tag, std::string_view origin,
                                       std::string_view owner_id, std::string_view tenant_id,
                                       std::string_view workspace_id, std::string_view device_id,
                                       std::string_view record_id) {
  std::string out = "[";
  bool first = true;
  for (const std::string_view part :
       {tag, origin, owner_id, tenant_id, workspace_id, device_id, record_id}) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, part);
  }
  out.push_back(']');
  return out;
}

}  // namespace tessaline::personal_ai

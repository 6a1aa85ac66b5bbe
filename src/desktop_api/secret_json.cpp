#include "src/desktop_api/secret_json.h"

#include <charconv>
#include <utility>

namespace tessaline::desktop_api {

void SecretJsonObject::quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.append("\"");
  std::size_t run = 0;  // start of the bytes copied unchanged
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    out_.append(text.substr(run, i - run));
    run = i + 1;
    switch (b) {
      case '"':
        out_.append("\\\"");
        break;
      case '\\':
        out_.append("\\\\");
        break;
      case '\n':
        out_.append("\\n");
        break;
      case '\r':
        out_.append("\\r");
        break;
      case '\t':
        out_.append("\\t");
        break;
      case '\b':
        out_.append("\\b");
        break;
      case '\f':
        out_.append("\\f");
        break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
        out_.append(std::string_view(escape, 6));
      }
    }
  }
  out_.append(text.substr(run));
  out_.append("\"");
}

void SecretJsonObject::name(std::string_view name) {
  if (!first_) out_.append(",");
  first_ = false;
  quoted(name);
  out_.append(":");
}

SecretJsonObject& SecretJsonObject::string(std::string_view member, std::string_view value) {
  name(member);
  quoted(value);
  return *this;
}

SecretJsonObject& SecretJsonObject::null(std::string_view member) {
  name(member);
  out_.append("null");
  return *this;
}

SecretJsonObject& SecretJsonObject::boolean(std::string_view member, bool value) {
  name(member);
  out_.append(value ? "true" : "false");
  return *this;
}

SecretJsonObject& SecretJsonObject::unsigned_integer(std::string_view member, std::uint64_t value) {
  name(member);
  char digits[20];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
  return *this;
}

SecretString SecretJsonObject::finish() {
  out_.append("}");
  SecretString done = std::move(out_);
  out_ = SecretString();
  return done;
}

}  // namespace tessaline::desktop_api

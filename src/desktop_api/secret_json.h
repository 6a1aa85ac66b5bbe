// A small writer of compact JSON objects straight into a zeroising buffer,
// for the texts that carry passwords, verifiers, codes, transaction secrets,
// refresh tokens or plaintext context (sign-in request bodies, stored
// connection secrets, the previewed provider request): no intermediate
// std::string ever holds them. Strings take the JSON escapes only (the
// quotation mark, the reverse solidus and the five short escapes, other
// bytes below 0x20 as u00xx); every other byte is copied as it is.
//
// One writer per body, owned by one thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/secret.h"

namespace tessaline::desktop_api {

class SecretJsonObject {
 public:
  SecretJsonObject() { out_.append("{"); }

  SecretJsonObject& string(std::string_view name, std::string_view value);
  SecretJsonObject& null(std::string_view name);
  SecretJsonObject& boolean(std::string_view name, bool value);
  SecretJsonObject& unsigned_integer(std::string_view name, std::uint64_t value);
  // The finished text; the writer is empty afterwards.
  SecretString finish();

 private:
  void name(std::string_view name);
  void quoted(std::string_view text);

  SecretString out_;
  bool first_ = true;
};

}  // namespace tessaline::desktop_api

// Wiping a JSON value that held a secret or diagnostic text (a password
// sign-in request read into the value model, a runbook record): every
// string value has its whole reserved storage overwritten with zeros and is
// left empty before the value is released. Member names, numbers, booleans
// and null are left as they are; they are never secret.
//
// Not thread-safe beyond the value itself; stateless.
#pragma once

#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "common/json.h"

namespace tessaline {

inline void wipe_json_value(Json& value) noexcept {
  std::vector<Json*> pending{&value};
  while (!pending.empty()) {
    Json* at = pending.back();
    pending.pop_back();
    if (at->is_string()) {
      auto& text = at->get_ref<Json::string_t&>();
      OPENSSL_cleanse(text.data(), text.capacity());
      text.clear();
    } else if (at->is_array() || at->is_object()) {
      for (Json& element : *at) pending.push_back(&element);
    }
  }
}

// Wipes the value when it goes out of scope.
class JsonWipe {
 public:
  explicit JsonWipe(Json& value) noexcept : value_(value) {}
  ~JsonWipe() { wipe_json_value(value_); }
  JsonWipe(const JsonWipe&) = delete;
  JsonWipe& operator=(const JsonWipe&) = delete;

 private:
  Json& value_;
};

}  // namespace tessaline

// A small writer of compact JSON objects straight into a zeroising buffer,
// for the sign-in request bodies that carry passwords, verifiers, codes and
// transaction secrets: no intermediate std::string ever holds them.
//
// One writer per body, owned by one thread.
#pragma once

#include <string_view>

#include "common/secret.h"

namespace tessaline::desktop_api {

class SecretJsonObject {
 public:
  SecretJsonObject() { out_.append("{"); }

  SecretJsonObject& string(std::string_view name, std::string_view value);
  SecretJsonObject& null(std::string_view name);
  // The finished text; the writer is empty afterwards.
  SecretString finish();

 private:
  void name(std::string_view name);
  void quoted(std::string_view text);

  SecretString out_;
  bool first_ = true;
};

}  // namespace tessaline::desktop_api

// The device signature of a command review request reply {"request",
// "signature"}: exactly these two members in this order, the signature 86
// URL-safe Base64 characters without padding, an Ed25519 signature under
// the device key over "varex-command-review-request-v1", a line feed and
// the request's canonical JSON.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/json.h"
#include "src/records/canonical_json.h"

namespace tessaline::terminal::testing {

inline ::testing::AssertionResult signed_review_request(const Json& reply,
                                                        const crypto::Ed25519PublicKey& key) {
  if (!reply.is_object() || reply.size() != 2 || reply.begin().key() != "request" ||
      !reply.contains("signature") || !reply["signature"].is_string()) {
    return ::testing::AssertionFailure() << "not {request, signature}: " << reply.dump();
  }
  const std::string& signature = reply["signature"].get_ref<const std::string&>();
  if (signature.size() != 86 || signature.find_first_of("+/=") != std::string::npos) {
    return ::testing::AssertionFailure() << "not 86 URL-safe characters: " << signature;
  }
  const auto text = terminal_identity::canonical_json_bounded(reply["request"], 65'536);
  const auto bytes = base64url_decode(signature);
  if (!text || !bytes || bytes->size() != 64) {
    return ::testing::AssertionFailure() << "no canonical request or signature bytes";
  }
  const std::string signed_text = "varex-command-review-request-v1\n" + *text;
  if (!crypto::ed25519_verify_strict(
          key, std::span<const std::uint8_t, 64>(bytes->data(), 64),
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(signed_text.data()),
                                        signed_text.size()))) {
    return ::testing::AssertionFailure() << "the signature does not verify under the key";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tessaline::terminal::testing

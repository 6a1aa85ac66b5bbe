// The hosted API's native sign-in operations for the sign-in tests, on the
// stand-in peer: "/api/auth/oidc/native/{status,start,complete,unlink}" and
// "/api/auth/google/native/{...}". "start" records the transaction and
// answers an authorization URL for the organization's provider or for
// Google; "complete" redeems the code with the identity provider double,
// checks the PKCE verifier and the transaction secret against what "start"
// carried, and signs the account in (a session cookie) or links it.
//
// Thread-safe: handlers run on the peer's threads; state under one mutex.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/peers/hosted_api/hosted_api.h"

namespace tessaline::test_support::hosted_api {

// What an identity provider issued a code for.
struct IssuedCode {
  std::string state;
  std::string code_challenge;
};

struct NativeSignInOptions {
  nlohmann::json org_status = {{"enabled", false}, {"linked", false}};
  std::string org_authorize_url;  // the provider's authorization endpoint
  std::string org_client_id;
  nlohmann::json google_status = {{"enabled", false}, {"linked", false}};
  std::function<std::optional<IssuedCode>(const std::string& code)> redeem_org;
  std::function<std::optional<IssuedCode>(const std::string& code)> redeem_google;
  std::string account_id = "user-1";  // signed in by a successful "complete"
  std::string google_password;        // the password "unlink" expects
};

class NativeSignIn {
 public:
  explicit NativeSignIn(NativeSignInOptions options) : options_(std::move(options)) {}

  void set_org_status(nlohmann::json status);
  void set_google_status(nlohmann::json status);
  // Bodies of "complete" requests received, in order.
  std::vector<nlohmann::json> completions() const;

 private:
  friend void install_native_sign_in(Peer&, const std::shared_ptr<NativeSignIn>&);
  struct Pending {
    nlohmann::json start;  // the "start" body
  };

  mutable std::mutex mutex_;  // guards everything below; a leaf lock
  NativeSignInOptions options_;
  std::map<std::string, Pending> pending_;  // by state
  std::vector<nlohmann::json> completions_;
};

void install_native_sign_in(Peer& peer, const std::shared_ptr<NativeSignIn>& sign_in);

}  // namespace tessaline::test_support::hosted_api

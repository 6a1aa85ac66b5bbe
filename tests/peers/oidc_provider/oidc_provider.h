// A loopback OpenID Connect authorization server for the organization
// sign-in tests: GET "/authorize" checks the authorization request of one
// registered client (response type, mode, PKCE method, redirect URI) and
// redirects to the client's redirect URI with a fresh one-time code, the
// state and its issuer ("iss"). The hosted API stand-in redeems the code to
// learn what it was issued for.
//
// Thread-safe: requests run on the server's threads; the grants are guarded
// by one leaf mutex.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tessaline::testing::oidc_provider {

struct Grant {
  std::string client_id;
  std::string redirect_uri;
  std::string state;
  std::string nonce;
  std::string code_challenge;
};

class Provider {
 public:
  explicit Provider(std::string client_id) : client_id_(std::move(client_id)) {}
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  bool start();  // on 127.0.0.1 with a free port
  void stop();
  // "http://127.0.0.1:<port>/tenant-a", the issuer identifier.
  std::string issuer() const;
  // The grant a code was issued for; a code is redeemed once.
  std::optional<Grant> redeem(const std::string& code);
  int authorizations() const;

 private:
  std::string client_id_;
  httplib::Server server_;
  std::thread thread_;  // the listen loop; joined by stop()
  int port_ = 0;
  mutable std::mutex mutex_;  // guards grants_, next_, count_; a leaf lock
  std::map<std::string, Grant> grants_;
  int next_ = 1;
  int count_ = 0;
};

}  // namespace tessaline::testing::oidc_provider

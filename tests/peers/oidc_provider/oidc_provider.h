// A loopback OpenID Connect authorization server for the organization
// sign-in tests: GET "/authorize" checks the authorization request of one
// registered client (response type, mode, PKCE method, redirect URI) and
// redirects to the client's redirect URI with a fresh one-time code, the
// state and its issuer ("iss"). The hosted API stand-in redeems the code to
// learn what it was issued for.
//
// POST "/token" answers the refresh grant of OAuth 2.0 as Google's token
// endpoint does: a form body with client_id, client_secret, refresh_token
// and grant_type "refresh_token" for a registered refresh token gives a
// fresh "access_token"; anything else gives 400 "invalid_grant". Tests can
// script the answer instead. Served over HTTPS when a leaf is given.
//
// Thread-safe: requests run on the server's threads; the grants are guarded
// by one leaf mutex.
#pragma once

#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessaline::test_support::oidc_provider {

struct TokenRequest {
  std::string content_type;
  bool has_authorization = false;
  std::string body;                                       // as sent
  std::vector<std::pair<std::string, std::string>> form;  // decoded, in order
};

struct TokenAnswer {
  int status = 200;
  std::string body;
};

struct Grant {
  std::string client_id;
  std::string redirect_uri;
  std::string state;
  std::string nonce;
  std::string code_challenge;
};

class Provider {
 public:
  explicit Provider(std::string client_id);
  // Over HTTPS with this certificate chain and key.
  Provider(std::string client_id, const std::string& cert_file, const std::string& key_file);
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
  int port() const { return port_; }

  // A refresh token that the refresh grant accepts for this client.
  void add_refresh_token(std::string client_secret, std::string refresh_token);
  // Every later "/token" request is answered with this instead.
  void script_token_answer(TokenAnswer answer);
  std::vector<TokenRequest> token_requests() const;

 private:
  std::string client_id_;
  void install_routes();
  void token(const httplib::Request& request, httplib::Response& response);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;  // the listen loop; joined by stop()
  int port_ = 0;
  // guards grants_, next_, count_ and the token members; a leaf lock
  mutable std::mutex mutex_;
  std::map<std::string, Grant> grants_;
  int next_ = 1;
  int count_ = 0;
  std::map<std::string, std::string> refresh_tokens_;  // token -> client secret
  std::optional<TokenAnswer> scripted_token_;
  std::vector<TokenRequest> token_requests_;
  int issued_ = 0;
};

}  // namespace tessaline::test_support::oidc_provider

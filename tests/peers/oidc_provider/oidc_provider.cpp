/*
 * Plays an OpenID provider's authorization endpoint and a token endpoint for refresh tokens. The
 * authorize route checks the request, stores a grant under a new code and redirects back with it;
 * redeem() hands that grant out once. The token route does not look at these grants: it logs the
 * form, then gives the scripted answer or checks the refresh tokens added by the test. One mutex
 * guards the state that handlers and test share, and issuer() is settled only once start() has
 * bound a port.
 */
#include "tests/peers/oidc_provider/oidc_provider.h"

#include <chrono>

namespace tessaline::test_support::oidc_provider {

// The server is held by base pointer, so the plain and the TLS constructor share the same routes
// and start and stop code.
Provider::Provider(std::string client_id)
    : client_id_(std::move(client_id)), server_(std::make_unique<httplib::Server>()) {
  install_routes();
}

Provider::Provider(std::string client_id, const std::string& cert_file, const std::string& key_file)
    : client_id_(std::move(client_id)),
      server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())) {
  install_routes();
}

Provider::~Provider() {
  stop();
}

std::string Provider::issuer() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/tenant-a";
}

void Provider::install_routes() {
  server_->Post("/token", [this](const httplib::Request& request, httplib::Response& response) {
    token(request, response);
  });
  server_->Get("/tenant-a/authorize", [this](const httplib::Request& request,
                                             httplib::Response& response) {
    auto param = [&](const char* name) { return request.get_param_value(name); };
    // A missing parameter reads as "" and fails like a wrong one. The scope is compared whole, so
    // "openid email" is refused.
    if (param("response_type") != "code" || param("response_mode") != "query" ||
        param("client_id") != client_id_ || param("code_challenge_method") != "S256" ||
        param("scope") != "openid" || param("state").empty() || param("code_challenge").empty()) {
      response.status = 400;
      response.set_content("invalid_request", "text/plain");
      return;
    }
    std::string code;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // The counter is advanced under the lock, so requests at the same time get different codes.
      code = "oidc-code-" + std::to_string(next_++);
      grants_[code] = Grant{param("client_id"), param("redirect_uri"), param("state"),
                            param("nonce"), param("code_challenge")};
      // Counts the codes issued; refused requests do not reach it and redeem() does not lower it.
      ++count_;
    }
    response.status = 302;
    // The parameters arrive decoded, so the state is encoded again: "a&b" goes back as "a%26b" and
    // does not split the query.
    response.set_header("Location", param("redirect_uri") + "?code=" + code + "&state=" +
                                        httplib::detail::encode_query_param(param("state")) +
                                        "&iss=" + httplib::detail::encode_query_param(issuer()));
  });
}

bool Provider::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits at most 5 s for the listen loop to run.
  for (int i = 0; i < 500 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return server_->is_running();
}

void Provider::stop() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void Provider::add_refresh_token(std::string client_secret, std::string refresh_token) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Keyed by refresh token: adding the same token again replaces its client secret.
  refresh_tokens_[std::move(refresh_token)] = std::move(client_secret);
}

void Provider::script_token_answer(TokenAnswer answer) {
  std::lock_guard<std::mutex> hold(mutex_);
  scripted_token_ = std::move(answer);
}

std::vector<TokenRequest> Provider::token_requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return token_requests_;
}

void Provider::token(const httplib::Request& request, httplib::Response& response) {
  TokenRequest logged{request.get_header_value("Content-Type"),
                      request.has_header("Authorization"),
                      request.body,
                      {}};
  std::size_t start = 0;
  // Splits the form by hand. "a=1&b=x+y%21" gives "a" with "1", then "b" with "x y!"; the last
  // pair ends at the body's size, so start passes it and the loop stops.
  while (start <= request.body.size()) {
    std::size_t amp = request.body.find('&', start);
    if (amp == std::string::npos) amp = request.body.size();
    const std::string pair = request.body.substr(start, amp - start);
    const std::size_t eq = pair.find('=');
    auto decode = [](std::string text) {
      // Has to come before the percent decoding, so that an encoded plus, "%2B", stays a plus.
      for (char& c : text)
        if (c == '+') c = ' ';
      return httplib::detail::decode_url(text, false);
    };
    // Empty pairs, as from "&&" or an empty body, are skipped; a name without "=" gets an empty
    // value. Only the first "=" splits, so a value may contain more.
    if (!pair.empty())
      logged.form.emplace_back(decode(pair.substr(0, eq)),
                               eq == std::string::npos ? "" : decode(pair.substr(eq + 1)));
    start = amp + 1;
  }
  // The first field of a name counts, and a missing one reads as "".
  auto param = [&](const char* name) -> std::string {
    for (const auto& [key, value] : logged.form)
      if (key == name) return value;
    return {};
  };
  std::lock_guard<std::mutex> hold(mutex_);
  token_requests_.push_back(logged);
  // A scripted answer replaces the checks below and stays in force for later requests; the request
  // is logged all the same.
  if (scripted_token_) {
    response.status = scripted_token_->status;
    response.set_content(scripted_token_->body, "application/json");
    return;
  }
  auto known = refresh_tokens_.find(param("refresh_token"));
  // The content type is compared whole, so one with a charset added is refused. The test against
  // end() has to stand before known is dereferenced.
  const bool granted = logged.content_type == "application/x-www-form-urlencoded" &&
                       param("grant_type") == "refresh_token" && param("client_id") == client_id_ &&
                       known != refresh_tokens_.end() && known->second == param("client_secret");
  if (!granted) {
    response.status = 400;
    response.set_content(R"({"error":"invalid_grant","error_description":"Bad Request"})",
                         "application/json");
    return;
  }
  // The counter makes each access token differ from the last, so a test can tell a renewed one.
  // The refresh token stays usable.
  response.set_content("{\"access_token\":\"ya29.fresh-" + std::to_string(++issued_) +
                           "\",\"expires_in\":3599,\"scope\":\"https://www.googleapis.com/auth/"
                           "drive.file\",\"token_type\":\"Bearer\"}",
                       "application/json");
}

std::optional<Grant> Provider::redeem(const std::string& code) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = grants_.find(code);
  if (it == grants_.end()) return std::nullopt;
  // Copied before the erase, which destroys the stored grant. A second call with the same code
  // finds nothing.
  Grant grant = it->second;
  grants_.erase(it);
  return grant;
}

int Provider::authorizations() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return count_;
}

}  // namespace tessaline::test_support::oidc_provider

#include "tests/peers/oidc_provider/oidc_provider.h"

#include <chrono>

namespace tessaline::testing::oidc_provider {

Provider::~Provider() {
  stop();
}

std::string Provider::issuer() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/tenant-a";
}

bool Provider::start() {
  server_.Get("/tenant-a/authorize", [this](const httplib::Request& request,
                                            httplib::Response& response) {
    auto param = [&](const char* name) { return request.get_param_value(name); };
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
      code = "oidc-code-" + std::to_string(next_++);
      grants_[code] = Grant{param("client_id"), param("redirect_uri"), param("state"),
                            param("nonce"), param("code_challenge")};
      ++count_;
    }
    response.status = 302;
    response.set_header("Location", param("redirect_uri") + "?code=" + code + "&state=" +
                                        httplib::detail::encode_query_param(param("state")) +
                                        "&iss=" + httplib::detail::encode_query_param(issuer()));
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  for (int i = 0; i < 500 && !server_.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return server_.is_running();
}

void Provider::stop() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::optional<Grant> Provider::redeem(const std::string& code) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = grants_.find(code);
  if (it == grants_.end()) return std::nullopt;
  Grant grant = it->second;
  grants_.erase(it);
  return grant;
}

int Provider::authorizations() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return count_;
}

}  // namespace tessaline::testing::oidc_provider

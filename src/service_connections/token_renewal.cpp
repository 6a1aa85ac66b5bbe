/*
 * Trades a stored refresh token for a new access token with one form POST. The form body and the
 * returned token are held in `SecretString`s, and the parsed answer is wiped on the way out.
 */
#include "src/service_connections/token_renewal.h"

#include <array>
#include <utility>

#include "common/secret_json.h"
#include "common/url.h"

namespace tessaline::service_connections {

Result<SecretString> renew_google_access_token(const ServiceReach& reach, const Refresh& refresh) {
  const ServiceClient client = TRY(build_service_client(reach));
  const std::array<std::pair<std::string_view, std::string_view>, 4> pairs = {{
      {"client_id", refresh.client_id},
      {"client_secret", refresh.client_secret.view()},
      {"refresh_token", refresh.refresh_token.view()},
      {"grant_type", "refresh_token"},
  }};
  const SecretString body = url::encode_form_body(pairs);
  http_client::Request request = client.request("POST", std::string(kGoogleTokenEndpoint));
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // The request only views the form, so `body` has to outlive the exchange.
  request.body_view = body.view();
  ServiceExchange exchange = read_service_response(client, request);
  if (!exchange.head) return fail("Google token exchange unavailable.");
  Json answer = TRY(std::move(exchange.value));
  // Declared after `answer` and so destroyed before it, while there is still something to wipe.
  const JsonWipe wipe_answer(answer);
  const Json& reply = answer;
  auto token = reply.is_object() ? reply.find("access_token") : reply.end();
  // A non-object, a missing member, a number and "" all end in the same sentence.
  if (token == reply.end() || !token->is_string() || token->get_ref<const std::string&>().empty())
    return fail("Google login expired. Reconnect.");
  return SecretString(token->get_ref<const std::string&>());
}

}  // namespace tessaline::service_connections

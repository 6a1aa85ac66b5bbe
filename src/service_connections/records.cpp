/*
 * Appends the renewal parameters to a secret buffer as JSON text. Member order follows the order
 * of the calls, and an absent value becomes null so that the enclosing record remains valid JSON.
 */
#include "src/service_connections/records.h"

#include "src/desktop_api/secret_json.h"

namespace tessaline::service_connections {

void serialize_refresh(const Refresh& refresh, SecretString& out) {
  desktop_api::SecretJsonObject text;
  text.string("client_id", refresh.client_id)
      .string("client_secret", refresh.client_secret.view())
      .string("refresh_token", refresh.refresh_token.view());
  out.append(text.finish().view());
}

void serialize_refresh(const std::optional<Refresh>& refresh, SecretString& out) {
  if (refresh) {
    serialize_refresh(*refresh, out);
  } else {
    out.append("null");
  }
}

}  // namespace tessaline::service_connections

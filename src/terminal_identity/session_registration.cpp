/*
 * Builds a session binding, signs it with the device key, sends both to the hosted API and accepts
 * the answer when it repeats the binding's identity. The device id is checked before the app
 * identity is fetched; that identity then supplies the owner id and the signing key. The binding
 * that was signed is the one sent, and its session id is kept back for comparison with the reply.
 */
#include "src/terminal_identity/session_registration.h"

#include <array>

#include "common/uuid.h"
#include "src/desktop_api/metadata.h"
#include "src/records/canonical_json.h"
#include "src/records/workspace_scope.h"

namespace tessaline::terminal_identity {

Result<Json> new_session_binding(const IdentityServices& services, const policy::Scope& scope,
                                 std::string_view owner_id, std::string_view device_id) {
  std::string session_id = TRY(uuid::random_v4(services.random));
  std::string idempotency_key = TRY(uuid::random_v4(services.random));
  const auto issued_at = current_unix_time(services.clock);
  // A clock that yields no usable time ends the call here, so no binding is built without an
  // issued_at.
  if (!issued_at) return fail(std::string(kInvalidSystemTime));
  return Json{{"schema_version", 1},
              {"kind", "session_binding"},
              {"tenant_id", scope.tenant_id},
              {"workspace_id", scope.workspace_id},
              {"owner_id", owner_id},
              {"device_id", device_id},
              {"session_id", std::move(session_id)},
              {"idempotency_key", std::move(idempotency_key)},
              {"issued_at", *issued_at},
              {"label", "Terminal session"}};
}

Result<Session> register_session(const IdentityServices& services, std::string_view origin,
                                 const policy::Scope& scope, std::string_view device_id) {
  const std::array<std::string_view, 1> ids{device_id};
  if (any_not_uuid(ids)) return fail("Invalid device identity.");
  const AppIdentity identity = TRY(fetch_app_identity(services, origin, scope, true));

  Json binding = TRY(new_session_binding(services, scope, identity.owner_id, device_id));
  // The signature covers this canonical text, so the binding must keep its values from here to the
  // request; a member edited later would no longer match it.
  const std::string signed_text = TRY(canonical_json_bounded(binding, kIdentityCanonicalBound));
  std::string signature = TRY(identity.device_key.sign_text(signed_text));

  const std::string prefix =
      TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  // Copied before the move below, because the echo check needs the id after binding has given up
  // its contents.
  const std::string session_id = binding["session_id"].get<std::string>();
  const Json body = {{"binding", std::move(binding)}, {"signature", std::move(signature)}};
  const Json reply = TRY(desktop_api::terminal_metadata_request(
      services.client, origin, prefix + "/sessions", body, std::nullopt));
  auto session = read_session(reply_member(reply, "session"));
  if (!session) return fail("Invalid session metadata.");

  // A well-formed session is not enough: one with another session_id, or in a state other than
  // "registered", is refused.
  const bool echoes = session->schema_version == 1 && session->tenant_id == scope.tenant_id &&
                      session->workspace_id == scope.workspace_id &&
                      session->owner_id == identity.owner_id && session->device_id == device_id &&
                      session->session_id == session_id && session->state == "registered";
  if (!echoes) return fail("Session binding mismatch.");
  return session;
}

}  // namespace tessaline::terminal_identity

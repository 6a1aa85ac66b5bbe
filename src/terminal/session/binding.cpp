/*
 * Compares JSON answers from the hosted API with a session reference, the loaded device identity
 * and the client's account generation, and yields a binding when they agree. The small JSON
 * helpers answer false or null for a missing or wrongly typed member, so malformed answers end as
 * ordinary refusals. The online check runs in a fixed order: shape, generation, identity,
 * requests, comparison, then storing the binding in the client. The offline path reads that stored
 * binding back, so it depends on an earlier online success.
 */
#include "src/terminal/session/binding.h"

#include <array>

#include "common/url.h"
#include "common/uuid.h"
#include "src/desktop_api/metadata.h"
#include "src/records/workspace_scope.h"
#include "src/terminal/recording/capture_records.h"

namespace tessaline::terminal::binding {
namespace {

constexpr const char* kMismatch = "Terminal account, scope or device binding mismatch.";

policy::Scope scope_of(const session::SessionReference& reference) {
  return {reference.scope.tenant_id, reference.scope.workspace_id};
}

// Exact byte comparison, with no case folding or conversion: a number or null under `name` never
// equals `expected`. Callers may pass a value of any JSON type.
bool string_equals(const Json& object, const char* name, std::string_view expected) {
  if (!object.is_object()) return false;
  auto it = object.find(name);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// The first element of `list_name` whose `id_name` is the string `id`.
const Json* find_record(const Json& response, const char* list_name, const char* id_name,
                        std::string_view id) {
  // The returned pointer points into `response`, which must outlive it. If an id occurs twice the
  // first record decides, even when a later one would have passed the caller's other checks.
  if (!response.is_object()) return nullptr;
  auto list = response.find(list_name);
  if (list == response.end() || !list->is_array() || list->empty()) return nullptr;
  for (const Json& record : *list) {
    if (string_equals(record, id_name, id)) return &record;
  }
  return nullptr;
}

}  // namespace

DeviceIdentityLoader device_identity_loader() {
  // The lambda captures nothing, so the loader can be copied and kept freely; the client and
  // identifier arrive with each call.
  return [](desktop_api::DesktopApiClient& client, std::string_view application_identifier,
            std::string_view origin, const policy::Scope& scope, bool create) {
    const terminal_identity::IdentityServices services{client, std::string(application_identifier)};
    return terminal_identity::load_device_identity(services, origin, scope, create);
  };
}

Result<void> validate_binding_identity(const session::SessionReference& reference) {
  TRY(records::validate_terminal_scope(reference.scope.tenant_id, reference.scope.workspace_id));
  if (!uuid::is_uuid(reference.device_id)) return fail("Invalid device identity.");
  if (!uuid::is_uuid(reference.session_id)) return fail("Invalid session identity.");
  // Comparing with the parsed origin refuses text that parses but carries more than an origin,
  // such as a path after the host. Later steps can then use the text as it stands.
  auto parsed = url::parse(reference.origin);
  if (!parsed || parsed->origin() != reference.origin) return fail("Invalid API origin.");
  return {};
}

bool workspace_names_scope(const Json& answer, const policy::Scope& scope) {
  if (!answer.is_object()) return false;
  auto workspace = answer.find("workspace");
  return workspace != answer.end() && string_equals(*workspace, "tenant_id", scope.tenant_id) &&
         string_equals(*workspace, "workspace_id", scope.workspace_id);
}

bool has_requester_role(const Json& workspace_record) {
  return string_equals(workspace_record, "role", "requester") ||
         string_equals(workspace_record, "role", "owner");
}

bool record_matches_scope(const policy::Scope& scope, const Json& record) {
  if (!record.is_object()) return false;
  auto version = record.find("schema_version");
  // The version must be stored as an integer, so 1.0 and "1" are refused. Unsigned values are read
  // as unsigned, so a number above the signed 64-bit range is compared without conversion.
  if (version == record.end() || !version->is_number_integer() ||
      !(version->is_number_unsigned() ? version->get<std::uint64_t>() == 1
                                      : version->get<std::int64_t>() == 1)) {
    return false;
  }
  return string_equals(record, "tenant_id", scope.tenant_id) &&
         string_equals(record, "workspace_id", scope.workspace_id);
}

Result<CheckedBinding> check_session_device_binding(desktop_api::DesktopApiClient& client,
                                                    std::string_view application_identifier,
                                                    const DeviceIdentityLoader& load_identity,
                                                    const session::SessionReference& reference,
                                                    bool create_missing_device_key) {
  TRY(validate_binding_identity(reference));
  // Read before the identity and the requests, so that a change of account during any of them
  // shows in the comparison at the end.
  const std::uint64_t generation = client.account_generation();
  const policy::Scope scope = scope_of(reference);
  const terminal_identity::DeviceIdentity identity = TRY(load_identity(
      client, application_identifier, reference.origin, scope, create_missing_device_key));
  // The same validation also returns the request path that the three requests build on.
  const std::string path =
      TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  const Json workspace = TRY(desktop_api::terminal_metadata_request(client, reference.origin, path,
                                                                    std::nullopt, std::nullopt));
  const Json devices = TRY(desktop_api::terminal_metadata_request(
      client, reference.origin, path + "/devices", std::nullopt, std::nullopt));
  const Json sessions = TRY(desktop_api::terminal_metadata_request(
      client, reference.origin, path + "/sessions", std::nullopt, std::nullopt));

  const Json* device = find_record(devices, "devices", "device_id", reference.device_id);
  if (device == nullptr) return fail("Registered device unavailable.");
  const Json* registered = find_record(sessions, "sessions", "session_id", reference.session_id);
  if (registered == nullptr) return fail("Registered session unavailable.");
  // A null record stands in for a missing "workspace" member; record_matches_scope rejects it, so
  // the outcome is the mismatch error. The `contains` test must come first because indexing a
  // const object with an absent key is undefined.
  static const Json kMissing;
  const Json& workspace_record =
      workspace.is_object() && workspace.contains("workspace") ? workspace["workspace"] : kMissing;
  // All three records must carry the scope, and the device and session must also name the same
  // owner. The generation is compared last: if it was 5 at the start and is 6 now, the answers may
  // belong to different accounts and the check fails.
  const bool bound =
      record_matches_scope(scope, workspace_record) && record_matches_scope(scope, *device) &&
      record_matches_scope(scope, *registered) && string_equals(*device, "status", "active") &&
      string_equals(*device, "owner_id", identity.owner_id) &&
      string_equals(*device, "public_key", identity.public_key) &&
      string_equals(*registered, "device_id", reference.device_id) &&
      string_equals(*registered, "owner_id", identity.owner_id) &&
      string_equals(*registered, "state", "registered") &&
      client.account_generation() == generation;
  if (!bound) return fail(kMismatch);

  CheckedBinding checked;
  // The role does not decide whether the binding holds; any other role still succeeds, with
  // `requester_access` false.
  checked.requester_access = has_requester_role(workspace_record);
  checked.binding = {reference.origin,  reference.scope.tenant_id, reference.scope.workspace_id,
                     identity.owner_id, reference.device_id,       reference.session_id,
                     generation};
  // Reached only after every comparison held, so a refused reference is never remembered. A
  // failure to store it fails the whole check.
  TRY(client.remember_local_recording_authority(checked.binding));
  return checked;
}

Result<RecordingAuthority> verify_recording_authority(desktop_api::DesktopApiClient& client,
                                                      std::string_view application_identifier,
                                                      const DeviceIdentityLoader& load_identity,
                                                      const session::SessionReference& reference) {
  // `true` lets the loader create a missing device key, but a new key must still equal the
  // registered "public_key" to pass.
  auto online =
      check_session_device_binding(client, application_identifier, load_identity, reference, true);
  if (online) return RecordingAuthority{std::move(online->binding), false};
  // A refusal such as a mismatch or an unregistered device is returned as it is; falling back here
  // would let a remembered binding override the API's answer.
  if (online.error().kind != Error::Kind::api_unreachable) return fail(std::move(online.error()));
  return RecordingAuthority{TRY(check_local_context_authority(client, reference)), true};
}

Result<session::Binding> check_local_context_authority(desktop_api::DesktopApiClient& client,
                                                       const session::SessionReference& reference) {
  TRY(validate_binding_identity(reference));
  // The reference names no owner, so the caller learns the owner from the returned binding.
  return client.check_offline_recording_authority(reference.origin, reference.scope.tenant_id,
                                                  reference.scope.workspace_id, reference.device_id,
                                                  reference.session_id);
}

}  // namespace tessaline::terminal::binding

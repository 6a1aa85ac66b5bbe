#include "src/terminal_identity/enrollment.h"

#include <array>

#include "src/desktop_api/metadata.h"
#include "src/records/canonical_json.h"
#include "src/records/workspace_scope.h"

namespace tessaline::terminal_identity {

Result<void> check_enrollment_challenge(const Challenge& challenge, const policy::Scope& scope,
                                        std::string_view owner_id, std::string_view public_key,
                                        std::uint64_t now) {
  const std::array<std::string_view, 3> ids{challenge.challenge_id, challenge.device_id,
                                            challenge.nonce};
  const bool matches =
      challenge.schema_version == 1 && challenge.kind == "device_enrollment" &&
      challenge.algorithm == "Ed25519" && challenge.tenant_id == scope.tenant_id &&
      challenge.workspace_id == scope.workspace_id && challenge.owner_id == owner_id &&
      challenge.public_key == public_key && now < challenge.expires_at &&
      challenge.expires_at - now <= kMaxChallengeLifetimeSeconds && !any_not_uuid(ids);
  if (!matches) return fail("Enrollment challenge does not match this device, account and scope.");
  return {};
}

Result<Device> enroll_device(const IdentityServices& services, std::string_view origin,
                             const policy::Scope& scope) {
  const AppIdentity identity = TRY(fetch_app_identity(services, origin, scope, true));
  const std::string public_key = identity.device_key.public_key_text();

  const std::string prefix =
      TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  const Json challenge_request = {
      {"schema_version", 1}, {"public_key", public_key}, {"algorithm", "Ed25519"}};
  const Json challenge_reply = TRY(desktop_api::terminal_metadata_request(
      services.client, origin, prefix + "/devices/challenge", challenge_request, std::nullopt));
  auto challenge = read_challenge(reply_member(challenge_reply, "challenge"));
  if (!challenge) return fail("Invalid enrollment challenge.");

  const auto now = current_unix_time(services.clock);
  if (!now) return fail(std::string(kInvalidSystemTime));
  TRY(check_enrollment_challenge(*challenge, scope, identity.owner_id, public_key, *now));

  const std::string signed_text =
      TRY(canonical_json_bounded(serialize_challenge(*challenge), kIdentityCanonicalBound));
  const std::string signature = TRY(identity.device_key.sign_text(signed_text));

  const Json enrolment_request = {
      {"schema_version", 1}, {"challenge_id", challenge->challenge_id}, {"signature", signature}};
  const Json device_reply = TRY(desktop_api::terminal_metadata_request(
      services.client, origin, prefix + "/devices", enrolment_request, std::nullopt));
  auto device = read_device(reply_member(device_reply, "device"));
  if (!device) return fail("Invalid enrolled device.");

  const bool echoes = device->schema_version == 1 && device->tenant_id == scope.tenant_id &&
                      device->workspace_id == scope.workspace_id &&
                      device->owner_id == identity.owner_id && device->public_key == public_key &&
                      device->device_id == challenge->device_id && device->algorithm == "Ed25519" &&
                      device->status == "active";
  if (!echoes) return fail("Enrolled device binding mismatch.");
  return device;
}

}  // namespace tessaline::terminal_identity

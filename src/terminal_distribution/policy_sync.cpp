/*
 * Requests a signed policy for one device, has it verified and stored, and reduces the result to a
 * receipt. policy_sync_receipt finds the device's id in the workspace's device list and passes it
 * to sync_workspace_policy, which sends the request, calls the durable step and then checks the
 * trust document once more for its keys. Both take the client's account generation before their
 * first request and compare it again later, so that a change of account during a blocking call
 * ends in an error and not in a result for the wrong user.
 */
#include "src/terminal_distribution/policy_sync.h"

#include <cstdlib>
#include <map>

#include "common/uuid.h"
#include "src/desktop_api/metadata.h"
#include "src/records/canonical_bytes.h"
#include "src/records/map_codec.h"
#include "src/records/workspace_scope.h"
#include "src/terminal_identity/identity_records.h"

namespace tessaline::terminal_distribution {
namespace {

constexpr const char* kIdentityChanged = "Identity changed during policy synchronization.";

}  // namespace

Result<policy::TrustedKeys> load_policy_roots(std::string_view setting) {
  // Unreadable text, an empty object and too many entries all give one message. Sixteen roots are
  // accepted, seventeen are refused. The key texts themselves are not examined here.
  auto roots = records::read_json_text<std::map<std::string, std::string>>(setting);
  if (!roots || roots->empty() || roots->size() > kMaxPolicyRoots)
    return fail("Policy roots are not provisioned.");
  return std::move(*roots);
}

Result<std::filesystem::path> app_data_directory(std::string_view identifier) {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // A relative or empty XDG_DATA_HOME is ignored, not resolved against the working directory. With
  // XDG_DATA_HOME "data", HOME "/home/u" and identifier "app", the result is
  // "/home/u/.local/share/app".
  if (data_home != nullptr && data_home[0] == '/')
    return std::filesystem::path(data_home) / identifier;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return fail("no home directory");
  return std::filesystem::path(home) / ".local" / "share" / identifier;
}

bool same_synchronized_policy(const SyncedPolicy& first, const SyncedPolicy& second) {
  const policy::boundary::State& a = first.outcome.state;
  const policy::boundary::State& b = second.outcome.state;
  // The states' scopes and the outcome codes are not compared either, so true does not show that
  // both results belong to one workspace.
  return first.outcome.usable_policy && second.outcome.usable_policy &&
         first.roots == second.roots && first.trust_keys == second.trust_keys &&
         a.trust_version == b.trust_version && a.revision == b.revision &&
         a.revoked_through == b.revoked_through && a.trust_digest == b.trust_digest &&
         a.bundle_digest == b.bundle_digest;
}

Result<std::string> policy_cache_key(std::string_view origin, std::string_view owner_id,
                                     const policy::Scope& scope, std::string_view device_id,
                                     std::string_view public_key) {
  // The array keeps the parts apart: owner "ab" with device "c" hashes differently from owner "a"
  // with device "bc", which plain concatenation would merge. A change in any part, such as a new
  // public key, selects another credential entry and another directory, and so another state
  // history. Reordering the parts would orphan every stored state.
  const Json parts = Json::array({terminal_identity::identity_origin(origin), std::string(owner_id),
                                  policy::serialize_scope(scope), std::string(device_id),
                                  std::string(public_key)});
  auto digest = records::canonical_digest_value(parts);
  if (!digest) return fail("Policy scope invalid.");
  return std::move(*digest);
}

Result<PolicySyncOutcome> policy_persist_worker(const PolicyStateServices& services,
                                                PersistRequest request) {
  return persist_policy_state(services, request);
}

Result<SyncedPolicy> sync_workspace_policy(const PolicySyncServices& services,
                                           std::string_view origin, std::string_view owner_id,
                                           std::string_view device_id, std::string_view public_key,
                                           const policy::Scope& scope) {
  // Loaded before anything is sent, so a build without roots fails with no network traffic.
  policy::TrustedKeys roots = TRY(load_policy_roots(services.roots_setting));
  auto& client = services.identity.client;
  const std::uint64_t generation = client.account_generation();
  // The same nonce goes into the request body and, through PersistRequest, to the verifier, which
  // ties the answer to this one request.
  std::string nonce = TRY(uuid::random_v4(services.identity.random));
  const std::string prefix =
      TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));

  const Json body = {{"schema_version", 1}, {"device_id", device_id}, {"nonce", nonce}};
  const Json answer = TRY(desktop_api::terminal_metadata_request(
      client, origin, prefix + "/policy-distribution/sync", body, std::nullopt));
  auto packet = read_policy_packet(answer);
  if (!packet) return fail("Policy response invalid.");
  // Checked before the durable step: an answer fetched across an account change must not be stored
  // under the owner id given by the caller.
  if (client.account_generation() != generation) return fail(kIdentityChanged);

  std::string cache_key = TRY(policy_cache_key(origin, owner_id, scope, device_id, public_key));
  const std::string& identifier = services.identity.application_identifier;
  auto data_directory = services.data_directory(identifier);
  if (!data_directory) return fail("Policy cache unavailable.");
  std::filesystem::path directory = *data_directory / kPolicyDirName / cache_key;
  // Copied now because the packet is moved into the request below, while the trust document is
  // needed again after the durable step.
  const policy::Envelope trust = packet->trust;

  // The initialisers follow the declaration order of PersistRequest. The directory was built from
  // cache_key above, before the key is moved from; roots is copied because it is also part of the
  // result.
  PersistRequest request{identifier + std::string(kPolicyStateServiceSuffix),
                         std::move(cache_key),
                         std::move(directory),
                         scope,
                         std::string(owner_id),
                         std::string(device_id),
                         std::move(nonce),
                         std::move(*packet),
                         roots};
  PolicySyncOutcome outcome = TRY(policy_persist_worker(services.state, std::move(request)));

  // The new state is already stored at this point; a failure here withholds the result but does
  // not undo the write.
  if (client.account_generation() != generation) return fail(kIdentityChanged);
  // The durable step may have waited on locks and the store, so the trust document is checked
  // against a new clock reading and the state just accepted. This check also yields the keys that
  // the result carries.
  const std::uint64_t now = TRY(current_unix_time(services.state.clock));
  auto manifest = policy::check_trust_manifest(roots, outcome.state, now, trust);
  if (!manifest) return fail("Policy trust changed during synchronization.");
  return SyncedPolicy{std::move(outcome), std::move(roots), std::move(manifest->keys)};
}

Result<UsablePolicyReceipt> policy_sync_receipt(const PolicySyncServices& services,
                                                std::string_view origin,
                                                const policy::Scope& scope) {
  // The value is dropped; only the failure matters. It comes first because the identity load below
  // may create a device key, which should not happen when no roots are set.
  TRY(load_policy_roots(services.roots_setting));
  auto& client = services.identity.client;
  const std::uint64_t generation = client.account_generation();
  const auto identity =
      TRY(terminal_identity::load_device_identity(services.identity, origin, scope, true));

  const std::string prefix =
      TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  const Json list = TRY(desktop_api::terminal_metadata_request(client, origin, prefix + "/devices",
                                                               std::nullopt, std::nullopt));
  // A reference into list, as is the selected pointer below, so list must stay alive and
  // unmodified until the device id has been used.
  const Json& devices = terminal_identity::reply_member(list, "devices");
  if (!devices.is_array()) return fail("Device list unavailable.");
  const Json* selected = nullptr;
  std::size_t matches = 0;
  for (const Json& entry : devices) {
    if (terminal_identity::is_local_device_key_entry(entry, identity.public_key, identity.owner_id,
                                                     scope.tenant_id, scope.workspace_id)) {
      selected = &entry;
      ++matches;
    }
  }
  // Exactly one entry must match. None means this key is not enrolled, and with two there is no
  // way to tell which device id is meant; both get the same answer.
  if (matches != 1) return fail("Enroll this device before policy synchronization.");
  const Json& device_id = terminal_identity::reply_member(*selected, "device_id");
  // get_ref below throws on a value of another type, so a missing or non-string id is turned into
  // an error here.
  if (!device_id.is_string()) return fail(terminal_identity::device_identity_unavailable_error());

  const SyncedPolicy synced = TRY(sync_workspace_policy(services, origin, identity.owner_id,
                                                        device_id.get_ref<const std::string&>(),
                                                        identity.public_key, scope));
  if (client.account_generation() != generation) return fail(kIdentityChanged);
  const State& state = synced.outcome.state;
  // Positional, in the declaration order of UsablePolicyReceipt; the closing false is
  // dispatch_authorized, which stays false even when usable_policy is true.
  return UsablePolicyReceipt{synced.outcome.code,
                             state.revision,
                             state.trust_version,
                             state.bundle_digest,
                             synced.outcome.expires_at,
                             synced.outcome.usable_policy,
                             false};
}

}  // namespace tessaline::terminal_distribution

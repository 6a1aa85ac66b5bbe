// Workspace policy synchronisation: the build's policy roots, one
// synchronisation request for a known account and device (its signed answer
// verified and stored as the new high-water state), and the IPC command
// terminal_policy_sync that first finds this device among the workspace's
// enrolled devices; the comparison by which a caller notices that the policy
// changed between two synchronisations.
//
// Blocking (hosted API, credential store, files): run on the blocking pool.
// No state of its own; synchronisations are serialised by the durable
// step's locks.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "src/terminal_distribution/policy_state.h"
#include "src/terminal_identity/app_identity.h"

namespace tessaline::terminal_distribution {

inline constexpr std::size_t kMaxPolicyRoots = 16;

// The program's policy-roots setting, fixed when it was built (a JSON object
// of key id to hexadecimal Ed25519 public key; "{}" when none).
std::string_view policy_roots_setting();

// The roots of a setting text, or "Policy roots are not provisioned.".
Result<policy::TrustedKeys> load_policy_roots(std::string_view setting = policy_roots_setting());

// The platform's per-user application-data directory of the application:
// $XDG_DATA_HOME (else $HOME/.local/share) followed by the identifier.
Result<std::filesystem::path> app_data_directory(std::string_view identifier);

struct PolicySyncServices {
  terminal_identity::IdentityServices identity;
  PolicyStateServices state{};
  std::string roots_setting{policy_roots_setting()};
  std::function<Result<std::filesystem::path>(std::string_view identifier)> data_directory =
      app_data_directory;
};

struct SyncedPolicy {
  PolicySyncOutcome outcome;
  policy::TrustedKeys roots;
  policy::TrustedKeys trust_keys;  // the verified trust document's keys
};

// Whether two synchronisations leave the same usable policy: the same policy
// roots and trust keys, trust_version, trust_digest, revision, bundle_digest
// and revoked_through, and both usable. last_server_time and the expiry move
// with every synchronisation and are not compared; equal results of which
// one is not usable compare false.
bool same_synchronized_policy(const SyncedPolicy& first, const SyncedPolicy& second);

// The cache key: canonical digest of [identity origin (as the device key's
// account has it), owner, scope, device id, public key].
Result<std::string> policy_cache_key(std::string_view origin, std::string_view owner_id,
                                     const policy::Scope& scope, std::string_view device_id,
                                     std::string_view public_key);

// The blocking task body that stores one synchronisation's verified answer:
// persist_policy_state over the inputs it owns, its result unchanged; the
// inputs are released when it returns. It runs inside the synchronisation's
// own blocking task, whose join failure terminal_policy_sync answers with
// "Policy sync failed.".
Result<PolicySyncOutcome> policy_persist_worker(const PolicyStateServices& services,
                                                PersistRequest request);

Result<SyncedPolicy> sync_workspace_policy(const PolicySyncServices& services,
                                           std::string_view origin, std::string_view owner_id,
                                           std::string_view device_id, std::string_view public_key,
                                           const policy::Scope& scope);

// Everything after the argument and window checks of terminal_policy_sync.
Result<UsablePolicyReceipt> policy_sync_receipt(const PolicySyncServices& services,
                                                std::string_view origin,
                                                const policy::Scope& scope);

}  // namespace tessaline::terminal_distribution

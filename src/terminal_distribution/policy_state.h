// The durable policy state of one workspace: the accepted distribution
// state as a high-water mark in the operating system's credential store
// (the authority), written and read back before a cache of the signed
// documents is written under the policy directory through "pending.json",
// a flush, the removal of the old "current.json" and a rename. The cache is
// never read back as state; its presence only tells a lost credential-store
// entry from a fresh workspace.
//
// Thread-safety: persist_policy_state blocks on the credential store and the
// file system (run it on the blocking pool); every call in the process runs
// under the one PolicyStateLock, and the "sync.lock" directory keeps
// processes apart on one policy directory.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "common/clock.h"
#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "platform/file_io.h"
#include "src/lib/credential_entry.h"
#include "src/terminal_distribution/records.h"
#include "terminal-policy/src/policy_trust.h"

namespace tessaline::terminal_distribution {

inline constexpr std::string_view kPolicyStateServiceSuffix = ".terminal-policy.v1";
inline constexpr std::string_view kPolicyDirName = "policy-v1";
inline constexpr std::size_t kMaxStoredStateBytes = 4'096;

using PolicySyncOutcome = policy::SyncOutcome;

// The process-wide lock of every durable step, whatever the cache key; a
// holder that fails while holding it marks it broken for good.
using PolicyStateLock = PoisonableMutex<std::monostate>;
PolicyStateLock& policy_state_lock();

struct PolicyStateServices {
  lib::CredentialStoreCell& credentials = lib::default_credential_store_cell();
  PolicyStateLock& lock = policy_state_lock();
  const Clock& clock = system_clock();
  // Every file step (the directories, "sync.lock", the cache files).
  const platform::file_io::FileIo& files = platform::file_io::system_file_io();
  // Test seam: a call before each numbered step that is not a file step
  // (the lock, the credential store, the clock and the checks: 1, 4 to 11
  // and 13), for the crash tests; the file layer's seam reaches the rest.
  std::function<void(int step)> before_step;
};

struct PersistRequest {
  std::string service;    // "{identifier}.terminal-policy.v1"
  std::string cache_key;  // the entry's account and the directory's name
  std::filesystem::path directory;
  policy::Scope scope;
  std::string owner_id;
  std::string device_id;
  std::string nonce;
  Packet packet;
  policy::TrustedKeys roots;
};

// The high-water state as compact JSON, members in declaration order.
Result<std::string> encode_policy_state(const State& state);

Result<PolicySyncOutcome> persist_policy_state(const PolicyStateServices& services,
                                               const PersistRequest& request);

}  // namespace tessaline::terminal_distribution

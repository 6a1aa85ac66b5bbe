// The blocking tasks of the grant-state store: the open of a store and one
// commit, each moved onto the blocking pool as one task and awaited by the
// command task that needs it. The task bodies own what they capture; a
// store travels from the open task through its owner into each commit task
// and back.
//
// Thread-safety: the bodies block (credential store, files) and run on the
// blocking pool; the awaitables run on the command tasks. A store belongs to
// one task at a time.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/shell/asio.h"
#include "platform/shell/runtime.h"
#include "src/governed/grants/grant_state.h"

namespace tessaline::terminal_runbook_broker {

inline constexpr std::string_view kProtectedStateWorkerStopped =
    "Runbook protected state worker stopped.";
// The answers of the two callers of the open task to a task that ended
// without a result.
inline constexpr std::string_view kRunbookGrantStateUnavailable =
    "Runbook protected grant state unavailable.";
inline constexpr std::string_view kCommandGrantStateUnavailable = kGrantStateUnavailable;

// What the open task captures.
struct GrantStateOpen {
  const GrantStateStorage& storage = system_grant_state_storage();
  GrantStateServices services{};
  GrantStateLocation location;
};

// A store and the state its commit made current.
struct CommittedGrantState {
  GrantStateStore store;
  policy::GrantTrustState state;
};

// The body of the open task: the storage's open of the location, its
// result unchanged.
Result<GrantStateStore> grant_state_open_worker(const GrantStateOpen& open);

// The body of the commit task: commit_grant_state; on success the store
// and the committed state come back, on failure the store is released and
// only the sentence comes back.
Result<CommittedGrantState> grant_state_commit_worker(GrantStateStore store,
                                                      policy::GrantTrustState state);

// Runs the open task and awaits it; a task that ends without a result
// answers `join_failure` (kRunbookGrantStateUnavailable or
// kCommandGrantStateUnavailable, after the caller).
asio::awaitable<Result<GrantStateStore>> run_grant_state_open_worker(shell::Runtime& runtime,
                                                                     GrantStateOpen open,
                                                                     std::string join_failure);

// Moves the store and the new state into one commit task and awaits it:
// the store back with the new state current, the commit's sentence, or
// kProtectedStateWorkerStopped when the task ended without a result.
asio::awaitable<Result<GrantStateStore>> run_protected_state_worker(shell::Runtime& runtime,
                                                                    GrantStateStore store,
                                                                    policy::GrantTrustState state);

}  // namespace tessaline::terminal_runbook_broker

/*
 * Pairs two plain blocking functions with awaitables that wrap them in closures for
 * spawn_blocking. The answer comes back in two layers, the outer for the task and the inner for
 * its work, and each awaitable folds both into one Result.
 */
#include "src/governed/grants/grant_state_tasks.h"

namespace tessaline::terminal_runbook_broker {

Result<GrantStateStore> grant_state_open_worker(const GrantStateOpen& open) {
  return open.storage.open(open.services, open.location);
}

Result<CommittedGrantState> grant_state_commit_worker(GrantStateStore store,
                                                      policy::GrantTrustState state) {
  TRY(commit_grant_state(store, state));
  return CommittedGrantState{std::move(store), std::move(state)};
}

asio::awaitable<Result<GrantStateStore>> run_grant_state_open_worker(shell::Runtime& runtime,
                                                                     GrantStateOpen open,
                                                                     std::string join_failure) {
  // The closure owns the services and the location, but GrantStateOpen::storage is a reference, so
  // the storage object must outlive the task.
  auto body = [open = std::move(open)]() { return grant_state_open_worker(open); };
  auto joined = co_await shell::spawn_blocking(runtime, std::move(body));
  if (!joined) co_return fail(std::move(join_failure));
  co_return std::move(*joined);
}

asio::awaitable<Result<GrantStateStore>> run_protected_state_worker(shell::Runtime& runtime,
                                                                    GrantStateStore store,
                                                                    policy::GrantTrustState state) {
  // Without mutable the captures would be const inside the body and could not be moved on into the
  // commit.
  auto body = [store = std::move(store), state = std::move(state)]() mutable {
    return grant_state_commit_worker(std::move(store), std::move(state));
  };
  auto joined = co_await shell::spawn_blocking(runtime, std::move(body));
  if (!joined) co_return fail(std::string(kProtectedStateWorkerStopped));
  if (!*joined) co_return fail(std::move(joined->error()));
  // Only the store goes back; the committed copy of the state ends here.
  co_return std::move((*joined)->store);
}

}  // namespace tessaline::terminal_runbook_broker

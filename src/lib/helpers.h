// Small shared checks of the core that other subsystems call: the
// code-challenge read-back of an authorization URL and the owned local AI
// runtime identity check.
//
// Pure functions over their inputs (the identity check takes the state's
// lock briefly); safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/poisonable_mutex.h"
#include "common/result.h"

namespace tessaline::lib {

inline constexpr std::string_view kOwnedRuntimeIdentityUnavailable =
    "Owned local AI runtime identity is unavailable or changed. Start a new local review.";

using QueryPair = std::pair<std::string, std::string>;

// The first form-urlencoded pair of `query` whose decoded name is
// "code_challenge", decoded; nothing when there is none.
std::optional<QueryPair> find_code_challenge_pair(std::string_view query);

// True when the pair's value differs from `expected` in length or bytes.
bool query_value_differs(const QueryPair& pair, std::string_view expected);

// On this platform no owned local AI runtime identity is ever available:
// the answer is always the sentence. A state that still exists is locked
// (unless poisoned) and released, reading nothing it acts on.
template <class State>
Result<void> check_owned_local_runtime_identity(
    const std::weak_ptr<PoisonableMutex<State>>& state) {
  if (auto held = state.lock()) {
    auto guard = held->lock();
    (void)guard;
  }
  return fail(std::string(kOwnedRuntimeIdentityUnavailable));
}

// The copy that the local runtime connector's blocking task calls.
template <class State>
Result<void> owned_runtime_identity_message(const std::weak_ptr<PoisonableMutex<State>>& state) {
  return check_owned_local_runtime_identity(state);
}

}  // namespace tessaline::lib

/*
 * Each begin function claims its own atomic flag through one shared helper and returns a token, or
 * an error when the flag is already set. The caller holds the token for as long as its action
 * runs; no call ends a run, dropping the last copy does.
 */
#include "src/terminal/diagnosis/single_flight.h"

#include <string>

namespace tessaline::context_consent {
namespace {

// Sets the flag or refuses, changing nothing; the token's last copy
// clears it again.
Result<GuardToken> take_guard(std::shared_ptr<LiveGuardFlags> flags,
                              std::atomic<bool> LiveGuardFlags::*flag, std::string_view refusal) {
  // The exchange reads and sets in one step, so two racing callers cannot both see false. A
  // refusal returns before a token exists, since that token's deleter would clear the running
  // action's flag.
  if (((*flags).*flag).exchange(true)) return fail(std::string(refusal));
  return GuardToken(std::shared_ptr<void>(
      nullptr, [flags = std::move(flags), flag](void*) { ((*flags).*flag).store(false); }));
}

}  // namespace

Result<GuardToken> begin_policy_check(std::shared_ptr<LiveGuardFlags> flags) {
  return take_guard(std::move(flags), &LiveGuardFlags::policy_check,
                    "Another policy check is running.");
}

Result<GuardToken> begin_completed_response_read(std::shared_ptr<LiveGuardFlags> flags) {
  return take_guard(std::move(flags), &LiveGuardFlags::completed_response_read,
                    "Another completed response read is still finishing.");
}

Result<GuardToken> begin_diagnostic_preparation(std::shared_ptr<LiveGuardFlags> flags) {
  return take_guard(std::move(flags), &LiveGuardFlags::diagnostic_preparation,
                    "Another diagnostic preparation is still finishing.");
}

Result<GuardToken> begin_local_request_review(std::shared_ptr<LiveGuardFlags> flags) {
  return take_guard(std::move(flags), &LiveGuardFlags::local_request_review,
                    "A local request review is already running.");
}

}  // namespace tessaline::context_consent

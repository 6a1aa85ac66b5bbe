// The four process-wide single-flight guards of the terminal context
// actions that act on the retained local request review: each keeps its
// long action ("check_inference_policy", "read_inference_result",
// "prepare_inference_proposal", "review_inference") to one run at a time.
// The guards are independent of each other.
//
// Thread-safety: the flags are atomics and need no lock. A flag returns to
// false when the last copy of its token is dropped, so a token may be
// copied into blocking tasks and outlive the command that took it.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace tessaline::context_consent {

// The process's four single-flight flags, false at start; held with the
// application's other diagnosis owners (tests make their own).
struct LiveGuardFlags {
  std::atomic<bool> policy_check{false};
  std::atomic<bool> completed_response_read{false};
  std::atomic<bool> diagnostic_preparation{false};
  std::atomic<bool> local_request_review{false};
};

// Clears its flag when the last copy is dropped.
class GuardToken {
 public:
  explicit GuardToken(std::shared_ptr<void> release) : release_(std::move(release)) {}

 private:
  std::shared_ptr<void> release_;  // its deleter clears the flag
};

// "Another policy check is running."
[[nodiscard]] Result<GuardToken> begin_policy_check(std::shared_ptr<LiveGuardFlags> flags);
// "Another completed response read is still finishing."
[[nodiscard]] Result<GuardToken> begin_completed_response_read(
    std::shared_ptr<LiveGuardFlags> flags);
// "Another diagnostic preparation is still finishing."
[[nodiscard]] Result<GuardToken> begin_diagnostic_preparation(
    std::shared_ptr<LiveGuardFlags> flags);
// "A local request review is already running."
[[nodiscard]] Result<GuardToken> begin_local_request_review(std::shared_ptr<LiveGuardFlags> flags);

}  // namespace tessaline::context_consent

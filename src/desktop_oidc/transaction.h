// The one pending organization sign-in of the process: the slot that
// DesktopApiClient holds (`org_sign_in`), the transaction a start flow
// begins in it, the outcome the platform's native step delivers, and the
// checks, cancellation and clearing every path goes through.
//
// Thread-safety: all members are safe from many threads. Lock order: a
// slot's `pending` lock, then a transaction's outcome lock; the notifiers'
// own locks are leaves, never held while another lock is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "common/secret.h"
#include "src/desktop_api/session_owners.h"
#include "src/desktop_oidc/configuration.h"

namespace tessaline::desktop_oidc {

inline constexpr char kCancelled[] =
    "Organization sign-in cancelled. You can try again or use your password.";
inline constexpr char kExpired[] = "Organization sign-in expired. Start again to continue.";
inline constexpr char kAlreadyOpen[] =
    "Another organization sign-in is already open. Finish or cancel it first.";
inline constexpr char kNotConfigured[] =
    "Organization sign-in is not configured. You can use your password.";
inline constexpr char kPlatform[] = "Native organization sign-in is currently available on Mac.";

using SteadyTime = std::chrono::steady_clock::time_point;

// Wakes every waiter. A waiter takes the epoch before it checks what it
// waits for, so a wake between its check and its sleep is not lost.
class Notifier {
 public:
  std::uint64_t register_waiter() {
    std::lock_guard<std::mutex> hold(mutex_);
    return epoch_;
  }
  void wake_all() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ++epoch_;
    }
    changed_.notify_all();
  }
  void wait_until(std::uint64_t seen, SteadyTime deadline) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_until(hold, deadline, [&] { return epoch_ != seen; });
  }

 private:
  std::mutex mutex_;  // guards epoch_; a leaf lock
  std::condition_variable changed_;
  std::uint64_t epoch_ = 0;
};

struct OrgSignInOutcome {
  bool completed = false;
  bool linked = false;   // completed only
  std::string sentence;  // failed only
};

struct OrgSignInTransaction {
  SecretString state;
  SecretString nonce;
  SecretString verifier;
  SecretString transaction_secret;
  Configuration configuration;
  SteadyTime deadline;
  std::shared_ptr<const std::atomic<std::uint64_t>> account_counter;
  std::uint64_t account_generation_at_start = 0;
  bool link = false;
  // Taken by the first redirect that passes its checks; a second redirect
  // of the same transaction is refused before it reaches the hosted API.
  std::atomic<bool> callback_claimed{false};

  // Written once; taken after the slot's pending lock.
  PoisonableMutex<std::optional<OrgSignInOutcome>> outcome;
  Notifier notifier;  // woken on every delivery
};

struct OrgSignInSlot {
  Notifier notifier;  // woken on every cancellation
  // The pending transaction; taken before any outcome lock.
  PoisonableMutex<std::shared_ptr<OrgSignInTransaction>> pending;
  std::atomic<std::uint64_t> attempt_generation{0};  // advanced by every cancellation
  std::atomic<bool> in_progress{false};              // held by a running start flow
};

// Nothing, or the cancelled, expired or preserved-account sentence.
Result<void> check_pending_oidc_sign_in(OrgSignInTransaction& transaction);
// Stores the outcome unless one is stored; wakes the waiters either way.
void deliver_org_sign_in_outcome(OrgSignInTransaction& transaction, OrgSignInOutcome outcome);
void cancel_pending_org_sign_in(OrgSignInSlot& slot);

// The slot as the desktop API client holds it: the client is the one owner
// of this object; the sign-in flows share the slot behind it.
class ClientOrgSignIn final : public desktop_api::OrgSignIn {
 public:
  explicit ClientOrgSignIn(std::shared_ptr<OrgSignInSlot> slot) : slot_(std::move(slot)) {}
  void cancel_pending_org_sign_in() override { desktop_oidc::cancel_pending_org_sign_in(*slot_); }

 private:
  const std::shared_ptr<OrgSignInSlot> slot_;  // never null
};
// Removes the transaction if the slot still holds that very one.
void clear_pending_org_sign_in(OrgSignInSlot& slot, const OrgSignInTransaction* transaction);

struct BeginArguments {
  const Configuration& configuration;
  std::shared_ptr<const std::atomic<std::uint64_t>> account_counter;
  std::uint64_t account_generation;
  bool link;
  std::uint64_t attempt_generation;
  std::chrono::milliseconds lifetime{300'000};
  RandomSource* random = &system_random();
};
Result<std::shared_ptr<OrgSignInTransaction>> begin_org_sign_in(OrgSignInSlot& slot,
                                                                const BeginArguments& arguments);

// The pending transaction, if any (for the native step's callback).
std::shared_ptr<OrgSignInTransaction> pending_org_sign_in(OrgSignInSlot& slot);

}  // namespace tessaline::desktop_oidc

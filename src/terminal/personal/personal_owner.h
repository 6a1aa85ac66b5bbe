// PersonalOwner: the process's one record of which terminal view the
// personal assistant is bound to, of the analysis that may run for it and
// of the one analysis preview the user may send; beside it the
// connection store the owner drives when it invalidates. The preview and
// its checks are personal_preview's; the desktop API client that holds the
// owner reaches only this part.
//
// Every change of the selection, a cancellation, a restart for a new action
// and the watchdog's cancel is an invalidation: the connection store's
// generation advances, the current cancel token is cancelled (its waiters
// woken) and replaced, the owner generation advances and the preview is
// released. A `PersonalSelection` is a snapshot taken under the owner; it
// stays current only until the next invalidation, so every running
// analysis, model listing or send taken under an older snapshot ends at its
// next check.
//
// Thread-safety: every operation takes the owner lock for its whole body,
// the preview check's live re-capture included, so check, mark and
// re-capture are atomic with respect to the other operations. Lock order:
// the owner lock, then the connection store's lock, never the reverse. The
// cancel flag and a lease's current flag are atomics read without any
// lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "src/desktop_api/session_owners.h"
#include "src/terminal/personal/connections.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal::personal_owner {

using personal_ai::PersonalConnectionLease;
using personal_ai::PersonalConnectionStore;

inline constexpr std::string_view kSelectTerminalFirst =
    "Select this terminal before using its AI assistant.";

// Set once, never cleared: a cancelled token is replaced, not reused. The
// owner and every snapshot taken under it share one token; it lives as long
// as its last holder.
class CancelToken {
 public:
  class WakeAll;

  // A registration for the wake-up; it ends when this is dropped, and once
  // that returned the callback is never running.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }
    void reset();

   private:
    friend class WakeAll;
    friend class CancelToken;
    Registration(WakeAll* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    WakeAll* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Every task waiting for the cancellation: threads blocked in wait_until
  // and registered callbacks (an asynchronous wait re-arms its own wake-up
  // from one). A callback runs with the waiters' lock held and must not
  // touch the token; it should only hand the wake-up on (post, cancel a
  // timer).
  class WakeAll {
   public:
    WakeAll() = default;
    WakeAll(const WakeAll&) = delete;
    WakeAll& operator=(const WakeAll&) = delete;
    void notify_all();

   private:
    friend class CancelToken;
    friend class Registration;
    std::mutex mutex_;  // guards callbacks_ and next_id_; a leaf lock
    std::condition_variable condition_;
    std::map<std::uint64_t, std::function<void()>> callbacks_;
    std::uint64_t next_id_ = 1;
  };

  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  bool is_cancelled() const noexcept { return cancelled.load(); }
  // Sets the flag and wakes every waiter.
  void cancel();
  // The same, because the preview's lifetime ran out: what it stops timed
  // out rather than being cancelled by anyone.
  void expire();
  // The token was cancelled by expire(), not by cancel(). Read once
  // is_cancelled() is true (expire() sets it first).
  bool expired() const noexcept { return lifetime_ended.load(); }
  // Registers `wake`, then tests the flag: a cancellation between the two
  // is never missed (an already cancelled token runs `wake` at once).
  [[nodiscard]] Registration on_cancel(std::function<void()> wake);
  // Blocks until the token is cancelled or `deadline` passes; true when
  // cancelled.
  bool wait_until(std::chrono::steady_clock::time_point deadline);

  std::atomic<bool> cancelled{false};
  std::atomic<bool> lifetime_ended{false};
  WakeAll waiters;
};

struct PersonalOwner;

// The snapshot an action works under.
struct PersonalSelection {
  // The owner the snapshot was taken from; holding a selection never keeps
  // it alive (empty for an owner not held by a shared handle).
  std::weak_ptr<PersonalOwner> owner;
  // The selected binding with the account session it was verified under
  // (its account generation: a new sign-in is a new session).
  session::Binding binding;
  std::string attachment_id;
  std::shared_ptr<CancelToken> cancel;
  std::uint64_t generation = 0;             // the owner generation at snapshot time
  std::uint64_t connection_generation = 0;  // the connection store's, at snapshot time
};

// The one prepared analysis preview (with its operations in
// personal_preview); the owner only holds and releases it.
struct PersonalPreview;

struct PersonalOwnerState {
  std::string selected_attachment_id;                // empty after a reset
  std::optional<session::Binding> selected_binding;  // none before select and after reset
  std::shared_ptr<PersonalPreview> preview;          // released, text wiped, by every invalidation
  std::shared_ptr<CancelToken> cancel = std::make_shared<CancelToken>();
  std::uint64_t generation = 0;
};

struct PersonalOwner : std::enable_shared_from_this<PersonalOwner> {
  // The owner lock; taken before `connections`' lock, never after it.
  PoisonableMutex<PersonalOwnerState> state;
  PersonalConnectionStore connections;
  // Expiry instants and request ids; tests put their own in place before
  // the owner is used.
  const Clock* clock = &system_clock();
  RandomSource* random = &system_random();
};

// The owner `selection` was taken from. The application's one owner lives
// as long as the application, so a task that holds the application's
// handle always finds it; null only once the owner is gone.
inline std::shared_ptr<PersonalOwner> selection_owner(const PersonalSelection& selection) {
  return selection.owner.lock();
}

// The invalidation, then no selection and an empty connection store. Goes
// ahead on a poisoned owner lock: the shutdown paths must always stop what
// runs.
void reset_personal_ai_owner(PersonalOwner& owner);

// The owner as the desktop API client holds it: the client is the one owner
// of this object; the assistant's commands and tasks share the owner behind
// it.
class ClientPersonalOwner final : public desktop_api::PersonalAssistant {
 public:
  explicit ClientPersonalOwner(std::shared_ptr<PersonalOwner> owner) : owner_(std::move(owner)) {}
  void reset_personal_ai_owner() override { personal_owner::reset_personal_ai_owner(*owner_); }

 private:
  const std::shared_ptr<PersonalOwner> owner_;  // never null
};
// Selecting the selected terminal view again changes nothing (a running
// analysis continues); anything else invalidates and selects it.
void select_personal_terminal(PersonalOwner& owner, const session::Binding& binding,
                              std::string_view attachment_id);
// Invalidates when it is the selected terminal view; the selection stays.
void cancel_personal_analysis(PersonalOwner& owner, const session::Binding& binding,
                              std::string_view attachment_id);
// The watchdog's cancel at the end of a preview's lifetime: invalidates
// only while `selection` is still the owner's current one, and marks the
// cancelled token expired.
void cancel_if_selection_current(PersonalOwner& owner, const PersonalSelection& selection);
bool personal_selection_current(PersonalOwner& owner, const PersonalSelection& selection);
// kSelectTerminalFirst unless the given view is the selected one; with
// `restart` the invalidation runs first.
Result<PersonalSelection> snapshot_personal_selection(PersonalOwner& owner,
                                                      const session::Binding& binding,
                                                      std::string_view attachment_id, bool restart);
// The snapshot is still the owner's generation and its token is not
// cancelled; with the owner lock held.
bool snapshot_current(const PersonalOwnerState& state, const PersonalSelection& selection);

}  // namespace tessaline::terminal::personal_owner

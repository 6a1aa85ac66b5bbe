// The owners of other subsystems' state that the desktop API client resets
// when the account changes and stops when window "main" is destroyed or the
// application exits: the retained local request review, the owned local AI
// runtime slot, the personal assistant's owner and the pending organization
// sign-in. Each is implemented in its own subsystem and handed to the client
// by start-up; the client sees only the operations it calls, so it depends
// on none of those subsystems.
//
// Thread-safety: every operation may be called from any thread, any number
// of times, and none fails or blocks for long. The account-change reset
// calls clear_retained_request, release_owned_slot and
// reset_personal_ai_owner with the client's session lock held: their own
// locks come after it. cancel_pending_org_sign_in is called with none of
// the client's locks held.
#pragma once

#include <memory>

namespace tessaline::desktop_api {

// The one retained local request review of the process.
class RetainedReview {
 public:
  virtual ~RetainedReview() = default;
  // Takes the retained review out and wakes its waiters (account change).
  virtual void clear_retained_request() = 0;
  // Drops a retained review bound to a live local AI runtime owner and
  // wakes its waiters; otherwise changes nothing (window destroyed, held
  // exit).
  virtual void shutdown_local_ai_owner() = 0;
};

// The owned local AI runtime slot.
class LocalAiRuntimeSlot {
 public:
  virtual ~LocalAiRuntimeSlot() = default;
  // Clears the selection, advances the slot generation and stops a held
  // runtime on a thread of its own.
  virtual void release_owned_slot() = 0;
  // A runtime is starting, held, or still stopping (tested in that order,
  // through a poisoned slot lock too): the exit waits while this holds.
  virtual bool runtime_busy() = 0;
};

// The personal assistant's owner.
class PersonalAssistant {
 public:
  virtual ~PersonalAssistant() = default;
  // Cancels a running analysis and clears the selection and the preview.
  virtual void reset_personal_ai_owner() = 0;
};

// The one pending organization sign-in.
class OrgSignIn {
 public:
  virtual ~OrgSignIn() = default;
  // Ends a pending sign-in with the cancelled sentence and advances the
  // attempt generation.
  virtual void cancel_pending_org_sign_in() = 0;
};

// What start-up hands the client, once, before the client is shared. The
// client is the only owner of each from then on; the subsystems' own tasks
// reach the state behind them through handles of their own.
struct SessionOwners {
  std::unique_ptr<RetainedReview> local_request_owner;
  std::unique_ptr<LocalAiRuntimeSlot> local_ai_slot;
  std::unique_ptr<PersonalAssistant> personal_owner;
  std::unique_ptr<OrgSignIn> org_sign_in;
};

}  // namespace tessaline::desktop_api

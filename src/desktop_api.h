// DesktopApiClient: the one client of the maker's hosted API and the
// managed state that also holds the sign-in flows' pending state and the
// local AI owners that the window and exit hooks reach.
//
// This is the seam the application core is built against; the hosted API
// client fills in the request state, the session cookie and the account
// generation behind the same names.
#pragma once

#include <atomic>
#include <memory>

#include "common/result.h"
#include "src/terminal/context_live.h"
#include "src/terminal/context_request_ownership.h"
#include "src/terminal/personal_owner.h"

namespace tessaline::desktop_api {

class DesktopApiClient {
 public:
  // Start-up stops with "desktop API client initialization failed" when
  // this fails.
  static Result<std::unique_ptr<DesktopApiClient>> create();

  DesktopApiClient() = default;
  DesktopApiClient(const DesktopApiClient&) = delete;
  DesktopApiClient& operator=(const DesktopApiClient&) = delete;
  virtual ~DesktopApiClient() = default;

  // Operations the window and exit hooks call. None fails or blocks for
  // long, and each may be called again with the same effect.
  virtual void cancel_pending_org_sign_in() {}
  virtual void cancel_pending_google_sign_in() {}
  virtual void shutdown_local_ai_owner() {
    terminal::context_request_ownership::shutdown_local_ai_owner(*local_request_owner);
  }
  virtual void release_owned_slot() { terminal::context_live::release_owned_slot(*local_ai_slot); }
  virtual void reset_personal_ai_owner() {
    terminal::personal_owner::reset_personal_ai_owner(personal_owner);
  }

  // The one retained local request review and the owned local AI runtime
  // slot, shared with the tasks that work on them.
  std::shared_ptr<terminal::context_request_ownership::LocalRequestOwner> local_request_owner =
      std::make_shared<terminal::context_request_ownership::LocalRequestOwner>();
  std::shared_ptr<terminal::context_live::LocalAiSlot> local_ai_slot =
      std::make_shared<terminal::context_live::LocalAiSlot>();
  terminal::personal_owner::PersonalAiOwner personal_owner;

  // Asks a running service-connection sign-in to stop; both shutdown paths
  // set it, a new service-connection operation clears it.
  std::atomic<bool> service_sign_in_cancel_requested{false};
  // Set by the first exit request that has to wait for the local AI
  // runtime; never cleared, so the wait starts at most once per process.
  std::atomic<bool> exit_wait_started{false};
};

}  // namespace tessaline::desktop_api

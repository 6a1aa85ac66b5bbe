// DesktopApiClient: the one client of the maker's hosted API and the
// managed state that also holds the sign-in flows' pending state and the
// local AI owners that the window and exit hooks reach.
//
// This is the seam the application core is built against; the hosted API
// client fills in the request state, the session cookie and the account
// generation behind the same names.
#pragma once

#include "common/result.h"

namespace tessaline::desktop_api {

class DesktopApiClient {
 public:
  // Start-up stops with "desktop API client initialization failed" when
  // this fails.
  static Result<DesktopApiClient*> create();

  DesktopApiClient() = default;
  DesktopApiClient(const DesktopApiClient&) = delete;
  DesktopApiClient& operator=(const DesktopApiClient&) = delete;
  virtual ~DesktopApiClient() = default;

  // Operations the window and exit hooks call. None fails or blocks for
  // long, and each may be called again with the same effect.
  virtual void cancel_pending_org_sign_in() {}
  virtual void cancel_pending_google_sign_in() {}
  virtual void shutdown_local_ai_owner() {}
  virtual void release_owned_slot() {}
  virtual void reset_personal_ai_owner() {}
};

}  // namespace tessaline::desktop_api

// Organization sign-in: the body of "desktop_organization_sign_in" with its
// four actions, the start flow of a build that has native organization
// sign-in (status request, transaction, "start" request, authorization URL
// check, the platform's native step, the wait for the outcome), and the
// native step's redirect handler, which checks the redirect to
// "varexworks://auth/callback" against the pending transaction, exchanges
// the code with the hosted API ("complete") and applies the session.
//
// This build answers "start" as the Windows build does unless the client's
// sign-in platform switches the capability on.
//
// Thread-safety: the calls block (network, opener, waiting) and run on the
// blocking pool; any number may run at once. They hold no lock while they
// wait.
#pragma once

#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/desktop_oidc/sign_in_args.h"

namespace tessaline::desktop_api {
class DesktopApiClient;
}

namespace tessaline::desktop_oidc {

struct OrgSignInSlot;

// `slot` is the application's one pending organization sign-in, the one
// the client cancels on an account change and at shutdown.
Result<Json> organization_sign_in(desktop_api::DesktopApiClient& client, OrgSignInSlot& slot,
                                  const Action& action);

// The redirect the platform received for the pending transaction. A
// redirect whose state is not the pending one's is refused and leaves the
// transaction pending; every other outcome finishes the transaction.
Result<void> handle_org_sign_in_callback(desktop_api::DesktopApiClient& client, OrgSignInSlot& slot,
                                         std::string_view callback_url);

}  // namespace tessaline::desktop_oidc

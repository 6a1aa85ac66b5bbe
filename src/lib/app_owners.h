// The owners of other subsystems' state that live as long as the
// application: the retained local request review, the owned local AI
// runtime slot, the diagnosis flight and the long actions' guards, the
// personal assistant's owner and the pending organization sign-in.
//
// Start-up builds one set per application. The desktop API client gets the
// part it resets and stops (src/desktop_api/session_owners.h) and is from
// then on the one owner of those handles; dispatch gets the shared handles
// by which the commands reach the same owners. Each owner guards its own
// state.
#pragma once

#include <memory>

#include "src/desktop_api.h"
#include "src/desktop_oidc/transaction.h"
#include "src/terminal/context_actions/context_ipc.h"

namespace tessaline::lib {

struct AppOwners {
  terminal::context_ipc::ContextOwners context;
  std::shared_ptr<desktop_oidc::OrgSignInSlot> org_sign_in;
};

// A fresh set: the client's handles are installed in `client` (before it
// is shared), the commands' shared handles come back.
AppOwners hand_session_owners(desktop_api::DesktopApiClient& client);

}  // namespace tessaline::lib

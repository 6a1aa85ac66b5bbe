#include "src/lib/app_owners.h"

#include <utility>

namespace tessaline::lib {

AppOwners hand_session_owners(desktop_api::DesktopApiClient& client) {
  AppOwners owners{
      .context = {.diagnosis = terminal::diagnosis_owners::new_diagnosis_owners(),
                  .personal = std::make_shared<terminal::personal_owner::PersonalOwner>()},
      .org_sign_in = std::make_shared<desktop_oidc::OrgSignInSlot>()};
  desktop_api::SessionOwners handed;
  handed.local_request_owner =
      std::make_unique<terminal::context_request_ownership::ClientRetainedReview>(
          owners.context.diagnosis.local_request_owner);
  handed.local_ai_slot = std::make_unique<terminal::context_local_setup::ClientLocalAiSlot>(
      owners.context.diagnosis.local_ai_slot);
  handed.personal_owner =
      std::make_unique<terminal::personal_owner::ClientPersonalOwner>(owners.context.personal);
  handed.org_sign_in = std::make_unique<desktop_oidc::ClientOrgSignIn>(owners.org_sign_in);
  client.install_session_owners(std::move(handed));
  return owners;
}

}  // namespace tessaline::lib

// The grant request of a runbook execution, prepared again: the grant
// preparation runs anew over fresh hosted data and the original request
// the device signed (the proof the hosted API kept) must be exactly what it
// yields, issue time apart, under this device's signature. The broker
// rests every later check of the grant on the result.
//
// Blocking: the preparation waits on the hosted API; callers run it on the
// blocking pool. No state of its own.
#pragma once

#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/governed/proofs/grant_request_signing.h"
#include "src/governed/review/grant_prepare.h"

namespace tessaline::terminal_runbook_broker {

struct GrantReconfirmation {
  std::string_view origin;
  const policy::Scope& scope;
  std::string_view actor_id;  // the signed-in user
  std::string_view device_id;
  const terminal_runbook::GrantSelection& selection;
  std::string_view device_public_key;  // 43 characters of base64url
  std::string_view request_id;         // the grant's request id
  const Json& original_proof;          // {request, signature} as the device signed it
};

// prepare_runbook_grant, then verify_runbook_grant_request of the proof
// against what it prepared (the proof issued between the prepared command's
// signature and now); either sentence unchanged.
[[nodiscard]] Result<terminal_runbook_authorization::VerifiedGrantRequest> reconfirm_grant_request(
    const terminal_runbook_authorization::GrantPrepareServices& services,
    const GrantReconfirmation& input);

}  // namespace tessaline::terminal_runbook_broker

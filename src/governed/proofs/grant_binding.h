// The two checks that bind a runbook grant to the request the device
// signed for it: the expectation that grant verification checks the grant
// against, and the final member-by-member comparison of a verified grant
// with the request, held-back terms included. Both read a request that was
// prepared again and matched to the original signed one.
//
// Pure functions; safe from any thread.
#pragma once

#include "common/result.h"
#include "src/governed/proofs/grant_request_signing.h"
#include "terminal-policy/src/runbook_grant.h"

namespace tessaline::terminal_runbook_broker {

using terminal_runbook_authorization::VerifiedGrantRequest;

// How long after the request a grant may have been issued, in seconds.
inline constexpr std::uint64_t kGrantIssueWindowSeconds = 120;

// The expectation for verify_runbook_grant: the scope and the request's
// identities, digests, step source, session, target and policy terms, for
// revision 1 and without a batch. The family's refresh sentence when the
// request belongs to another tenant or workspace than `scope`.
Result<policy::RunbookGrantRequest> expected_runbook_grant_binding(
    const VerifiedGrantRequest& request, const policy::Scope& scope);

// True when the verified grant answers exactly this request: the scope,
// device, request, proposal, review, authority, step source, source state
// and conditions, every held-back term (a grant approval must be among the
// request's current votes with the same digest), an issue time no earlier
// than the request's and at most kGrantIssueWindowSeconds later, and the
// device key that verification was given.
bool same_grant_binding(const VerifiedGrantRequest& request,
                        const policy::VerifiedRunbookGrant& grant);

}  // namespace tessaline::terminal_runbook_broker

// `build_consent_outcome`: the one way a consent step condenses its result
// into a `ConsentOutcome`, shared by the native consent action (its
// "cancelled" and "uncertain" outcomes) and the verification of the hosted
// API's consent reply (the verified state words).
//
// Pure function; safe from any thread.
#pragma once

#include <string>

#include "src/terminal/diagnosis/consent_records.h"
#include "src/terminal/diagnosis/context_request_ownership.h"

namespace tessaline::context_consent {

// The ticket's review and generation, the state word, and the consent id
// and expiry of the proof's intent when they have their kinds (a text, an
// unsigned integer); null without a proof. Both authority flags are false:
// no consent step establishes egress or upstream verification.
ConsentOutcome build_consent_outcome(
    const terminal::context_request_ownership::ReviewTicket& ticket, std::string state,
    const ConsentProof* proof);

}  // namespace tessaline::context_consent

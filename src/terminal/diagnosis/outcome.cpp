/*
 * Copies the ticket's identity and a state word into an outcome, then adds what the proof's intent
 * can supply.
 */
#include "src/terminal/diagnosis/outcome.h"

#include <utility>

#include "common/json_equality.h"

namespace tessaline::context_consent {

ConsentOutcome build_consent_outcome(
    const terminal::context_request_ownership::ReviewTicket& ticket, std::string state,
    const ConsentProof* proof) {
  ConsentOutcome outcome;
  outcome.review_id = ticket.review_id;
  outcome.generation = ticket.generation;
  outcome.state = std::move(state);
  if (proof != nullptr && proof->intent.is_object()) {
    const auto consent_id = proof->intent.find("consent_id");
    if (consent_id != proof->intent.end() && consent_id->is_string()) {
      outcome.consent_id = consent_id->get<std::string>();
    }
    const auto expires_at = proof->intent.find("expires_at");
    // An expiry of another kind is skipped without an error, so an outcome may hold an id and no
    // expiry; get would throw on a text.
    if (expires_at != proof->intent.end() && is_unsigned_integer(*expires_at)) {
      outcome.expires_at = expires_at->get<std::uint64_t>();
    }
  }
  return outcome;
}

}  // namespace tessaline::context_consent

// The authorization of one reviewed runbook step command: before the device
// asks the hosted API for a grant it proves that everything the grant would
// rest on is exactly what was reviewed. The review entry is the selected
// one, still "prepared" and granting nothing; the stored request carries
// this device's signature over its exact signing text; the review record
// belongs to that request; rebuilding the request from the current
// documents gives it back member for member; the command still keeps the
// printf-literal profile, its target and limits; and the approval view's
// quorum holds. Only then is the grant request assembled, held-back terms
// included.
//
// Every refusal is the refresh sentence (kRefreshRunbookAuthority) and
// never says which member failed; the sentences of the checks it calls pass
// through unchanged.
//
// Pure functions: no file, no network, no state; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "src/governed/review/compensation_review.h"
#include "src/governed/runbook/dependency_review.h"
#include "src/governed/runbook/records.h"
#include "src/governed/runbook/selection.h"
#include "src/records/workspace_scope.h"

namespace tessaline::terminal_runbook_authorization {

// The value checks of the grant path, each refusing with the refresh
// sentence: an array of at most 64 items, a string, an object with exactly
// these members, a condition, an integer from 1 (or 0) to 2^53 - 1.
Result<std::span<const Json>> require_bounded_array(const Json& value);
Result<std::string_view> runbook_entry_refresh_error(const Json& value);
Result<void> require_exact_keys(const Json& value, std::initializer_list<std::string_view> names);
Result<void> runbook_authority_refresh_error(bool condition);
Result<std::uint64_t> require_positive_safe_integer(const Json& value);
Result<std::uint64_t> require_safe_integer(const Json& value);
// Whether a string check passed with 64 characters of 0-9 and a-f; a
// refusal is false.
bool is_digest_text_result(const Result<std::string_view>& text);

// What the authorization reads; every document as the hosted API sent it,
// borrowed for the call.
struct RunbookAuthorizationInput {
  const policy::Scope& scope;
  std::string_view requester_id;  // the signed-in user
  std::string_view device_id;
  const terminal_runbook::GrantSelection& selection;
  const Json& entry;                   // the command document's "entry"
  std::string_view device_public_key;  // 43 characters of base64url
  const Json& revision_entry;          // the revision document's "entry"
  const Json& preparation;             // the step's (or compensation's) "preparation"
  const Json& conditions;
  const Json& session_target;
  const Json& policies;
  const Json& approval_view;
  std::string_view executable_digest;  // what the printf inspection reported
  std::string_view request_id;         // a fresh canonical UUID
  std::uint64_t issued_at = 0;         // now, in whole seconds
  const terminal_runbook_dependencies::DependencyReview* dependency_review = nullptr;
  const terminal_runbook_compensations::CompensationReview* compensation_review = nullptr;
  RandomSource& random = system_random();  // the rebuilt request's own id, replaced
};

// The grant request of the reviewed command, its held-back terms filled,
// or the first refusal.
Result<terminal_runbook::GrantRequest> authorize_runbook_command(
    const RunbookAuthorizationInput& input);

}  // namespace tessaline::terminal_runbook_authorization

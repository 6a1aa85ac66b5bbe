// The reviewed targets of a batch as the hosted API peer serves them for
// the preparation and execution tests: target `i`'s review, made from the
// governed fixture's review with a proposal, session, binding and asset of
// its own under the one accepted revision, and its session's current
// accepted target.
#pragma once

#include <cstdio>
#include <string>

#include "src/review/records.h"
#include "terminal-policy/src/records/scope.h"
#include "tests/peers/hosted_api/hosted_api.h"
#include "tests/support/printf_review.h"

namespace tessaline::terminal_batch_broker::reviewed_batch {

// A canonical UUID naming the n-th thing of one kind.
inline std::string numbered(int kind, int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", kind, n);
  return text;
}

inline review::Entry batch_target_review(review::Entry reviewed, int i) {
  review::Proposal& proposal = reviewed.record.proposal;
  proposal.proposal_id = numbered(0x100, i);
  proposal.session_id = numbered(0x200, i);
  reviewed.record.target.binding_id = numbered(0x300, i);
  reviewed.record.target.asset_id = "asset-" + std::to_string(i);
  proposal.target_revision_id = reviewed.record.target.binding_id;
  proposal.targets = {reviewed.record.target.asset_id};
  test_support::reseal_review(reviewed);
  return reviewed;
}

// The current accepted target of the reviewed entry's session, bound to the
// signed-in "user-1" and `device_id`.
inline nlohmann::json batch_session_target(const review::Entry& reviewed,
                                           const std::string& device_id,
                                           const policy::Scope& scope) {
  const review::ReviewTarget& target = reviewed.record.target;
  return {{"status", "current"},
          {"binding",
           {{"owner_id", "user-1"},
            {"tenant_id", scope.tenant_id},
            {"workspace_id", scope.workspace_id},
            {"device_id", device_id},
            {"session_id", reviewed.record.proposal.session_id},
            {"binding_id", target.binding_id},
            {"accepted_revision_id", target.accepted_revision_id},
            {"asset_id", target.asset_id},
            {"endpoint", target.endpoint},
            {"generation", 1}}},
          {"target",
           {{"scope", {{"tenant_id", scope.tenant_id}, {"workspace_id", scope.workspace_id}}},
            {"revision_id", target.binding_id},
            {"asset_id", target.asset_id},
            {"endpoint", target.endpoint},
            {"accepted", true},
            {"classification", "development"}}}};
}

// The workspace's accepted source holding the assets of targets 0 to
// count - 1 under the accepted revision of `reviewed`.
inline nlohmann::json batch_accepted_source(const review::Entry& reviewed, int count,
                                            const policy::Scope& scope) {
  nlohmann::json facts = nlohmann::json::array();
  for (int i = 0; i < count; ++i)
    facts.push_back({{"tenant_id", scope.tenant_id},
                     {"workspace_id", scope.workspace_id},
                     {"asset_id", "asset-" + std::to_string(i)}});
  return {{"revision",
           {{"tenant_id", scope.tenant_id},
            {"workspace_id", scope.workspace_id},
            {"revision_id", reviewed.record.target.accepted_revision_id},
            {"facts", facts}}}};
}

}  // namespace tessaline::terminal_batch_broker::reviewed_batch

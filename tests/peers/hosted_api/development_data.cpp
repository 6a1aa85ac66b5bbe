// The development program's records of a registered session, consistent
// with the account that registered it, so that the desktop tried by hand
// (or walked command by command) meets the service's answers instead of a
// 404 for a record nobody set:
//   - the session's local target, "unbound" until the local AI setup
//     claims it;
//   - three reviewed printf commands of the session (kDevelopmentProposalIds,
//     revision 1 each) against the served policy, and the session's hosted
//     target, the reviews' accepted target;
//   - the runbook fixture's reviewed revision (kDevelopmentRunbookPath)
//     imported by the account into the session's workspace, with the
//     procedure conditions and the preparation of step "step-1"'s first
//     command.
// A target a test or an earlier registration set stays as it is; the
// reviews and the runbook always name the latest registered session.
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <optional>
#include <string>

#include "src/records/record_reader.h"
#include "src/review/records.h"
#include "tests/peers/hosted_api/hosted_api.h"
#include "tests/support/policy_service.h"
#include "tests/support/printf_review.h"
#include "tests/support/runbook_grant_documents.h"

namespace tessaline::test_support::hosted_api {
namespace {

using nlohmann::json;

// Every member the device reads of a session's target, as the service
// answers it (the AI policy check refuses a binding that lacks one).
json hosted_target(const json& session, const review::ReviewTarget& target,
                   std::uint64_t created_at) {
  const json scope = {{"tenant_id", session["tenant_id"]},
                      {"workspace_id", session["workspace_id"]}};
  return {{"status", "current"},
          {"binding",
           {{"schema_version", 1},
            {"owner_id", session["owner_id"]},
            {"tenant_id", session["tenant_id"]},
            {"workspace_id", session["workspace_id"]},
            {"device_id", session["device_id"]},
            {"session_id", session["session_id"]},
            {"binding_id", target.binding_id},
            {"accepted_revision_id", target.accepted_revision_id},
            {"generation", 1},
            {"asset_id", target.asset_id},
            {"endpoint", target.endpoint},
            {"created_at", created_at}}},
          {"target",
           {{"scope", scope},
            {"revision_id", target.binding_id},
            {"asset_id", target.asset_id},
            {"endpoint", target.endpoint},
            {"accepted", true},
            {"classification", "development"}}}};
}

}  // namespace

void Peer::seed_development_session(const json& session) {
  std::uint64_t policy_revision;
  {
    std::lock_guard<std::mutex> hold(state_mutex_);
    policy_revision = policy_.revision;
  }
  const std::string session_id = session["session_id"].get<std::string>();
  std::map<std::string, json> reviews;  // by "proposal/revision"
  review::ReviewTarget target;
  for (const std::string_view proposal_id : kDevelopmentProposalIds) {
    review::Entry reviewed = printf_review_entry();
    review::Proposal& proposal = reviewed.record.proposal;
    reviewed.record.tenant_id = proposal.tenant_id = session["tenant_id"].get<std::string>();
    reviewed.record.workspace_id = proposal.workspace_id =
        session["workspace_id"].get<std::string>();
    proposal.proposal_id = std::string(proposal_id);
    proposal.requester_id = session["owner_id"].get<std::string>();
    proposal.device_id = session["device_id"].get<std::string>();
    proposal.session_id = session_id;
    reviewed.record.policy = {PolicyService::publication_id(policy_revision), policy_revision,
                              PolicyService::candidate_digest()};
    proposal.policy_digest = reviewed.record.policy.digest;
    reseal_review(reviewed);
    target = reviewed.record.target;
    reviews[proposal.proposal_id + "/" + std::to_string(proposal.revision)] =
        json::parse(records::write_json(reviewed).dump());
  }

  const policy::Scope scope{session["tenant_id"].get<std::string>(),
                            session["workspace_id"].get<std::string>()};
  const std::string revision_path(kDevelopmentRunbookPath);
  // The runbook fixture is read from the source tree; without it the
  // program serves no runbook rather than failing the registration.
  std::optional<json> revision;
  try {
    revision = json::parse(
        Json{{"entry", rescoped_revision(scope, session["owner_id"].get<std::string>(), "step-1")}}
            .dump());
  } catch (const std::exception&) {
    std::fputs("hosted_api: the runbook fixture is unreadable; no runbook is served\n", stderr);
  }

  const std::string local_key = session_id + "/" + session["device_id"].get<std::string>();
  std::lock_guard<std::mutex> hold(state_mutex_);
  local_targets_.try_emplace(local_key, json{{"status", "unbound"}});
  session_targets_.try_emplace(
      session_id, hosted_target(session, target, static_cast<std::uint64_t>(std::time(nullptr))));
  for (auto& [key, entry] : reviews) command_reviews_[key] = std::move(entry);
  if (!revision) return;
  runbook_documents_[revision_path] = std::move(*revision);
  runbook_documents_[revision_path + "/conditions"] = {{"snapshot", json::object()},
                                                       {"digest", std::string(64, '6')}};
  runbook_documents_[revision_path + "/steps/step-1/commands/0/preparation"] = {
      {"preparation", {{"source_state_digest", std::string(64, '5')}}}};
}

}  // namespace tessaline::test_support::hosted_api

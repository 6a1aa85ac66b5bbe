// The shape checks of a saved runbook execution before anything is asked:
// the operation, device and grant ids canonical UUIDs, in that order, then
// the reviewed command's own selection check; and the binding of a
// synchronised policy to the grant it must authorise.
#include "src/governed/runbook_broker/execute.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/governed/runbook/projections.h"
#include "tests/support/result_message.h"
#include "tests/support/runbook_dispatch_fixture.h"

namespace tessaline::terminal_runbook_broker {
namespace {
namespace execute_test {

using test_support::message;

const std::string kSaved(terminal_runbook::kSavedRunbookAuthorization);
const std::string kRefresh(terminal_runbook::kRefreshRunbookAuthority);

Selection saved_selection() {
  const test_support::RunbookGrantFixture fixture;
  const policy::runbook::Grant& g = fixture.verified.grant;
  // Ids with letters, so that the upper-case form differs.
  return {test_support::kRunbookOperationId,
          "2d9a1e3c-4f5b-4c7d-8e8f-9a0b1c2d3e4f",
          "9d4e3c2b-1a0f-4e9d-8c7b-6a5f4e3d2c1b",
          {g.source, g.proposal_id, g.review_digest, g.authority_digest}};
}

TEST(CanonicalTextChecks, SavedRunbookExecution) {
  const Selection valid = saved_selection();
  EXPECT_EQ(message(check_runbook_execution_selection(valid)), "ok");
  // Every other text form of a UUID, in each of the three ids.
  const auto forms = [](const std::string& id) {
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string bare = id;
    std::erase(bare, '-');
    return std::vector<std::string>{upper, bare, "{" + id + "}", "urn:uuid:" + id, id + " ", ""};
  };
  for (std::string Selection::*member :
       {&Selection::operation_id, &Selection::device_id, &Selection::grant_id}) {
    for (const std::string& form : forms(valid.*member)) {
      Selection changed = valid;
      changed.*member = form;
      EXPECT_EQ(message(check_runbook_execution_selection(changed)), kSaved) << form;
    }
  }
  // The ids come first: a bad id beside a bad command is the saved refusal.
  Selection both = valid;
  both.grant_id = forms(valid.grant_id)[0];
  both.command.authority_digest = "not a digest";
  EXPECT_EQ(message(check_runbook_execution_selection(both)), kSaved);
  // Then the command's own check answers with its sentence.
  const std::vector<std::function<void(terminal_runbook::GrantSelection&)>> commands = {
      [](auto& c) { c.authority_digest = std::string(63, 'a'); },
      [](auto& c) { c.review_digest = std::string(64, 'A'); },
      [](auto& c) { c.proposal_id = "0F8FAD5B-D9CB-469F-A165-70867728950E"; },
  };
  for (const auto& change : commands) {
    Selection changed = valid;
    change(changed.command);
    EXPECT_NE(message(check_runbook_execution_selection(changed)), "ok");
    EXPECT_NE(message(check_runbook_execution_selection(changed)), kSaved);
  }
}

TEST(RunbookExecute, ThePolicyMustBeTheGrantsOwnUnderTheProvisionedRoots) {
  const test_support::RunbookGrantFixture fixture;
  const policy::runbook::Grant& grant = fixture.verified.grant;
  const policy::TrustedKeys roots{{"root-1", std::string(64, 'a')}};
  terminal_distribution::SyncedPolicy synced;
  synced.roots = roots;
  synced.outcome.usable_policy = true;
  policy::Bundle bundle;
  bundle.scope = {grant.tenant_id, grant.workspace_id};
  bundle.revision = grant.policy_generation;
  bundle.publication_id = grant.policy_revision_id;
  bundle.candidate_digest = grant.policy_digest;
  synced.outcome.bundle = bundle;
  EXPECT_EQ(message(check_runbook_policy_binding(synced, grant, roots)), "ok");
  const std::vector<
      std::pair<const char*, std::function<void(terminal_distribution::SyncedPolicy&)>>>
      refused = {
          {"no bundle", [](auto& s) { s.outcome.bundle.reset(); }},
          {"not fresh", [](auto& s) { s.outcome.usable_policy = false; }},
          {"other roots",
           [](auto& s) {
             s.roots = {{"root-1", std::string(64, 'b')}};
           }},
          {"one root more", [](auto& s) { s.roots.emplace("root-2", std::string(64, 'c')); }},
          {"other workspace", [](auto& s) { s.outcome.bundle->scope.workspace_id = "other"; }},
          {"other generation", [](auto& s) { ++s.outcome.bundle->revision; }},
          {"other revision", [](auto& s) { s.outcome.bundle->publication_id += "x"; }},
          {"other digest",
           [](auto& s) { s.outcome.bundle->candidate_digest = std::string(64, '0'); }},
      };
  for (const auto& [name, change] : refused) {
    terminal_distribution::SyncedPolicy changed = synced;
    change(changed);
    EXPECT_EQ(message(check_runbook_policy_binding(changed, grant, roots)), kSaved) << name;
  }
}

}  // namespace execute_test
}  // namespace
}  // namespace tessaline::terminal_runbook_broker

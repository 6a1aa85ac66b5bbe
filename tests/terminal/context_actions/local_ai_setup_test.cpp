// The local AI setup against the hosted API peer and a real shell: who may
// set it up, the registry update and local-target claim posted only where
// missing, the read form that never posts, and the build without local AI
// validation, which stops right after the binding check.
#include "src/terminal/context_actions/local_ai_setup.h"

#include <gtest/gtest.h>

#include "src/terminal_provider/records/local_validation.h"
#include "tests/terminal/context_actions/context_arms_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace local_ai_setup_test {

namespace setup = local_ai_setup;

class LocalAiSetup : public ContextArmsTest {
 public:
  Result<Json> run(bool prepare, bool validation = true) {
    return setup::run_local_ai_setup(arms(validation), reference_record(), attachment_, prepare);
  }
  void unbound_target() { peer.set_local_target(kSession, kDevice, {{"status", "unbound"}}); }
};

TEST_F(LocalAiSetup, ShippedBuildStopsAfterAValidBindingAndSendsNothingElse) {
  unbound_target();
  for (const bool prepare : {true, false}) {
    peer.clear_requests();
    EXPECT_EQ(outcome(run(prepare, false)), terminal_provider::kLocalAiValidationNotConfigured);
    EXPECT_EQ(requests_to("/providers"), 0u);
    EXPECT_EQ(requests_to("/local-target"), 0u);
    EXPECT_EQ(requests_to("/local-target/" + std::string(kDevice)), 0u);
  }
  // An unregistered session answers the binding check's own sentence.
  change_records([](Json&, Json&, Json& listed) { listed = Json::array(); });
  const std::string binding_sentence =
      ::tessaline::test_support::message(binding::check_session_device_binding(
          client(), kApp, services.load_identity, reference_record(), false));
  ASSERT_NE(binding_sentence, "ok");
  EXPECT_EQ(outcome(run(true, false)), binding_sentence);
}

TEST_F(LocalAiSetup, PrepareCreatesWhatIsMissingOnceThenOnlyReads) {
  unbound_target();
  auto first = run(true);
  ASSERT_TRUE(first) << outcome(first);
  EXPECT_EQ((*first)["local_binding"]["status"], "current");
  EXPECT_EQ((*first)["local_binding"]["binding"]["device_id"], kDevice);
  EXPECT_EQ((*first)["profile"]["profile"]["provider_id"], "tessaline-local-ollama");
  EXPECT_EQ((*first)["profile"]["capability"], "stream");
  EXPECT_EQ((*first)["runtime_ready"], false);
  EXPECT_EQ((*first)["policy_state"], "not_checked");
  EXPECT_EQ((*first)["request_authorized"], false);
  EXPECT_EQ(posts_to("/providers"), 1u);
  EXPECT_EQ(posts_to("/local-target"), 1u);

  auto again = run(true);
  ASSERT_TRUE(again) << outcome(again);
  EXPECT_EQ((*again)["local_binding"], (*first)["local_binding"]);
  EXPECT_EQ(posts_to("/providers"), 1u);
  EXPECT_EQ(posts_to("/local-target"), 1u);

  auto read = run(false);
  ASSERT_TRUE(read) << outcome(read);
  EXPECT_EQ((*read)["local_binding"], (*first)["local_binding"]);
}

TEST_F(LocalAiSetup, RefusalsTable) {
  struct Row {
    const char* name;
    std::function<void(LocalAiSetup&)> arrange;
    bool prepare;
    std::string answer;
  };
  const Row rows[] = {
      {"the read form leaves an unbound target unclaimed",
       [](LocalAiSetup& t) { t.unbound_target(); }, false,
       "Current original request policy could not be verified."},
      {"a requester is not the owner",
       [](LocalAiSetup& t) {
         t.unbound_target();
         t.change_records([](Json& record, Json&, Json&) { record["role"] = "requester"; });
       },
       true, std::string(setup::kOwnerOnly)},
      {"a dedicated profile that differs is never edited",
       [](LocalAiSetup& t) {
         t.unbound_target();
         auto changed = terminal_provider::build_fixed_local_profile();
         changed.label = "Someone else's runtime";
         t.peer.set_provider_registry(nlohmann::json::parse(
             records::write_json(terminal_provider::Registry{{changed}, 3}).dump()));
       },
       true,
       "The dedicated local profile differs from the reviewed configuration. Ask the workspace "
       "owner to review it."},
      {"another terminal view is not the running shell's",
       [](LocalAiSetup& t) {
         t.unbound_target();
         t.attachment_ = "00000000-0000-4000-8000-000000000000";
       },
       true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_records();
    const std::string attachment = attachment_;
    peer.clear_requests();
    row.arrange(*this);
    const std::string answer = outcome(run(row.prepare));
    if (row.answer.empty()) {
      EXPECT_EQ(answer.rfind("ok", 0), std::string::npos) << answer;
    } else {
      EXPECT_EQ(answer, row.answer);
    }
    EXPECT_EQ(posts_to("/local-target"), 0u);
    attachment_ = attachment;
  }
}

}  // namespace local_ai_setup_test
}  // namespace
}  // namespace tessaline::terminal::testing

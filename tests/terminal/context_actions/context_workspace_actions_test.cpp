// The workspace actions against the hosted API peer: the import dialog
// behind the one context file chooser, the destination chosen against the
// registry as it is now, and the offline authority that reads but never
// chooses a destination.
#include "src/terminal/context_actions/context_workspace_actions.h"

#include <gtest/gtest.h>

#include "src/terminal/context/context.h"
#include "tests/terminal/context_actions/context_arms_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace context_workspace_actions_test {

namespace action = ipc::context_action;
namespace workspace = context_workspace_actions;

class WorkspaceActions : public ContextArmsTest {
 protected:
  void SetUp() override {
    ContextArmsTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the steps below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    create_recording_key();
    serve_local_registry();
  }
};

TEST_F(WorkspaceActions, ImportHoldsTheOneChooserAndVerifiesTheBindingAgain) {
  {
    // The claim lasts until the end of this block. Once it is released, the next import can open
    // its dialog.
    auto held = context::claim_context_file_chooser();
    ASSERT_TRUE(held);
    EXPECT_EQ(outcome(workspace_action(action::ImportDocument{records::DocumentKind::file})),
              "A context file chooser is already open.");
    // The busy refusal comes before a dialog is shown, so the count of one after the next import
    // belongs to that import alone.
    EXPECT_TRUE(dialogs_.shown().empty());
  }
  dialogs_.answer_location(std::nullopt);
  EXPECT_EQ(outcome(workspace_action(action::ImportDocument{records::DocumentKind::file})),
            R"(ok: {"status":"cancelled"})");
  EXPECT_EQ(dialogs_.shown().size(), 1u);

  const std::string document = pin_document();
  ASSERT_FALSE(document.empty());
  auto listed = workspace_action(action::Documents{});
  ASSERT_TRUE(listed) << outcome(listed);
  EXPECT_NE(listed->dump().find(document), std::string::npos) << listed->dump();

  // An account change while the dialog is open refuses the answer.
  dialogs_.answer_location(std::nullopt);
  // The hook may be copied, so the flag sits behind a shared pointer and the change happens once.
  // It is set before the records change, and the first request whose path ends in /sessions
  // triggers it.
  peer.set_request_hook([this, done = std::make_shared<bool>(false)](const auto& request) {
    if (!*done && request.path.ends_with("/sessions")) {
      *done = true;
      change_records([](Json&, Json&, Json& registered) { registered = Json::array(); });
    }
  });
  const std::string refused =
      outcome(workspace_action(action::ImportDocument{records::DocumentKind::file}));
  // The dialog was again answered with no location, which would normally give an "ok" outcome with
  // status cancelled. An outcome without that prefix therefore shows that the binding check took
  // precedence over the cancellation.
  EXPECT_EQ(refused.rfind("ok", 0), std::string::npos) << refused;
}

TEST_F(WorkspaceActions, DestinationIsChosenOnlineAtTheRegistryGenerationShown) {
  const std::string context_id = compile_document(pin_document());
  ASSERT_FALSE(context_id.empty());
  struct Row {
    const char* name;
    ipc::PreparationRequest request;
    std::string answer;
  };
  const Row rows[] = {
      {"one generation behind", local_destination_of(context_id, 6),
       std::string(workspace::kRegistryOrAccountChanged)},
      {"a model the registry does not hold",
       ipc::PreparationRequest{context_id, "tessaline-local-ollama", "llama3:8b", "json", 7}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string answer = outcome(workspace_action(action::PrepareInference{row.request}));
    // A row with no answer text asks only that the outcome does not begin with "ok"; any other row
    // must match the whole message.
    if (row.answer.empty())
      EXPECT_EQ(answer.rfind("ok", 0), std::string::npos) << answer;
    else
      EXPECT_EQ(answer, row.answer);
  }
  // The same context is used after both refusals, so this also shows that a refused destination
  // does not spoil it for a valid one.
  auto prepared = workspace_action(action::PrepareInference{local_destination_of(context_id)});
  ASSERT_TRUE(prepared) << outcome(prepared);
  EXPECT_EQ((*prepared)["preview"]["inference"]["destination"]["registry_generation"], 7);
  EXPECT_EQ((*prepared)["local_offline"], false);
}

TEST_F(WorkspaceActions, OfflineAuthorityReadsButChoosesNoDestination) {
  const std::string context_id = compile_document(pin_document());
  ASSERT_FALSE(context_id.empty());
  // The context is compiled while the peer still answers; everything after this has to manage
  // without the API.
  peer.stop();
  auto loaded = workspace_action(action::Load{context_id});
  ASSERT_TRUE(loaded) << outcome(loaded);
  EXPECT_EQ((*loaded)["local_offline"], true);
  // This is the destination the online test prepares successfully, so the refusal comes from being
  // offline and not from the request.
  EXPECT_EQ(outcome(workspace_action(action::PrepareInference{local_destination_of(context_id)})),
            workspace::kOfflineDestination);
  // An index error instead of the offline refusal shows that citation lookup still runs without
  // the peer.
  EXPECT_EQ(outcome(workspace_action(action::ResolveCitation{context_id, 5})),
            "Context citation index invalid.");
}

}  // namespace context_workspace_actions_test
}  // namespace
}  // namespace tessaline::terminal::testing

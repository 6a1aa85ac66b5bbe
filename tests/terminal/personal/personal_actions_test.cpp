// The personal assistant's action dispatch over a real shell the signed-in
// account owns: the resolution of the caller's terminal, the actions that
// need no selection, the refusal of every other one before select, the
// claims that restart the owner, and the save's key checks.
#include "src/terminal/personal/personal_actions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/personal_actions.h"

namespace tessaline::terminal::personal_actions {
namespace {
namespace personal_actions_test {

namespace ipc = personal_ipc;
using personal_ai::Provider;
using tessaline::test_support::in_keyring_session;

// Runs assistant actions through act() and compares text() of each result with an exact JSON
// answer or refusal sentence. The caller is whatever terminal, binding and view the fixture
// currently holds, so a test that swaps those members changes who is asking. A reply alone does
// not show side effects, so the tests also compare the owner's generation and the store's write
// count. Tests of stateful actions begin with a Select, unless the refusal is what they check.
constexpr const char* kSelectFirst = "Select this terminal before using its AI assistant.";
constexpr const char* kKeyRefused =
    "Choose an exact model and an official provider or loopback local endpoint.";

class PersonalDispatch : public tessaline::test_support::PersonalActionTest {
 protected:
  // The guard from lock() is a temporary that lives until the end of this expression, so the
  // number is read under it and nothing stays locked when a test next calls act().
  std::uint64_t generation() { return (*owner().state.lock())->generation; }
};

TEST_F(PersonalDispatch, EveryStatefulActionNeedsTheSelectionFirst) {
  if (!in_keyring_session()) return;
  // The ids given to Send and Freshness belong to no preview made here, so getting the selection
  // sentence shows that the selection is checked before the id.
  const std::vector<ipc::PersonalAction> actions = {
      ipc::Save{ollama(), std::nullopt, false},
      ipc::Restore{ollama()},
      ipc::Remove{Provider::ollama},
      ipc::Discover{Provider::ollama},
      ipc::Preview{Provider::ollama, "why?"},
      ipc::Send{"3f2c9a8e-1b7d-4c6e-9a5f-0d1e2f3a4b5c"},
      ipc::Freshness{"3f2c9a8e-1b7d-4c6e-9a5f-0d1e2f3a4b5c"},
  };
  const auto before = generation();
  for (const auto& action : actions) {
    EXPECT_EQ(text(act(action)), kSelectFirst) << action.index();
  }
  // A refusal must leave no trace: the owner keeps its generation and the store sees no write,
  // even for the Save and Remove in the list.
  EXPECT_EQ(generation(), before);
  EXPECT_EQ(store().writes, 0);
}

TEST_F(PersonalDispatch, SelectStatusAndCancelAnswerAtOnce) {
  if (!in_keyring_session()) return;
  // Status needs no selection; a connection that cannot be read is null.
  EXPECT_EQ(text(act(ipc::Status{Provider::ollama})), R"({"actor":"owner-1","connection":null})");
  EXPECT_EQ(text(act(ipc::Select{})), R"({"selected":true,"actor":"owner-1"})");
  const auto selected = generation();
  EXPECT_EQ(text(act(ipc::Select{})), R"({"selected":true,"actor":"owner-1"})");
  EXPECT_EQ(generation(), selected);  // the same view again changes nothing

  // Another view of the same terminal: the old one is no longer selected,
  // and its cancel changes nothing.
  auto other = terminal::ipc::attach_session(
      *terminal_session, false,
      [](const terminal::ipc::SessionEvent&) -> Result<void> { return {}; });
  ASSERT_TRUE(other.has_value());
  // act() uses the view member unless given another, so the old id is kept here to be passed
  // explicitly once the member names the new view.
  const std::string first = view;
  view = other->id;
  EXPECT_EQ(text(act(ipc::Select{})), R"({"selected":true,"actor":"owner-1"})");
  const auto reselected = generation();
  EXPECT_GT(reselected, selected);
  EXPECT_EQ(text(act(ipc::Cancel{}, first)), "Stale terminal attachment.");
  EXPECT_EQ(text(act(ipc::Cancel{})), R"({"cancelled":true})");
  // Exactly one step proves that only the accepted cancel counted: from a generation of 5 it must
  // read 6, while a stale cancel that also advanced it would give 7.
  EXPECT_EQ(generation(), reselected + 1);
}

TEST_F(PersonalDispatch, AnotherTerminalNeitherCancelsNorUsesTheSelectedOne) {
  if (!in_keyring_session()) return;
  ASSERT_TRUE(act(ipc::Select{}).has_value());
  const auto selected = generation();
  // start_terminal() replaces these members, so the first terminal's values are kept to be
  // restored at the end.
  const auto first_session = terminal_session;
  const auto first_binding = binding;
  const std::string first_view = view;
  start_terminal("9b2d7c1e-5a4f-4e3b-8c6d-000000000002");
  ASSERT_TRUE(client().remember_local_recording_authority(binding));

  EXPECT_EQ(text(act(ipc::Cancel{})), R"({"cancelled":true})");
  EXPECT_EQ(text(act(ipc::Status{Provider::ollama})), R"({"actor":"owner-1","connection":null})");
  EXPECT_EQ(text(act(ipc::Freshness{"3f2c9a8e-1b7d-4c6e-9a5f-0d1e2f3a4b5c"})), kSelectFirst);
  // The second terminal's cancel was answered as done, yet the unchanged generation shows that the
  // first terminal's selection was not disturbed.
  EXPECT_EQ(generation(), selected);

  (void)terminal::session::close_session(host(), binding, binding.account_generation, view);
  // Restored only after the close above, which needs the second terminal's binding and view.
  terminal_session = first_session;
  binding = first_binding;
  view = first_view;
}

TEST_F(PersonalDispatch, AMalformedKeyIsRefusedWhateverForgetSays) {
  if (!in_keyring_session()) return;
  ASSERT_TRUE(act(ipc::Select{}).has_value());
  struct Case {
    std::string key;
    bool forget;
  };
  // The same short key appears with both values of forget, so the flag cannot be what decides. The
  // others cover padding without a key, surplus padding, inner spaces and a run of 8193 letters.
  const std::vector<Case> cases = {
      {"sk-1234", false},     {"sk-1234", true},     {"=", false},
      {"abcdefgh===", false}, {"abc def ghi", true}, {std::string(8193, 'a'), false},
  };
  for (const Case& c : cases) {
    // The failure message shows at most 16 characters, so the 8193-letter case does not flood the
    // log.
    EXPECT_EQ(text(act(ipc::Save{ollama(), SecretString(c.key), c.forget})), kKeyRefused)
        << c.key.substr(0, 16);
  }
  EXPECT_EQ(store().writes, 0);
}

TEST_F(PersonalDispatch, SaveRestoreAndRemoveRunOnTheirWorkers) {
  if (!in_keyring_session()) return;
  ASSERT_TRUE(act(ipc::Select{}).has_value());
  const personal_ai::Configuration openai{Provider::openai, "gpt-4.1", std::nullopt};
  // The expected connection is written once because Save and Restore return it bare, while Status
  // wraps it in an object with the actor.
  const std::string status = R"({"state":"configured","configuration":{"provider":"openai",)"
                             R"("model":"gpt-4.1","local_endpoint":null},"credential_saved":true,)"
                             R"("embedded_available":true,"message":null})";
  const auto before = generation();
  EXPECT_EQ(text(act(ipc::Save{openai, SecretString("sk-test-cccccccccccc"), false})), status);
  EXPECT_EQ(generation(), before + 1);  // the claim restarted the owner
  EXPECT_EQ(text(act(ipc::Status{Provider::openai})),
            R"({"actor":"owner-1","connection":)" + status + "}");
  personal_ai::clear_personal_connections(owner().connections);
  // With the connections cleared from memory, the answer has to come from what was saved. It
  // reports gpt-4.1 although the request names other-model, so the saved configuration wins.
  EXPECT_EQ(text(act(ipc::Restore{{Provider::openai, "other-model", std::nullopt}})), status);
  EXPECT_EQ(text(act(ipc::Remove{Provider::openai})), R"({"removed":true})");
  EXPECT_EQ(text(act(ipc::Status{Provider::openai})), R"({"actor":"owner-1","connection":null})");
}

TEST_F(PersonalDispatch, ASaveStopsTheSendOfTheSameTerminal) {
  if (!in_keyring_session()) return;
  ASSERT_TRUE(act(ipc::Select{}).has_value());
  save_ollama();
  print_output();
  auto preview = act(ipc::Preview{Provider::ollama, "why?"});
  ASSERT_TRUE(preview.has_value()) << preview.error().message;
  silence_runtime();
  auto sending = std::async(std::launch::async, [this, id = (*preview)["request_id"]] {
    return act(ipc::Send{id.get<std::string>()});
  });
  // The save must not start until the runtime holds the request. An earlier save would drop the
  // preview, and the send would be refused for that instead of being cancelled in flight.
  ASSERT_TRUE(runtime.wait_for_held());
  save_ollama();
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(text(sending.get()), "AI request cancelled. Remote processing may have started.");
  // Released only after the send has returned, so its result cannot have come from a runtime
  // reply.
  runtime.release();
}

}  // namespace personal_actions_test
}  // namespace
}  // namespace tessaline::terminal::personal_actions

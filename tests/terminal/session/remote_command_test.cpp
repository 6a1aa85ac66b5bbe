// terminal_remote_profiles through the dispatch of the headless
// application: the account and workspace checks before and after the
// approval dialog, the scripted dialog answers and the store.
#include "tests/terminal/session/terminal_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace remote_command_test {

using RemoteProfileCommand = TerminalCommandTest;

// Each call builds a new object, so a test can alter its copy freely. The ten members leave out
// transport, tailnet and peer_id, and the port is 2222 so that it stands out in the dialog text.
Json ssh_profile() {
  return {{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
          {"label", "Build box"},
          {"mode", "ssh"},
          {"aws_profile", ""},
          {"region", ""},
          {"instance_id", ""},
          {"jump_user", ""},
          {"host", "build.example.test"},
          {"user", "ops"},
          {"port", 2222}};
}

// A profile or id that is not given still goes out as an explicit JSON null member. For "remove" a
// null id counts as missing.
Json args(const char* operation, const Json& profile = nullptr, const Json& id = nullptr) {
  return {{"origin", kOrigin},
          {"scope", TerminalCommandTest::scope()},
          {"operation", operation},
          {"profile", profile},
          {"id", id}};
}

TEST_F(RemoteProfileCommand, SaveNeedsApprovalAndAnswersTheList) {
  sign_in();
  auto& dialogs = app->app().dialogs();
  // The answer has to be scripted before the call, because the dialog opens and closes inside it.
  dialogs.answer_message(true);
  const auto saved = call("terminal_remote_profiles", args("save", ssh_profile()));
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  ASSERT_EQ(saved.value.size(), 1u);
  EXPECT_EQ(saved.value[0]["transport"], "encrypted");
  // The ten members sent, plus transport, tailnet and peer_id, which the profile fills with
  // defaults: 10 + 3 = 13.
  EXPECT_EQ(saved.value[0].size(), 13u);
  const auto shown = dialogs.messages_shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Approve remote connection");
  EXPECT_EQ(shown[0].text,
            "Save Build box?\n\nSSH ops@build.example.test:2222 · SSH / AWS TLS encryption\n\n"
            "The Connect button will start an interactive remote shell using this route. IAM and "
            "remote SSH credentials still control access. SSH requires trusted host keys; agent "
            "forwarding is disabled. No commands will be sent automatically.");
  EXPECT_EQ(call("terminal_remote_profiles", args("list")).value, saved.value);

  // Cancel and an unavailable dialog write nothing.
  Json second = ssh_profile();
  // A fresh id matters here: saving under the first id would replace that entry, and the count of
  // 1 below could not show a wrongful write.
  second["id"] = "1f8fad5b-d9cb-469f-a165-70867728950e";
  dialogs.answer_message(false);
  EXPECT_EQ(call("terminal_remote_profiles", args("save", second)).value,
            "Connection setup cancelled.");
  dialogs.answer_message_unavailable();
  EXPECT_EQ(call("terminal_remote_profiles", args("save", second)).value,
            "Connection review unavailable.");
  EXPECT_EQ(call("terminal_remote_profiles", args("list")).value.size(), 1u);

  // Remove shows no dialog.
  EXPECT_EQ(call("terminal_remote_profiles", args("remove")).value, "Connection ID missing.");
  // A removal answers with the list that is left, which is empty here because the only stored
  // entry goes.
  const auto removed =
      call("terminal_remote_profiles", args("remove", nullptr, ssh_profile()["id"]));
  ASSERT_TRUE(removed.ok) << removed.value.dump();
  EXPECT_TRUE(removed.value.empty());
  // The unavailable dialog never showed.
  EXPECT_EQ(dialogs.messages_shown().size(), 2u);
}

TEST_F(RemoteProfileCommand, ChecksBeforeTheDialog) {
  sign_in();
  // Drops the requests that signing in made, so the emptiness check below covers just the two
  // refused operations.
  peer.clear_requests();
  // Operation names are matched with their case, and an unknown one is refused before the server
  // is asked anything.
  EXPECT_EQ(call("terminal_remote_profiles", args("Save")).value,
            "Unsupported connection operation.");
  EXPECT_EQ(call("terminal_remote_profiles", args("LIST")).value,
            "Unsupported connection operation.");
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(call("terminal_remote_profiles", args("list"), "other").value,
            "Connections require the main window.");
  // A profile that comes along is validated even for "list", which has no use for it.
  Json bad = ssh_profile();
  bad["port"] = 0;
  EXPECT_EQ(call("terminal_remote_profiles", args("list", bad)).value,
            "Enter a valid device hostname/IP, SSH username and port.");
  // A viewer may still list, but both writing operations are refused.
  change_records([](Json& w, Json&, Json&) { w["role"] = "viewer"; });
  EXPECT_TRUE(call("terminal_remote_profiles", args("list")).ok);
  EXPECT_EQ(call("terminal_remote_profiles", args("save", ssh_profile())).value,
            "Workspace is read-only.");
  // "x" is no valid connection id, yet the role decides the answer.
  EXPECT_EQ(call("terminal_remote_profiles", args("remove", nullptr, "x")).value,
            "Workspace is read-only.");
  // The record now carries an id other than the workspace in the scope, so even reading is
  // refused.
  change_records([](Json& w, Json&, Json&) { w["workspace_id"] = "other"; });
  EXPECT_EQ(call("terminal_remote_profiles", args("list")).value, "Workspace unavailable.");
  EXPECT_TRUE(app->app().dialogs().messages_shown().empty());
}

TEST_F(RemoteProfileCommand, ChangesWhileTheDialogIsOpenWriteNothing) {
  sign_in();
  auto& dialogs = app->app().dialogs();
  // The workspace record changes between the two fetches.
  std::atomic<int> workspace_fetches{0};
  peer.set_request_hook([&](const httplib::Request& request) {
    // The path test comes first, so other requests are not counted. A save fetches the workspace
    // before and after the dialog; the change is made on fetch 2, when approval has already been
    // given.
    if (request.path.ends_with("/workspaces/workspace-1") && ++workspace_fetches == 2) {
      change_records([](Json& w, Json&, Json&) { w["role"] = "requester"; });
    }
  });
  dialogs.answer_message(true);
  EXPECT_EQ(call("terminal_remote_profiles", args("save", ssh_profile())).value,
            "Workspace changed. Retry.");
  // Another account signs in after the first checks.
  reset_records();
  const std::string other = peer.issue_session("user-2");
  auto& api = client();
  // Without this reset the count would go on from the first save and never equal 1 again, so the
  // hook below would not switch accounts.
  workspace_fetches = 0;
  peer.set_request_hook([&](const httplib::Request& request) {
    // The session is switched while the first workspace fetch is being served, so the save began
    // under one account and goes on under another.
    if (request.path.ends_with("/workspaces/workspace-1") && ++workspace_fetches == 1) {
      (void)api.apply_session_change(SecretString("quarrymint_session=" + other), false, 0);
    }
  });
  dialogs.answer_message(true);
  const auto changed = call("terminal_remote_profiles", args("save", ssh_profile()));
  // The hook refers to local variables of this test, so it is removed before they go out of scope.
  peer.set_request_hook({});
  EXPECT_FALSE(changed.ok);
  // The switch can be noticed by the command's own account check or by the request under way, so
  // either sentence is right.
  EXPECT_TRUE(changed.value == "Account changed." ||
              changed.value == "Account session changed during this request.")
      << changed.value.dump();
  // This list is asked for under the account now signed in, and shows that the approved profile
  // did not land there.
  EXPECT_EQ(call("terminal_remote_profiles", args("list")).value, Json::array());
}

}  // namespace remote_command_test
}  // namespace
}  // namespace tessaline::terminal::testing

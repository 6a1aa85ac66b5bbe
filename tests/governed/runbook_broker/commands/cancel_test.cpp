// Runbook cancellation against the hosted API peer: the key the execution
// registers under is met only by the same origin, workspace, user and
// operation, and the cancellation raises that command's flag.
#include "src/governed/runbook_broker/cancel.h"

#include <gtest/gtest.h>

#include "src/governed/runbook/projections.h"
#include "tests/desktop_api/hosted_api_fixture.h"

namespace tessaline::terminal_runbook_broker {
namespace {
namespace cancel_test {

using terminal_command_broker::ActiveCommand;

// Registers commands in a broker and then cancels through the hosted API peer, comparing the exact
// report or refusal. registered() puts a command under a key made of origin, scope, user and
// operation; cancel() names no user, since that part comes from the signed-in identity. The flag
// read through the returned ActiveCommand shows whether the cancellation reached that command.
const std::string kOperation = "6a1f8e0c-3b5d-4c7e-9f2a-1d3c5e7f9a0b";
const std::string kSaved(terminal_runbook::kSavedRunbookAuthorization);
const policy::Scope kScope{"tenant-a", "workspace.1"};
// Compared as dumped text, so the order of the members counts too. kOperation has to be defined
// above, because constants in one source file are initialized from top to bottom.
const std::string kReport =
    R"({"schema_version":1,"kind":"terminal_runbook_cancel_report","operation_id":")" + kOperation +
    R"(","cancel_requested":true,"rollback_claimed":false})";

struct RunbookCancel : desktop_api::HostedApiTest {
  terminal_command_broker::Broker broker;

  // The base sets up the peer and the client first, as the login needs both. A failed login ends
  // the setup with a fatal failure, and the test body is then not run.
  void SetUp() override {
    desktop_api::HostedApiTest::SetUp();
    ASSERT_TRUE(login());
  }
  // The registration the runbook execution makes for `user_id`.
  ActiveCommand registered(const policy::Scope& scope = kScope, std::string_view user_id = "user-1",
                           std::string_view origin = desktop_api::kApiBase) {
    auto key = runbook_operation_key(origin, scope, user_id, kOperation);
    EXPECT_TRUE(key) << key.error().message;
    // The registration lasts as long as the returned guard, so a caller has to keep it in a
    // variable until after the cancellation.
    auto guard = terminal_command_broker::register_active_command(broker, *key);
    EXPECT_TRUE(guard) << guard.error().message;
    return std::move(*guard);
  }
  std::string cancel(std::string_view operation_id = kOperation,
                     std::string origin = desktop_api::kApiBase,
                     const policy::Scope& scope = kScope) {
    const auto reply = cancel_runbook_command(*client, broker, origin, scope, operation_id);
    // A report and an error both become text, which lets one comparison cover either answer.
    return reply ? reply->dump() : reply.error().message;
  }
};

TEST_F(RunbookCancel, RaisesTheRegisteredCommandsFlag) {
  const ActiveCommand active = registered();
  ASSERT_FALSE(active.cancelled());
  // Cancelling raises the flag without removing the registration, which is why the repeated call
  // finds the command again.
  EXPECT_EQ(cancel(), kReport);
  EXPECT_TRUE(active.cancelled());
  // A second cancellation of the running command answers the same way.
  EXPECT_EQ(cancel(), kReport);
  EXPECT_TRUE(active.cancelled());
}

TEST_F(RunbookCancel, TrailingSlashesNameTheSameKey) {
  const ActiveCommand active = registered();
  EXPECT_EQ(cancel(kOperation, std::string(desktop_api::kApiBase) + "//"), kReport);
  EXPECT_TRUE(active.cancelled());
}

TEST_F(RunbookCancel, OnlyTheSameUserWorkspaceAndOriginMeetTheCommand) {
  // Each of the three registrations differs from what cancel() looks up in one part of the key:
  // the user, the workspace or the origin. All three stay in the broker at once, so a lookup that
  // ignored a part would raise one of the flags.
  const ActiveCommand other_user = registered(kScope, "user-2");
  const ActiveCommand other_workspace = registered({"tenant-a", "workspace.2"});
  const ActiveCommand other_origin = registered(kScope, "user-1", "http://localhost:8787");
  EXPECT_EQ(cancel(), "No matching active command.");
  EXPECT_FALSE(other_user.cancelled());
  EXPECT_FALSE(other_workspace.cancelled());
  EXPECT_FALSE(other_origin.cancelled());
}

TEST_F(RunbookCancel, MalformedOperationIdsAreRefusedBeforeAnyRequest) {
  const ActiveCommand active = registered();
  std::string upper = kOperation;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  std::string bare = kOperation;
  std::erase(bare, '-');
  // The login has already made requests, so the record is emptied here; what it holds afterwards
  // comes from the cancellations below.
  peer.clear_requests();
  for (const std::string& id : {upper, "{" + kOperation + "}", bare, std::string()}) {
    EXPECT_EQ(cancel(id), kSaved) << id;
  }
  EXPECT_TRUE(peer.requests().empty());
  // An empty tenant gives the scope's own sentence, not the one for operation ids, and is likewise
  // refused without a request.
  EXPECT_EQ(cancel(kOperation, desktop_api::kApiBase, {"", "workspace.1"}),
            "Invalid terminal scope.");
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_FALSE(active.cancelled());
}

TEST_F(RunbookCancel, IdentityFailuresChangeNothing) {
  const ActiveCommand active = registered();
  peer.revoke_all_sessions();
  // The sentence belongs to the failed identity check and is not pinned, only told apart from
  // kSaved. The unraised flag below is what rules out a successful cancellation.
  EXPECT_NE(cancel(), kSaved);
  EXPECT_FALSE(active.cancelled());
  ASSERT_TRUE(login());
  // The request succeeds with status 200 but the user id is a number, not a string. An identity
  // that cannot be read gives the general refusal and leaves the flag alone.
  peer.route("GET", "/api/auth/me", [](const httplib::Request&, httplib::Response& response) {
    response.status = 200;
    response.set_content(R"({"user":{"id":7}})", "application/json");
  });
  EXPECT_EQ(cancel(), kSaved);
  EXPECT_FALSE(active.cancelled());
}

}  // namespace cancel_test
}  // namespace
}  // namespace tessaline::terminal_runbook_broker

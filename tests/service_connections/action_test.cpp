// The create, update and delete operations against the scripted services:
// what the confirmation says, what is refused or declined before anything
// is sent, the one request of a confirmed action (its method, path,
// Authorization value and body) and how its answer is reported, the
// Grafana rename built from the dashboard read, and an account change while
// the confirmation is open.
#include "src/service_connections/action.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "tests/service_connections/command_world.h"

namespace tessaline::service_connections::test {
namespace {
namespace action_test {

using records::Permission;
using test_support::services::kClickUpHost;
using test_support::services::kGitHubHost;
using test_support::services::kGrafanaHost;

// succeeded() pastes this sentence into JSON text as it is, so it must not hold a quote or a
// backslash.
constexpr char kSucceeded[] = "Service confirmed the requested action succeeded.";

// The order is part of a connection's identity: a stored connection whose permissions are received
// in another order is answered as changed. Tests that store a connection with this list therefore
// pass the same list when they run an action.
const std::vector<Permission> kAll = {Permission::read, Permission::create, Permission::update,
                                      Permission::delete_};

Configuration grafana(std::string endpoint = "https://grafana.example.test") {
  return configuration(Source::grafana, std::move(endpoint), kAll);
}

// A loopback port with nothing listening on it.
int closed_port() {
  // The zeroed address asks for port 0, which lets the system pick a free port. The socket is
  // bound but never put into listening, so after the close a connection to that number finds no
  // listener.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname() reads this as the size of the buffer and then overwrites it, so it has to be set
  // before the call.
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port is kept in network byte order. On a little-endian machine port 8080 (0x1F90) would
  // otherwise read as 36895 (0x901F).
  return ntohs(address.sin_port);
}

// Adds the two halves of a confirmed action to the command's world: confirmed() runs it with the
// dialog accepted, and succeeded() builds the exact text a success must answer. The comparison is
// between strings, so the order of the JSON keys counts too.
struct ServiceActionExecution : CommandWorld {
  // The answer of one confirmed action on a stored connection.
  std::string confirmed(const std::string& operation, const Configuration& configuration,
                        Mutation payload) {
    // The answer has to be queued first, because run() returns only after the dialog inside it has
    // been answered.
    scripted.answer_message(true);
    return run(operation, configuration, std::move(payload));
  }
  std::string succeeded(const Configuration& configuration) {
    // The literal stops right after the colon, so the configuration goes in as a JSON object and
    // not as a quoted string. The last piece closes both the message and the object.
    return R"({"state":"connected","configuration":)" + configuration_json(configuration) +
           R"(,"items":[],"message":")" + kSucceeded + "\"}";
  }
};

// The connection is stored first, since without one the operations answer that nothing is
// connected and show no dialog. Each case is declined, so one stored connection serves all three.
TEST_F(ServiceActionExecution, TheConfirmationNamesTheAction) {
  store_connection(github(kAll), "ghp_actions");
  // An unused field keeps its label: deleting shows an empty "Name: " line and creating an empty
  // "Target: " line. Only the delete text warns of permanent loss.
  const struct {
    std::string operation;
    Mutation payload;
    std::string text;
  } cases[] = {
      {"delete",
       {"ada/repo-1", ""},
       "delete at https://api.github.com\nTarget: ada/repo-1\nName: \nThis can permanently "
       "delete the resource. It is not automatically retried or undone."},
      {"update",
       {"ada/repo-1", "repo-2"},
       "update at https://api.github.com\nTarget: ada/repo-1\nName: repo-2\nThis changes the "
       "real service. It is not automatically retried."},
      {"create",
       {"", "fresh"},
       "create at https://api.github.com\nTarget: \nName: fresh\nThis changes the real service. "
       "It is not automatically retried."},
  };
  for (const auto& c : cases) {
    scripted.answer_message(false);
    EXPECT_EQ(run(c.operation, github(kAll), c.payload),
              R"({"state":"cancelled","configuration":)" + configuration_json(github(kAll)) +
                  R"(,"items":[],"message":"Service action cancelled. No mutation was sent."})")
        << c.operation;
    // The newest dialog is the last one. The assertion must come before back(), which is undefined
    // on an empty list.
    const auto shown = scripted.messages_shown();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().title, "Confirm service action");
    EXPECT_EQ(shown.back().text, c.text);
    EXPECT_EQ(shown.back().kind, shell::MessageDialog::Kind::kWarning);
  }
  // Checked once after the loop, so a request sent by any of the three cases fails it.
  EXPECT_TRUE(services->requests().empty()) << "a declined action sends nothing";
}

// Each case is sound except for one thing, so its sentence shows which check refused it: an
// allowed action without a payload, a valid target with an action that was not granted, and a
// granted action whose target lacks the owner part. No dialog answer is scripted, because none of
// them may get that far.
TEST_F(ServiceActionExecution, RefusedBeforeTheDialog) {
  store_connection(github({Permission::read, Permission::update}), "ghp_actions");
  // Has to equal the stored configuration, or the answer would report a changed connection and
  // hide the refusals tested here.
  const Configuration allowed = github({Permission::read, Permission::update});
  const struct {
    const char* name;
    std::string operation;
    std::optional<Mutation> payload;
    std::string answer;
  } cases[] = {
      {"no payload", "update", std::nullopt, "Enter the target and name for this action."},
      {"not allowed", "delete", Mutation{"ada/repo-1", ""},
       "This action is not allowed by this Tessaline connection."},
      {"a bad target", "update", Mutation{"repo-1", "x"}, "Use owner/repository as the target."},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.operation, allowed, c.payload), c.answer) << c.name;
  EXPECT_TRUE(scripted.shown().empty());
  EXPECT_TRUE(services->requests().empty());
}

TEST_F(ServiceActionExecution, OneRequestAndItsAnswer) {
  store_connection(github(kAll), "ghp_actions");
  const std::string rejected_409 =
      "Service rejected the action (HTTP 409). Check its permissions and target.";
  // The three success codes share one answer, while a rejection carries its own status number in
  // the sentence.
  const struct {
    const char* name;
    int status;
    std::string answer;
  } cases[] = {
      {"200", 200, succeeded(github(kAll))},
      {"201", 201, succeeded(github(kAll))},
      {"204", 204, succeeded(github(kAll))},
      {"409", 409, rejected_409},
      {"500", 500, "Service rejected the action (HTTP 500). Check its permissions and target."},
  };
  for (const auto& c : cases) {
    // The reply has a message of its own, "x". None of the expected answers contains it, so the
    // service's wording must not reach the user.
    services->script("DELETE", kGitHubHost, "/repos/ada/repo-1",
                     reply(c.status, "{\"message\":\"x\"}"));
    // The log keeps the requests of earlier cases, so each case counts from where it starts: the
    // second one begins at 1 and must end at 2.
    const std::size_t before = writes().size();
    EXPECT_EQ(confirmed("delete", github(kAll), {"ada/repo-1", ""}), c.answer) << c.name;
    const auto sent = writes();
    ASSERT_EQ(sent.size(), before + 1) << c.name << ": sent once, never retried";
    EXPECT_EQ(sent.back().method, "DELETE");
    EXPECT_EQ(sent.back().target, "/repos/ada/repo-1");
    EXPECT_EQ(sent.back().header("Authorization"), "Bearer ghp_actions");
    EXPECT_FALSE(sent.back().has_header("Content-Type")) << "no body, no content type";
  }
}

// Two connections are stored side by side, each under its own source, and the actions run one
// after the other. The order of the two calls is what makes index 0 the ClickUp request and index
// 1 the GitHub one.
TEST_F(ServiceActionExecution, TheRequestAsSent) {
  const Configuration clickup =
      configuration(Source::clickup, "https://api.clickup.com/api/v2", kAll);
  store_connection(clickup, "pk_clickup");
  store_connection(github(kAll), "ghp_actions");
  EXPECT_EQ(confirmed("update", clickup, {"t-1", "Renamed task"}), succeeded(clickup));
  EXPECT_EQ(confirmed("create", github(kAll), {"", "fresh"}), succeeded(github(kAll)));
  const auto sent = writes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].host, kClickUpHost);
  EXPECT_EQ(sent[0].method, "PUT");
  // The path of the endpoint is kept in front of the resource: "/api/v2" and "/task/t-1" give this
  // target. GitHub's endpoint has no path, so its target below starts at the root.
  EXPECT_EQ(sent[0].target, "/api/v2/task/t-1");
  EXPECT_EQ(sent[0].header("Authorization"), "pk_clickup") << "ClickUp takes the bare token";
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].body, R"({"name":"Renamed task"})");
  EXPECT_EQ(sent[1].host, kGitHubHost);
  EXPECT_EQ(sent[1].target, "/user/repos");
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer ghp_actions");
  // A new repository is asked for as private, and the empty target of the payload leaves no trace
  // in the body.
  EXPECT_EQ(sent[1].body, R"({"name":"fresh","private":true})");
}

// A rename is a read followed by a save of the whole dashboard, so whatever the read returned must
// go back untouched apart from the title. Bodies are compared as text, which also fixes the order
// of the keys.
TEST_F(ServiceActionExecution, GrafanaRenameChangesOnlyTheTitle) {
  store_connection(grafana(), "glsa_token");
  const std::string bad = "Grafana did not return the selected dashboard.";
  // In the first case "Latency" becomes "Renamed" in its old place, the panels and version 4 stay,
  // "f-1" moves from meta to the top level and the slug is dropped. Without a folder in meta,
  // folderUid is sent as null. The last three cases return something other than an object with the
  // uid "abc" as text.
  const struct {
    const char* name;
    std::string reply;
    std::string body;  // the save sent, or the answer when none is
  } cases[] = {
      {"kept in the service's order",
       R"({"dashboard":{"id":3,"uid":"abc","title":"Latency","panels":[{"id":1}],"version":4},"meta":{"folderUid":"f-1","slug":"latency"}})",
       R"({"dashboard":{"id":3,"uid":"abc","title":"Renamed","panels":[{"id":1}],"version":4},"folderUid":"f-1","overwrite":false})"},
      {"no title: added last", R"({"dashboard":{"uid":"abc","version":2},"meta":{}})",
       R"({"dashboard":{"uid":"abc","version":2,"title":"Renamed"},"folderUid":null,"overwrite":false})"},
      {"no meta", R"({"dashboard":{"uid":"abc","title":"Old"}})",
       R"({"dashboard":{"uid":"abc","title":"Renamed"},"folderUid":null,"overwrite":false})"},
      {"another uid", R"({"dashboard":{"uid":"abd","title":"Old"}})", bad},
      {"a numeric uid", R"({"dashboard":{"uid":7}})", bad},
      {"no dashboard object", R"({"dashboard":[{"uid":"abc"}]})", bad},
  };
  for (const auto& c : cases) {
    // Every case asks for "abc", whatever uid its reply carries. That is how "abd" and the number
    // 7 arrive as answers to the wrong question.
    services->script("GET", kGrafanaHost, "/api/dashboards/uid/abc", reply(200, c.reply));
    const std::size_t before = writes().size();
    const std::string answer = confirmed("update", grafana(), {"abc", "Renamed"});
    const auto sent = writes();
    // A body equal to the error sentence marks a case in which the rename must stop after the
    // read.
    if (c.body == bad) {
      EXPECT_EQ(answer, bad) << c.name;
      // writes() leaves out GET requests, so the dashboard read does not count here and an
      // unchanged size means that no save went out.
      EXPECT_EQ(sent.size(), before) << c.name << ": no save";
      continue;
    }
    EXPECT_EQ(answer, succeeded(grafana())) << c.name;
    ASSERT_EQ(sent.size(), before + 1) << c.name;
    EXPECT_EQ(sent.back().method, "POST");
    EXPECT_EQ(sent.back().target, "/api/dashboards/db");
    EXPECT_EQ(sent.back().body, c.body) << c.name;
  }
  // This holds both reads and saves. The first entry being the dashboard read shows that the read
  // comes before the first save.
  const auto reads = services->requests_to(kGrafanaHost);
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.front().target, "/api/dashboards/uid/abc");
  EXPECT_EQ(reads.front().header("Authorization"), "Bearer glsa_token");
}

// The action runs on a second thread because the held dialog blocks it until release(). That
// leaves this thread free to switch the account while the dialog is open.
TEST_F(ServiceActionExecution, AnAccountChangeWhileConfirming) {
  store_connection(github(kAll), "ghp_actions");
  // The hold must be in place before the action starts, or the dialog could be answered without
  // waiting.
  dialogs.hold("Confirm service action");
  // The user accepts, so the refusal below can come only from the account check and not from a
  // declined dialog.
  scripted.answer_message(true);
  auto action = std::async(std::launch::async, [this] {
    return run("delete", github(kAll), Mutation{"ada/repo-1", ""});
  });
  ASSERT_TRUE(dialogs.wait_reached());
  sign_in_as("user-2");
  dialogs.release();
  // get() waits for the action to finish, so the request log read after it is complete.
  EXPECT_EQ(action.get(), "Account changed. No mutation was sent.");
  EXPECT_TRUE(services->requests().empty());
}

TEST_F(ServiceActionExecution, NoAnswerIsAnUnknownOutcome) {
  // Kept in one variable because the port is part of the endpoint. A second call of closed_port()
  // could give another number, and the received configuration would no longer match the stored
  // one.
  const Configuration unreachable = grafana("https://127.0.0.1:" + std::to_string(closed_port()));
  store_connection(unreachable, "glsa_token");
  // No HTTP status comes back here. A status such as 500 is reported as a rejection, but a missing
  // answer leaves open whether the write took effect.
  EXPECT_EQ(confirmed("delete", unreachable, {"abc", ""}),
            "Service mutation result is unknown. Check the service before retrying; Tessaline "
            "does not automatically replay writes.");
}

TEST_F(ServiceActionExecution, AGoogleConnectionSendsARenewedToken) {
  const Configuration drive =
      configuration(Source::google_drive, "https://www.googleapis.com/drive/v3", kAll);
  tokens->add_refresh_token("GOCSPX-secret", "1//refresh");
  store_connection(
      drive, "ya29.stale",
      Refresh{kDesktopClientId, SecretString("GOCSPX-secret"), SecretString("1//refresh")});
  EXPECT_EQ(confirmed("update", drive, {"file-1", "Renamed"}), succeeded(drive));
  const auto sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/drive/v3/files/file-1");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer ya29.fresh-1");
  EXPECT_EQ(stored(Source::google_drive),
            saved_text(drive, "ya29.stale",
                       Refresh{kDesktopClientId, SecretString("GOCSPX-secret"),
                               SecretString("1//refresh")}))
      << "the renewed token is not stored";
}

}  // namespace action_test
}  // namespace
}  // namespace tessaline::service_connections::test

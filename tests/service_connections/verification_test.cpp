// Verification and listing of every source against the loopback service
// peer under the services' host names, the listing helpers' tables, and an
// MCP connection to the reference MCP server from npm behind an HTTPS front.
#include "src/service_connections/verification.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "src/service_connections/items.h"
#include "tests/service_connections/service_world.h"
#include "tests/support/process.h"

// POSIX leaves the declaration of this variable to the program. It is handed to posix_spawnp so
// that node starts with the environment of the test.
extern char** environ;

namespace tessaline::service_connections {
namespace {
namespace verification_test {

using records::Permission;
using test::sentence;
using test_support::services::Reply;
namespace hosts = test_support::services;

// Flattens a result into one string so that a table row can state success and failure in the same
// field: an empty list gives "ok", two items give "ok|a|b", and an error gives its message alone.
std::string outcome(const Result<std::vector<std::string>>& items) {
  if (!items) return items.error().message;
  std::string joined = "ok";
  for (const std::string& item : *items) joined += "|" + item;
  return joined;
}

// Names run from ada/r1 to ada/r<count>, so they are distinct and short enough to escape the
// length cut.
Json repositories(int count) {
  Json array = Json::array();
  for (int i = 1; i <= count; ++i) array.push_back({{"full_name", "ada/r" + std::to_string(i)}});
  return array;
}

TEST(ServiceVerifyItems, ListingHelpersTable) {
  Json long_name = Json::array({{{"full_name", std::string(200, 'n')}}});
  // A line feed, U+0085 and U+007F are dropped without a replacement, which joins the rest to
  // "ada/repo".
  Json control = Json::array({{{"full_name", "ada/\nre\u0085po\u007f"}}});
  // A number as the name, a bare string and a null are skipped one by one; they do not spoil the
  // valid entry after them.
  Json mixed = Json::array({{{"full_name", 5}}, "text", nullptr, {{"full_name", "ok"}}});
  // 158 letters and three accented ones make 161 characters, so one is cut. The 160 left take 162
  // bytes, which a cut by bytes would not give.
  Json wide = Json::array({{{"full_name", std::string(158, 'a') + "\u00e9\u00e9\u00e9"}}});
  EXPECT_EQ(list_text_items(long_name, "full_name"),
            (std::vector<std::string>{std::string(160, 'n')}));
  EXPECT_EQ(list_text_items(control, "full_name"), (std::vector<std::string>{"ada/repo"}));
  EXPECT_EQ(list_text_items(mixed, "full_name"), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(list_text_items(wide, "full_name"),
            (std::vector<std::string>{std::string(158, 'a') + "\u00e9\u00e9"}))
      << "160 characters, not bytes";
  EXPECT_EQ(list_text_items(Json::object(), "full_name").size(), 0u);
  EXPECT_EQ(list_text_items(repositories(70), "full_name").size(), 50u);
  Json missing = repositories(70);
  // Index 20 lies inside the first 50. The result of 49 shows that the limit is applied to the
  // entries before unusable ones are dropped, so the 51st does not move up.
  missing[20].erase("full_name");
  EXPECT_EQ(list_text_items(missing, "full_name").size(), 49u);

  // A text id is shown bare, other ids as JSON, and a missing one as null. The last entry has no
  // name and is left out, so a missing name weighs more than a missing id.
  Json teams = Json::array({{{"name", "Ops"}, {"id", 17}},
                            {{"name", "Dev"}, {"id", "x-1"}},
                            {{"name", "NoId"}},
                            {{"name", "Obj"}, {"id", {{"a", 1}}}},
                            {{"id", 3}}});
  EXPECT_EQ(list_named_items(teams, "name", "id"),
            (std::vector<std::string>{"Ops \u00b7 17", "Dev \u00b7 x-1", "NoId \u00b7 null",
                                      "Obj \u00b7 {\"a\":1}"}));
  // The name's 159 characters and the space after it make 160, so the separator dot and the uid
  // fall away and the trailing space stays.
  Json pushed = Json::array({{{"title", std::string(159, 't')}, {"uid", "abc"}}});
  EXPECT_EQ(list_named_items(pushed, "title", "uid"),
            (std::vector<std::string>{std::string(159, 't') + " "}))
      << "the cut applies to the whole item";
}

struct ServiceVerify : test::ServiceWorld {
  // Permissions default to read alone, which is what a listing needs; a test passes its own set to
  // leave read out. The token is the same for all sources.
  Result<std::vector<std::string>> verify(Source source, std::string endpoint, bool listing,
                                          std::vector<Permission> permissions = {
                                              Permission::read}) {
    return service_verify_and_list(
        reach(), test::configuration(source, std::move(endpoint), std::move(permissions)),
        "token-1", listing);
  }
};

const char* const kGitHub = "https://api.github.com";
const char* const kDrive = "https://www.googleapis.com/drive/v3";
const char* const kXai = "https://api.x.ai/v1";
const char* const kGrafana = "https://grafana.example.test";
const char* const kClickUp = "https://api.clickup.com/api/v2";

TEST_F(ServiceVerify, EachSourceVerifiesAndLists) {
  struct Case {
    Source source;
    const char* endpoint;
    std::string verified;
    std::string listed;
    std::vector<std::string> targets;  // the requests of a listing
  };
  const Case cases[] = {
      {Source::github,
       kGitHub,
       "ok",
       "ok|ada/repo-1|ada/repo-2|ada/repo-3",
       {"/user", "/user/repos?per_page=50&sort=updated"}},
      {Source::google_drive,
       kDrive,
       "ok",
       "ok|Doc 1 \u00b7 file-1|Doc 2 \u00b7 file-2",
       {"/drive/v3/about?fields=user(displayName)",
        "/drive/v3/files?pageSize=50&fields=files(id,name,mimeType)&q=trashed%3Dfalse"}},
      {Source::grok, kXai, "ok", "ok|grok-4|grok-3|grok-3-mini", {"/v1/models"}},
      {Source::grafana,
       kGrafana,
       "ok",
       "ok|Latency \u00b7 abc|Errors \u00b7 def",
       {"/api/org", "/api/search?type=dash-db&limit=50"}},
      {Source::clickup, kClickUp, "ok", "ok|Ops \u00b7 9001", {"/api/v2/team"}},
  };
  for (const Case& c : cases) {
    // The peer's log is not cleared between rows, so each count and each list of targets is taken
    // from the size noted just before the call.
    auto before = services->requests().size();
    EXPECT_EQ(outcome(verify(c.source, c.endpoint, false)), c.verified);
    EXPECT_EQ(services->requests().size(), before + 1) << "verifying sends one request";
    before = services->requests().size();
    // Grok and ClickUp have a single target here: their items come out of the reply that also
    // verifies the token. The other three send a second request for the list.
    EXPECT_EQ(outcome(verify(c.source, c.endpoint, true)), c.listed);
    const auto requests = services->requests();
    std::vector<std::string> targets;
    for (std::size_t i = before; i < requests.size(); ++i) targets.push_back(requests[i].target);
    EXPECT_EQ(targets, c.targets);
  }
}

TEST_F(ServiceVerify, RefusalsAndShapes) {
  auto reply = [](std::string body, int status = 200) {
    return Reply{status, std::move(body), "application/json", {}};
  };
  struct Case {
    const char* what;
    Source source;
    const char* endpoint;
    std::string host;
    std::string target;
    Reply reply;
    bool listing;
    // Either the exact string from outcome(), or a count such as "50 items" when writing out the
    // names would be too long.
    std::string outcome;
  };
  const Case cases[] = {
      {"GitHub id as text", Source::github, kGitHub, hosts::kGitHubHost, "/user",
       reply(R"({"id":"583231"})"), false, "GitHub did not confirm an authenticated account."},
      {"GitHub 401", Source::github, kGitHub, hosts::kGitHubHost, "/user", reply("{}", 401), false,
       service_status_sentence(401)},
      {"GitHub listing refused with 403", Source::github, kGitHub, hosts::kGitHubHost,
       "/user/repos?per_page=50&sort=updated", reply("{}", 403), true,
       service_status_sentence(403)},
      {"70 repositories give 50", Source::github, kGitHub, hosts::kGitHubHost,
       "/user/repos?per_page=50&sort=updated", reply(repositories(70).dump()), true, "50 items"},
      {"a repository name with a line feed", Source::github, kGitHub, hosts::kGitHubHost,
       "/user/repos?per_page=50&sort=updated", reply(R"([{"full_name":"ada/a\nb"}])"), true,
       "ok|ada/ab"},
      {"Drive user null", Source::google_drive, kDrive, hosts::kGoogleApisHost,
       "/drive/v3/about?fields=user(displayName)", reply(R"({"user":null})"), false,
       "Drive did not confirm an authenticated account."},
      {"Drive listing without files", Source::google_drive, kDrive, hosts::kGoogleApisHost,
       "/drive/v3/files?pageSize=50&fields=files(id,name,mimeType)&q=trashed%3Dfalse",
       reply(R"({"kind":"drive#fileList"})"), true, "ok"},
      {"xAI without data array", Source::grok, kXai, hosts::kXaiHost, "/v1/models",
       reply(R"({"data":{}})"), false, "xAI did not confirm model access."},
      {"Grafana id as text", Source::grafana, kGrafana, hosts::kGrafanaHost, "/api/org",
       reply(R"({"id":"1"})"), false, "Grafana did not confirm an authenticated organization."},
      {"Grafana search that is an object", Source::grafana, kGrafana, hosts::kGrafanaHost,
       "/api/search?type=dash-db&limit=50", reply(R"({"dashboards":[]})"), true, "ok"},
      {"Grafana dashboard without uid", Source::grafana, kGrafana, hosts::kGrafanaHost,
       "/api/search?type=dash-db&limit=50", reply(R"([{"title":"Load"}])"), true,
       "ok|Load \u00b7 null"},
      {"ClickUp id 17", Source::clickup, kClickUp, hosts::kClickUpHost, "/api/v2/team",
       reply(R"({"teams":[{"id":17,"name":"name"}]})"), true, "ok|name \u00b7 17"},
      {"ClickUp teams missing", Source::clickup, kClickUp, hosts::kClickUpHost, "/api/v2/team",
       reply(R"({"team":[]})"), false, "ClickUp did not confirm authorized workspaces."},
  };
  for (const Case& c : cases) {
    // Replaces the reply for one target and leaves the others as the peer gives them. In the row
    // where the listing is refused, /user still succeeds and the 403 meets the second request.
    services->script("GET", c.host, c.target, c.reply);
    std::string got = outcome(verify(c.source, c.endpoint, c.listing));
    // A count row verifies a second time while the script is still in place, and compares the
    // number of items instead of the joined names.
    if (std::string(c.outcome).ends_with(" items")) {
      auto items = verify(c.source, c.endpoint, c.listing);
      got = items ? std::to_string(items->size()) + " items" : items.error().message;
    }
    EXPECT_EQ(got, c.outcome) << c.what;
    // The next row must start from the peer's own replies. A 401 left on /user, for example, would
    // stop the following GitHub listing rows at verification, before they reach the reply they
    // test.
    services->unscript("GET", c.host, c.target);
  }
}

TEST_F(ServiceVerify, ListingNeedsReadVerifyingDoesNot) {
  const std::vector<Permission> write_only = {Permission::create, Permission::update};
  EXPECT_EQ(outcome(verify(Source::github, kGitHub, true, write_only)), kReadDisabled);
  // The missing permission is noticed before the verification request, so not even the token check
  // reaches the service.
  EXPECT_TRUE(services->requests().empty());
  EXPECT_EQ(outcome(verify(Source::github, kGitHub, false, write_only)), "ok");
  EXPECT_EQ(services->requests().size(), 1u);
}

TEST_F(ServiceVerify, McpListsThroughTheRun) {
  EXPECT_EQ(outcome(verify(Source::mcp, mcp->endpoint(), true)), "ok|tool-1|tool-2|tool-3");
  EXPECT_EQ(outcome(verify(Source::mcp, mcp->endpoint(), false)), "ok");
  // The count covers both runs above, the listing and the verification.
  EXPECT_EQ(mcp->requests().size(), 8u) << "verifying asks for the tool list too";
}

// The reference MCP server from npm behind the HTTPS front of
// tests/oracle/mcp_reference_front.js; ended by closing its standard input.
class ReferenceMcpServer {
 public:
  // Starts node with pipes on its standard input and output, then waits for the line that tells
  // its port. The early returns leave port_ at 0, which the test takes as a server that did not
  // start.
  ReferenceMcpServer(const std::string& cert, const std::string& key) {
    const std::string oracle = test_support::oracle_dir();
    if (oracle.empty()) return;
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child. If it inherited the write end
    // of its own input, closing stdin_ here would not give it an end of file and it would not
    // stop. The copies made on descriptors 0 and 1 below stay open in it.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = oracle + "/mcp_reference_front.js";
    std::vector<std::string> argv = {"node", script, cert, key};
    // posix_spawnp wants a null-terminated array of pointers. These point into the strings of
    // argv, which must stay unchanged and alive until the call returns.
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, "node", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Kept open for the life of this object, because closing it is the signal that ends the
    // server.
    stdin_ = in[1];
    if (spawned != 0) {
      // The value of the pid is not defined after a failed spawn. With -1 the destructor does not
      // wait for a process that was not started.
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    // Reads a byte at a time so that it stops right at the line feed. The loop also ends on a
    // timeout, an error, or the end of the output when the server exits early. The timeout applies
    // to each wait, not to the whole line.
    std::string line;
    char c = 0;
    pollfd wait{out[0], POLLIN, 0};
    // The reference server starts in about a second; allow a loaded machine.
    while (line.find('\n') == std::string::npos && poll(&wait, 1, 60'000) > 0 &&
           ::read(out[0], &c, 1) == 1) {
      line.push_back(c);
    }
    ::close(out[0]);
    // For "port 41234" the number starts at index 5. The line still ends in its line feed, where
    // std::stoi stops.
    if (line.starts_with("port ")) port_ = std::stoi(line.substr(5));
  }
  // The order matters: closing the input makes the server end, and waitpid then collects it.
  // Waiting first would block on a server that still has its input open.
  ~ReferenceMcpServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

TEST_F(ServiceVerify, ReferenceMcpServerFromNpmListsItsTools) {
  ASSERT_FALSE(test_support::oracle_dir().empty()) << "test oracles missing: run scripts/setup";
  ReferenceMcpServer reference(test::service_pki().cert(), test::service_pki().key());
  ASSERT_GT(reference.port(), 0) << "the reference server did not start";
  ServiceReach to_reference = reach();
  // Connections meant for port 443 of the MCP host go to the loopback port instead, so the URL
  // below keeps the host name and needs no port.
  to_reference.test_connect_to = {std::string(test_support::mcp::kMcpHost) +
                                  ":443:127.0.0.1:" + std::to_string(reference.port())};
  const Configuration connection = test::configuration(
      Source::mcp, std::string("https://") + test_support::mcp::kMcpHost + "/mcp");
  auto tools = service_verify_and_list(to_reference, connection, "any-token", true);
  ASSERT_TRUE(tools) << tools.error().message;
  // A lower bound and one known name, not the full list, so that a reference server with more
  // tools still passes.
  EXPECT_GE(tools->size(), 5u);
  EXPECT_NE(std::find(tools->begin(), tools->end(), "echo"), tools->end());
  auto verified = service_verify_and_list(to_reference, connection, "any-token", false);
  ASSERT_TRUE(verified) << verified.error().message;
  // A verification succeeds with an empty list, unlike the listing just above over the same
  // connection.
  EXPECT_TRUE(verified->empty());
}

}  // namespace verification_test
}  // namespace
}  // namespace tessaline::service_connections

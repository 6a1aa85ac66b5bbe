// The client status probe against fake clients: shell scripts installed
// under a temporary HOME that print what a real client would and exit, hang
// or leave processes behind.
#include "src/client_connections/status.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tests/support/client_home.h"

namespace tessaline::client_connections {
namespace {
namespace status_test {

namespace fs = std::filesystem;

constexpr const char* kTimedOut =
    "Client status timed out or failed. Retry after closing any pending client prompts.";

// Each test installs a script in the client's place, probes it and compares the outcome.
// Installing the same name again replaces the script, so one test can run through many behaviours.
class ClientStatusTest : public test_support::ClientHomeTest {
 protected:
  void install(const std::string& name, const std::string& body) { install_client(name, body); }

  // Folds a result into one string so that tables can hold plain text: "installed connected",
  // "absent not_installed", or "error " followed by the message.
  static std::string outcome(const Result<ClientStatus>& status) {
    if (!status) return "error " + status.error().message;
    return std::string(status->installed ? "installed " : "absent ") + status->state;
  }
};

TEST_F(ClientStatusTest, ClassifiesWhatTheClientPrinted) {
  struct Case {
    Client client;
    const char* script;
    const char* expected;
  };
  // Text and exit code count together. "Logged in using ChatGPT" means connected on exit 0 but
  // unknown on exit 1, while a signed-out answer is accepted with exit 1. The JSON clients need
  // the right types too: the string "false" or a numeric Account gives unknown.
  const Case cases[] = {
      {Client::codex, "echo 'Logged in using ChatGPT'", "installed connected"},
      {Client::codex, "echo 'Logged in using ChatGPT'; exit 1", "installed unknown"},
      {Client::codex, "echo 'Error: Not Logged in' >&2; exit 1", "installed signed_out"},
      {Client::codex, "echo 'logged in'", "installed unknown"},
      {Client::codex, "printf 'Logged \\377in'", "installed unknown"},
      {Client::github, "echo '  \xe2\x9c\x93 Logged in to github.com account ada' >&2",
       "installed connected"},
      {Client::github, "echo 'Logged in to github.example.test'", "installed unknown"},
      {Client::github, "echo 'You are not logged into any GitHub hosts.'; exit 1",
       "installed signed_out"},
      {Client::claude, R"(echo ' {"loggedIn": true} ')", "installed connected"},
      {Client::claude, R"(echo '{"loggedIn": false}'; exit 1)", "installed signed_out"},
      {Client::claude, R"(echo '{"loggedIn": true}'; exit 1)", "installed unknown"},
      {Client::claude, R"(echo '{"loggedIn": "false"}')", "installed unknown"},
      {Client::claude, "echo 'Not logged in'", "installed unknown"},
      {Client::aws, R"(echo '{"UserId":"u","Account":"","Arn":"arn:aws:iam::1:user/a"}')",
       "installed connected"},
      {Client::aws, R"(echo '{"Account":1,"Arn":"a"}')", "installed unknown"},
      {Client::aws, R"(echo '{"Account":"1","Arn":"a"}'; echo 'not logged' >&2; exit 255)",
       "installed unknown"},
  };
  for (const Case& c : cases) {
    // GitHub's executable is called gh, unlike its client name; the other clients in the table are
    // installed under the name client_name returns.
    install(c.client == Client::github ? "gh" : std::string(desktop_api::client_name(c.client)),
            c.script);
    EXPECT_EQ(outcome(probe_client_status(c.client, "default")), c.expected) << c.script;
  }
}

TEST_F(ClientStatusTest, ArgumentsAndEnvironmentOfTheChild) {
  ::setenv("OPENAI_API_KEY", "sk-test", 1);
  ::setenv("AWS_PROFILE", "other", 1);
  ::setenv("TESSALINE_INHERITED_MARK", "kept", 1);
  // The program's own binding of its libraries, never an outside program's.
  ::setenv("LD_BIND_NOW", "1", 1);
  // The script saves its arguments one per line, then its environment, then what it reads from
  // standard input. The final JSON is what makes the probe answer connected.
  install("aws",
          "printf '%s\\n' \"$@\" > \"$HOME/args.txt\"; env > \"$HOME/env.txt\"; "
          "read -r line; echo \"stdin=[$line]\" >> \"$HOME/args.txt\"; "
          R"(echo '{"Account":"1","Arn":"a"}')");
  EXPECT_EQ(outcome(probe_client_status(Client::aws, "ops.admin_1")), "installed connected");
  // The profile goes last, as its own argument. The empty brackets show that read met the end of
  // input at once, so a client that prompts cannot wait for an answer.
  EXPECT_EQ(read_home_file("args.txt"),
            "sts\nget-caller-identity\n--output\njson\n--no-cli-pager\n--profile\nops.admin_1\n"
            "stdin=[]\n");
  const std::string environment = read_home_file("env.txt");
  EXPECT_EQ(environment.find("OPENAI_API_KEY"), std::string::npos);
  // Searches the whole dump, so neither the variable nor its name inside another value may appear.
  // The profile reaches the client through --profile alone.
  EXPECT_EQ(environment.find("AWS_PROFILE"), std::string::npos);
  EXPECT_EQ(environment.find("LD_BIND_NOW"), std::string::npos);
  // Shows that the environment is filtered, not emptied.
  EXPECT_NE(environment.find("TESSALINE_INHERITED_MARK=kept"), std::string::npos);

  install("gh", "printf '%s\\n' \"$@\" > \"$HOME/args.txt\"");
  // The script sends its output to a file and prints nothing, so a clean exit alone does not count
  // as connected.
  EXPECT_EQ(outcome(probe_client_status(Client::github, "default")), "installed unknown");
  EXPECT_EQ(read_home_file("args.txt"), "auth\nstatus\n--hostname\ngithub.com\n");
}

TEST_F(ClientStatusTest, WhereClientsAreLookedFor) {
  // Where a distribution's package puts it, after the fixed directories.
  install_system("/usr/bin/aws", R"(echo '{"Account":"1","Arn":"arn:aws:iam::1:user/a"}')");
  EXPECT_EQ(outcome(probe_client_status(Client::aws, "default")), "installed connected");
  const fs::path local = install_system("/usr/local/bin/aws");
  // Both copies exist at this point, and the one under /usr/local/bin wins over /usr/bin.
  EXPECT_EQ(find_client_executable(Client::aws), local);
  fs::remove_all(system_root());
  // HOME unset: nothing is installed, whatever is on disk.
  install("codex", "echo 'Logged in'");
  install_system("/usr/bin/gh", "echo 'Logged in to github.com'");
  ::unsetenv("HOME");
  // Grok is left out because its probe answers with an error instead of a status, as the end of
  // this test shows.
  for (Client client : {Client::claude, Client::codex, Client::github, Client::aws}) {
    EXPECT_EQ(outcome(probe_client_status(client, "default")), "absent not_installed");
  }
  ::setenv("HOME", home().c_str(), 1);
  // Removes the system copy of gh, which would otherwise be found in the directory check below.
  fs::remove_all(system_root());
  // Never the executable search path.
  const fs::path planted = root.path() / "planted";
  fs::create_directories(planted);
  std::ofstream(planted / "claude") << "#!/bin/sh\necho '{\"loggedIn\":true}'\n";
  fs::permissions(planted / "claude", fs::perms::owner_all);
  ::setenv("PATH", (planted.string() + ":" + std::getenv("PATH")).c_str(), 1);
  EXPECT_EQ(outcome(probe_client_status(Client::claude, "default")), "absent not_installed");
  EXPECT_EQ(outcome(probe_client_status(Client::aws, "default")), "absent not_installed");
  // A directory named like the client is not the client.
  fs::create_directories(home() / ".local/bin/gh");
  EXPECT_EQ(find_client_executable(Client::github), std::nullopt);
  EXPECT_EQ(outcome(probe_client_status(Client::grok, "default")),
            "error Use Test connection in the terminal Grok account panel.");
}

TEST_F(ClientStatusTest, OutputBounds) {
  // Exactly 16384 bytes still fit: the output is classified, and a run of "L" means unknown.
  install("codex", "head -c 16384 /dev/zero | tr '\\0' 'L'");
  EXPECT_EQ(outcome(probe_client_status(Client::codex, "default")), "installed unknown");
  // One byte more, and on standard error, is refused even though standard output says "Logged in".
  // Both streams are therefore bounded, and the size error outranks the classification.
  install("codex", "echo 'Logged in'; head -c 16385 /dev/zero >&2");
  EXPECT_EQ(outcome(probe_client_status(Client::codex, "default")),
            "error Client status response too large.");
  // A client that prints far more than the limit ends, killed or not.
  install("codex", "exec cat /dev/zero");
  // cat never stops by itself, so either the size bound or the two-second limit ends the probe
  // first. Both sentences are accepted because the order depends on timing.
  const auto status = probe_client_status(Client::codex, "default", {std::chrono::seconds(2)});
  EXPECT_TRUE(outcome(status) == "error Client status response too large." ||
              outcome(status) == std::string("error ") + kTimedOut)
      << outcome(status);
}

TEST_F(ClientStatusTest, ProcessesLeftBehindDoNotHoldTheAnswer) {
  // The background sleep keeps both pipes open; it goes with the client's
  // group once the client has ended.
  install("codex", "echo 'Logged in'; sleep 600 & exit 0");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(probe_client_status(Client::codex, "default")), "installed connected");
  // Far below the 600 seconds of the background sleep, so a probe that waited for the pipes to
  // close by themselves would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
}

TEST_F(ClientStatusTest, AClientThatNeverEndsIsKilledAtTheLimit) {
  // exec keeps the process id, so client.pid names the sleeping process itself and not a shell
  // that has already gone.
  install("codex", "echo $$ > \"$HOME/client.pid\"; echo 'Logged in'; exec sleep 600");
  const ProbeLimits limits{std::chrono::seconds(1)};
  // The client did print "Logged in", but output from a client that never exits is not used.
  EXPECT_EQ(outcome(probe_client_status(Client::codex, "default", limits)),
            std::string("error ") + kTimedOut);
  const pid_t pid = std::stoi(read_home_file("client.pid"));
  // Signal 0 delivers nothing and only asks whether the process exists. An unreaped zombie would
  // still count as existing, so this checks the wait as well as the kill.
  EXPECT_NE(::kill(pid, 0), 0) << "the client was reaped";
}

TEST_F(ClientStatusTest, AnEscapedDescendantCannotHoldTheProbe) {
  // The descendant leaves the client's group (and session) with the pipes.
  install("codex",
          "setsid sh -c 'echo $$ > \"$HOME/escaped.pid\"; exec sleep 600' & "
          "while [ ! -s \"$HOME/escaped.pid\" ]; do sleep 0.05; done; echo 'Logged in'");
  // The script's loop lets the client finish only once escaped.pid has content, which is written
  // after setsid, so the descendant has surely left the group by then.
  const auto started = std::chrono::steady_clock::now();
  const ProbeLimits limits{std::chrono::seconds(2)};
  // The client itself ended normally, but the descendant still holds the pipes open. No end of
  // output arrives, and the probe gives up at its limit.
  EXPECT_EQ(outcome(probe_client_status(Client::codex, "default", limits)),
            std::string("error ") + kTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  std::string pid;
  // Polls for at most 200 times 50 milliseconds, about ten seconds.
  for (int i = 0; i < 200 && pid.empty(); ++i) {
    pid = read_home_file("escaped.pid");
    if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Guards the conversion below, since std::stoi throws on empty text. The test then kills the
  // descendant itself, which would otherwise sleep on after the run.
  ASSERT_FALSE(pid.empty());
  ::kill(std::stoi(pid), SIGKILL);
}

TEST(ClientStatusProfile, ProfileRule) {
  EXPECT_EQ(*aws_profile_name(std::nullopt), "default");
  EXPECT_EQ(*aws_profile_name(std::string("Ops.admin_1-x")), "Ops.admin_1-x");
  // 128 characters is the longest name accepted; the list below refuses 129, along with the empty
  // name and a name with a non-ASCII letter.
  EXPECT_EQ(*aws_profile_name(std::string(128, 'p')), std::string(128, 'p'));
  for (const std::string& bad : {std::string(), std::string("a b"), std::string("a/b"),
                                 std::string(129, 'p'), std::string("prod\xc3\xa9")}) {
    const auto refused = aws_profile_name(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message,
              "Use an AWS profile name containing letters, numbers, dots, underscores or "
              "hyphens.");
  }
}

}  // namespace status_test
}  // namespace
}  // namespace tessaline::client_connections

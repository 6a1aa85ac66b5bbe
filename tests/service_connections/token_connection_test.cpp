// "connect" with a token file chosen in the scripted dialogs and read from a
// temporary directory, verified by the GitHub-like peer and saved to the
// memory store: what is stored (the token's bytes as chosen), what is
// refused before anything is sent, the read-back commit test with its
// roll-back, and the connection guard while a dialog is open.
#include "src/service_connections/token_connection.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/service_connections/command_world.h"

namespace tessaline::service_connections::test {
namespace {
namespace token_connection_test {

// Starts with a comma because connected() puts the state and the configuration object in front of
// it. The items array is empty because connecting verifies the token and lists nothing.
constexpr char kConnected[] =
    R"(,"items":[],"message":"Authenticated with the service. Selected Tessaline action limits saved."})";
constexpr char kCancelled[] =
    R"({"state":"cancelled","configuration":null,"items":[],"message":"Connection cancelled."})";
constexpr char kTokenRefused[] =
    "Choose a private token file owned by you (permissions 600), up to 8 KiB.";

// Builds the whole expected answer, so a comparison also covers the configuration the command
// reports. The configuration passed in must already be in its validated form, for example without
// a trailing slash on the endpoint.
std::string connected(const Configuration& configuration) {
  return R"({"state":"connected","configuration":)" + configuration_json(configuration) +
         kConnected;
}

using TokenConnection = CommandWorld;

// Both rows run in the same world, so the second connect replaces what the first one stored, while
// the request log and the list of shown dialogs keep growing across rows.
TEST_F(TokenConnection, StoresTheVerifiedTokenAsChosen) {
  const struct {
    const char* name;
    std::string token;
    std::string sent;  // as the peer read the Authorization header
  } cases[] = {
      {"plain", "ghp_plain0123456789", "Bearer ghp_plain0123456789"},
      // No trimming: the stored token keeps the trailing tab the file has;
      // the peer's header reader drops it from what it logs.
      {"trailing tab", "ghp_tab0123456789\t", "Bearer ghp_tab0123456789"},
  };
  for (const auto& c : cases) {
    // Both dialog answers are set up before run(), because the command goes through the message
    // and the file chooser before it returns.
    scripted.answer_message(true);
    choose(private_file("token", c.token));
    EXPECT_EQ(run("connect", github()), connected(github())) << c.name;
    EXPECT_EQ(stored(Source::github), saved_text(github(), c.token)) << c.name;
    // The log also holds the requests of earlier rows, so the last entry is the one this row
    // caused. A connect that also listed would end with the repository request instead of /user.
    const auto sent = services->requests_to(test_support::services::kGitHubHost);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().target, "/user") << c.name << ": verified, not listed";
    EXPECT_EQ(sent.back().header("Authorization"), c.sent) << c.name;
  }
  // Two rows with two dialogs give four titles, and their order shows that the confirmation comes
  // before the chooser.
  EXPECT_EQ(scripted.shown(),
            (std::vector<std::string>{"Connect source", "Choose private service token file",
                                      "Connect source", "Choose private service token file"}));
}

// Each row stops the connect at a different point: the message, the chooser, the file's
// permissions, or the token's content. The files are written while the table is built, before the
// first connect runs.
TEST_F(TokenConnection, RefusedBeforeAnythingIsSentOrStored) {
  const struct {
    const char* name;
    bool confirm;
    std::optional<std::filesystem::path> file;
    std::string answer;
  } cases[] = {
      {"declined", false, private_file("good", "ghp_good0123456789"), kCancelled},
      {"chooser closed", true, std::nullopt, kCancelled},
      {"a 0644 token file", true, private_file("open", "ghp_open0123456789", 0644), kTokenRefused},
      {"not UTF-8", true, private_file("latin1", "ghp_\xe9t\xe9"), "Invalid credential."},
      // The line feed is kept, and no header can carry it.
      {"a trailing line feed", true, private_file("lf", "ghp_lf0123456789\n"),
       "Invalid credential."},
  };
  for (const auto& c : cases) {
    scripted.answer_message(c.confirm);
    // A declined message ends the command before the chooser, so no file answer is given for that
    // row and its file stays unused.
    if (c.confirm) {
      if (c.file) {
        choose(*c.file);
      } else {
        // An empty location stands for a chooser closed without a choice, which gives the same
        // answer as declining the message.
        scripted.answer_location(std::nullopt);
      }
    }
    EXPECT_EQ(run("connect", github()), c.answer) << c.name;
    EXPECT_FALSE(stored(Source::github)) << c.name;
  }
  // Checked once after the loop, because the log covers all the rows and a single request from any
  // of them would show here.
  EXPECT_TRUE(services->requests().empty());
}

TEST_F(TokenConnection, ARefusedTokenLeavesThePreviousConnection) {
  const std::string previous = saved_text(github(), "ghp_previous");
  put_stored(Source::github, previous);
  // Here the token is well formed and does reach the peer, and the scripted 401 refuses it. The
  // saved text from before must then be unchanged.
  services->script("GET", test_support::services::kGitHubHost, "/user", reply(401, "{}"));
  scripted.answer_message(true);
  choose(private_file("token", "ghp_refused0123456789"));
  EXPECT_EQ(run("connect", github()), service_status_sentence(401));
  EXPECT_EQ(stored(Source::github), previous);
}

TEST_F(TokenConnection, AReadBackMismatchRollsBack) {
  const std::string previous = saved_text(github(), "ghp_previous");
  // The order of the passes matters. The first needs an empty store and leaves it empty. Were the
  // pass with a previous connection first, its roll-back would leave that connection in the store
  // and the other pass would not find nothing.
  for (const bool had_previous : {false, true}) {
    if (had_previous) put_stored(Source::github, previous);
    // Set again in each pass, before the connect whose read-back has to fail.
    store->armed = true;
    scripted.answer_message(true);
    choose(private_file("token", "ghp_new0123456789"));
    EXPECT_EQ(run("connect", github()), "Connection save was not verified.") << had_previous;
    // The roll-back restores the state before the connect: no entry in the first pass, the
    // previous text in the second.
    EXPECT_EQ(stored(Source::github),
              had_previous ? std::optional<std::string>(previous) : std::nullopt)
        << had_previous;
  }
}

TEST_F(TokenConnection, ReplacesOnlyItsOwnSource) {
  // The trailing slash is deliberate: this is what the command receives, while the expected saved
  // texts are built from the endpoint without it.
  const Configuration grafana =
      configuration(Source::grafana, "https://grafana.example.test/", {records::Permission::read});
  const std::string other = saved_text(
      configuration(Source::grafana, "https://grafana.example.test", {records::Permission::read}),
      "glsa_other");
  put_stored(Source::grafana, other);
  // GitHub gets an old connection as well, so the test covers a replacement beside an untouched
  // Grafana entry, not just a first save.
  store_connection(github(), "ghp_old");
  scripted.answer_message(true);
  choose(private_file("token", "ghp_new0123456789"));
  EXPECT_EQ(run("connect", github()), connected(github()));
  EXPECT_EQ(stored(Source::github), saved_text(github(), "ghp_new0123456789"));
  EXPECT_EQ(stored(Source::grafana), other);
  // The configuration is saved as validated: the trailing slash is gone.
  scripted.answer_message(true);
  choose(private_file("grafana-token", "glsa_new0123456789"));
  // Only the state is compared here; the saved text below shows how the endpoint was stored.
  EXPECT_TRUE(run("connect", grafana).starts_with(R"({"state":"connected")"));
  EXPECT_EQ(stored(Source::grafana),
            saved_text(configuration(Source::grafana, "https://grafana.example.test",
                                     {records::Permission::read}),
                       "glsa_new0123456789"));
}

TEST_F(TokenConnection, OneConnectionAtATime) {
  const Configuration grafana =
      configuration(Source::grafana, "https://grafana.example.test", {records::Permission::read});
  // Stored beforehand so that status and load have a connection to read while the other connect is
  // still open.
  store_connection(grafana, "glsa_stored");
  dialogs.hold("Choose private service token file");
  scripted.answer_message(true);
  choose(private_file("token", "ghp_first0123456789"));
  // Runs on a second thread because the held dialog keeps run() from returning until release().
  auto first = std::async(std::launch::async, [this] { return run("connect", github()); });
  // Without this wait the next connect could get in before the first one has taken the guard, and
  // the refusal would depend on thread timing.
  ASSERT_TRUE(dialogs.wait_reached());
  // No dialog answers are set up for the two refused commands, since they are turned away before
  // they would ask anything.
  EXPECT_EQ(run("connect", grafana), "Finish the current source connection first.");
  EXPECT_EQ(run("oauth", configuration(Source::google_drive, "")),
            "Finish the current source connection first.");
  EXPECT_TRUE(run("status", grafana).starts_with(R"({"state":"connected")"))
      << "the reading operations still run";
  EXPECT_TRUE(run("load", grafana).starts_with(R"({"state":"changed")"));
  // Must come before first.get(), which would otherwise wait for a dialog that nobody lets go.
  dialogs.release();
  EXPECT_EQ(first.get(), connected(github()));
  EXPECT_FALSE(flags.service_connect_busy.load());
}

TEST_F(TokenConnection, ACancelDuringTheDialogEndsTheConnection) {
  dialogs.hold("Choose private service token file");
  scripted.answer_message(true);
  choose(private_file("token", "ghp_cancelled0123456789"));
  auto first = std::async(std::launch::async, [this] { return run("connect", github()); });
  ASSERT_TRUE(dialogs.wait_reached());
  // The cancel answers at once although the dialog is still held. The open connect notices it when
  // the dialog returns, and drops the token even though a file was chosen.
  EXPECT_TRUE(run("cancel", github()).starts_with(R"({"state":"cancelled")"));
  dialogs.release();
  EXPECT_EQ(first.get(), "Account or connection changed. Retry.");
  EXPECT_TRUE(services->requests().empty()) << "a cancelled connection's token is not verified";
  EXPECT_FALSE(stored(Source::github));
}

TEST_F(TokenConnection, AnAccountChangeDuringTheVerification) {
  // The hook runs when the peer gets the verification request, so the account switches after the
  // token was sent and before the result can be saved.
  services->set_request_hook(
      [this](const test_support::services::Logged&) { sign_in_as("user-2"); });
  scripted.answer_message(true);
  choose(private_file("token", "ghp_switch0123456789"));
  EXPECT_EQ(run("connect", github()), "Account or connection changed. Retry.");
  // Neither the account that started the connect nor the one signed in since may end up with the
  // token.
  EXPECT_FALSE(stored(Source::github));
  EXPECT_FALSE(stored(Source::github, "user-2"));
}

}  // namespace token_connection_test
}  // namespace
}  // namespace tessaline::service_connections::test

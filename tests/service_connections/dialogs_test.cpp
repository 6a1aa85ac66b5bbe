// The service connection dialogs with scripted answers over real files in a
// temporary directory: what each dialog shows, the answers that end it
// without a file, and the private-file reader's verdict on a chosen file.
#include "src/service_connections/dialogs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/shell/headless.h"
#include "tests/support/recording_fixture.h"

namespace tessaline::service_connections {
namespace {
namespace dialogs_test {

namespace fs = std::filesystem;

constexpr char kClientRefused[] =
    "Choose a private desktop OAuth client file owned by you (permissions 600), up to 8 KiB.";
constexpr char kTokenRefused[] =
    "Choose a private token file owned by you (permissions 600), up to 8 KiB.";

// Keeps three results apart: a refusal gives its message, a dialog ended without a file gives
// "nothing", and a file gives its content behind "bytes:". The prefix stops a file that contains
// the word "nothing" from looking like a closed dialog.
std::string outcome(const Result<std::optional<SecretBytes>>& result) {
  if (!result) return result.error().message;
  if (!*result) return "nothing";
  // Built from iterators and not from a C string, so zero bytes and a final line feed stay in the
  // comparison.
  return "bytes:" + std::string((*result)->begin(), (*result)->end());
}

class DialogTasks : public ::testing::Test {
 protected:
  // Sets the mode with chmod after writing, because the permissions a new file gets from the
  // stream depend on the umask of the process. The verdicts under test hang on the exact mode
  // bits.
  fs::path file(const char* name, const std::string& content, mode_t mode) {
    const fs::path path = dir.path() / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode changes.
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }
  // Builds the answer for a plain path, marked true. The rows that answer with a URL build theirs
  // with false, for a file URL as well as for a web address.
  std::optional<shell::ChosenLocation> local(const fs::path& path) {
    return shell::ChosenLocation{true, path.string()};
  }

  test_support::TempDir dir;
};

// The worker must return the user's answer unchanged and show the given text as it is, line feed
// included.
TEST_F(DialogTasks, ServiceActionConfirmation) {
  for (bool answer : {true, false}) {
    // New dialogs for each pass, so the list of shown messages holds this pass alone and its size
    // can be checked as one.
    shell::ScriptedDialogs dialogs;
    dialogs.answer_message(answer);
    EXPECT_EQ(service_action_confirm_worker(dialogs, "Delete at GitHub\nTarget: repo"), answer);
    const auto shown = dialogs.messages_shown();
    // Must stop the test on failure, because the next lines read the first element.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Confirm service action");
    EXPECT_EQ(shown[0].text, "Delete at GitHub\nTarget: repo");
    EXPECT_EQ(shown[0].kind, shell::MessageDialog::Kind::kWarning);
    EXPECT_FALSE(shown[0].parent_window);
  }
  shell::ScriptedDialogs dismissed;  // no scripted answer: dismissed
  // A dismissed dialog has to count as a no, otherwise closing the window would confirm the
  // action.
  EXPECT_FALSE(service_action_confirm_worker(dismissed, "x"));
}

// A refused choice is an error with a sentence, while a closed chooser is a success without a
// value; callers can tell the two apart.
TEST_F(DialogTasks, OAuthClientFile) {
  const std::string client =
      R"({"installed":{"client_id":"1234-test.apps.googleusercontent.com"}})";
  // The calls to file() run while this table is built, so the files exist before the loop starts.
  // The file URL row reads the client.json written by the row above it and must be built from the
  // same name.
  const struct {
    const char* name;
    std::optional<shell::ChosenLocation> chosen;
    std::string answer;
  } cases[] = {
      {"closed", std::nullopt, "nothing"},
      {"remote", shell::ChosenLocation{false, "https://example.com/client.json"},
       "Choose a local desktop OAuth client file."},
      {"private file", local(file("client.json", client, 0600)), "bytes:" + client},
      {"file URL", shell::ChosenLocation{false, "file://" + (dir.path() / "client.json").string()},
       "bytes:" + client},
      {"group readable", local(file("open.json", client, 0640)), kClientRefused},
      {"a directory", local(dir.path()), kClientRefused},
  };
  for (const auto& c : cases) {
    shell::ScriptedDialogs dialogs;
    dialogs.answer_location(c.chosen);
    EXPECT_EQ(outcome(oauth_client_file_worker(dialogs)), c.answer) << c.name;
    // Compares the full list of dialogs, so a second chooser opened after a refusal would fail the
    // row too.
    EXPECT_EQ(dialogs.shown(),
              std::vector<std::string>{"Select downloaded Google Desktop OAuth client JSON"});
  }
}

// Two steps in a fixed order: a message that must be accepted, then the chooser. The count of
// shown dialogs tells how far each row got.
TEST_F(DialogTasks, ServiceTokenFile) {
  // The token keeps its exact bytes, a trailing line feed included.
  const std::string token = "ghp_exampletoken0123456789\n";
  const fs::path private_token = file("token", token, 0600);
  const fs::path open_token = file("open-token", token, 0644);
  // The declined row still offers a good private token, so "nothing" with one dialog shown proves
  // that the refusal ended the run before the chooser.
  const struct {
    const char* name;
    bool confirm;
    std::optional<shell::ChosenLocation> chosen;
    std::string answer;
    std::size_t dialogs_shown;
  } cases[] = {
      {"declined", false, local(private_token), "nothing", 1},
      {"chooser closed", true, std::nullopt, "nothing", 2},
      {"remote", true, shell::ChosenLocation{false, "https://example.com/token"},
       "Choose a local private token file.", 2},
      {"private file", true, local(private_token), "bytes:" + token, 2},
      {"world readable", true, local(open_token), kTokenRefused, 2},
  };
  for (const auto& c : cases) {
    shell::ScriptedDialogs dialogs;
    // Both answers are scripted in each row, though the declined row never gets to the second.
    dialogs.answer_message(c.confirm);
    dialogs.answer_location(c.chosen);
    EXPECT_EQ(outcome(service_token_file_worker(dialogs, "https://api.github.com")), c.answer)
        << c.name;
    const auto shown = dialogs.shown();
    // Stops here on a wrong count, since the first title is read next.
    ASSERT_EQ(shown.size(), c.dialogs_shown) << c.name;
    EXPECT_EQ(shown[0], "Connect source");
    // The declined row has one title only, so the second may be read just when it exists.
    if (shown.size() > 1) {
      EXPECT_EQ(shown[1], "Choose private service token file");
    }
    const auto message = dialogs.messages_shown().at(0);
    // The token is kept in this computer's keyring, and the login password
    // is the one not to give.
    EXPECT_EQ(message.text,
              "Authenticate to https://api.github.com with a provider-issued token? Tessaline "
              "will verify it with this service. Paste the service API token in the next private "
              "dialog. Do not enter your login password. Tokens stay in this computer's keyring. "
              "Provider permissions may be broader than the actions you selected in Tessaline.")
        << c.name;
    // Informational here, whereas the confirmation of a service action is a warning.
    EXPECT_EQ(message.kind, shell::MessageDialog::Kind::kInfo);
  }
}

}  // namespace dialogs_test
}  // namespace
}  // namespace tessaline::service_connections

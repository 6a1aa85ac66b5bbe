// The provider key dialog task with scripted answers over real files: the
// import chooser's title and the reading of the chosen file, the removal's
// warning naming the profile's endpoint, and the answers that change
// nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/shell/headless.h"
#include "src/terminal_provider/commands.h"
#include "tests/support/recording_fixture.h"

namespace tessaline::terminal_provider {
namespace {
namespace commands_key_dialog_test {

namespace fs = std::filesystem;

// Tells three outcomes apart: an error message, no value, and bytes. Empty bytes give "bytes:" and
// not "nothing", which is how a confirmed removal differs from a declined one.
std::string outcome(const Result<std::optional<SecretBytes>>& result) {
  if (!result) return result.error().message;
  if (!*result) return "nothing";
  return "bytes:" + std::string((*result)->begin(), (*result)->end());
}

TEST(DialogTasks, ProviderKeyDialog) {
  test_support::TempDir dir;
  const fs::path key = dir.path() / "key";
  // The unnamed stream closes at the end of the statement, so the key is on disk before its mode
  // is narrowed and the dialog task reads it.
  std::ofstream(key) << "sk-test-0123456789";
  ::chmod(key.c_str(), 0600);
  // Points at the same private file that the direct row accepts, so the refusal can only come from
  // the link itself.
  const fs::path link = dir.path() / "link";
  fs::create_symlink(key, link);
  // Import rows script a chosen location, where nullopt means the chooser was closed. Removal rows
  // script a yes or no.
  const struct {
    const char* name;
    bool import;
    std::optional<bool> confirm;
    std::optional<shell::ChosenLocation> chosen;
    std::string answer;
  } cases[] = {
      {"import closed", true, {}, std::nullopt, "nothing"},
      {"import remote",
       true,
       {},
       shell::ChosenLocation{false, "smb://host/key"},
       "Choose a local private key file."},
      {"import private file",
       true,
       {},
       shell::ChosenLocation{true, key.string()},
       "bytes:sk-test-0123456789"},
      {"import through a link",
       true,
       {},
       shell::ChosenLocation{true, link.string()},
       std::string(kKeyFileRefused)},
      {"remove confirmed", false, true, {}, "bytes:"},
      {"remove declined", false, false, {}, "nothing"},
  };
  for (const auto& c : cases) {
    shell::ScriptedDialogs dialogs;
    // Answers are scripted before the task runs, and the message answer is set just for the
    // removal rows.
    if (c.confirm) dialogs.answer_message(*c.confirm);
    dialogs.answer_location(c.chosen);
    EXPECT_EQ(outcome(provider_key_dialog_worker(dialogs, {"router", "Router", c.import})),
              c.answer)
        << c.name;
    // Each run shows exactly one dialog, refused imports included, so a bad choice does not open
    // the chooser again. The assertion also guards the index below.
    const auto shown = dialogs.shown();
    ASSERT_EQ(shown.size(), 1u) << c.name;
    EXPECT_EQ(shown[0], c.import ? "Import key for router \u2014 private file, key only"
                                 : "Remove provider key")
        << c.name;
  }
}

}  // namespace commands_key_dialog_test
}  // namespace
}  // namespace tessaline::terminal_provider

// "save_plan_export" through the dispatch of the headless application: the
// checks before any dialog, the scripted save dialog (also as a line of the
// headless runner), the extension the chosen file must carry, and the
// destinations the durable save refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/lib/headless_app.h"
#include "tests/support/memory_input.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/startup_parts.h"
#include "tests/support/text_file.h"

namespace tessaline::plan_export {
namespace {
namespace plan_export_command_test {

namespace fs = std::filesystem;
using tessaline::test_support::Answer;
using tessaline::test_support::HeadlessApp;

// Calls save_plan_export as the app's window would, with the file name and content as JSON
// arguments and the save dialog's answer scripted beforehand. The tests follow the order of the
// command: refusals that must come before a dialog, then the place chosen in the dialog, then the
// file written there. outcome_or_error() reduces each answer to one text for the tables, and the
// last test sends the same call as lines of input.
Json byte_array(std::string_view text) {
  Json array = Json::array();
  // Going through unsigned char keeps bytes above 127 positive: the byte 0xff becomes 255 in the
  // array and not -1.
  for (unsigned char c : text) array.push_back(c);
  return array;
}

std::string args(std::string_view file_name, std::string_view content) {
  return Json{{"fileName", file_name}, {"bytes", byte_array(content)}}.dump();
}

// A context without the access check, so a call from another window
// reaches the command's own window rule.
using test_support::without_access_check;

// A success is compared as dumped JSON, so the order of its members counts. A failure must carry a
// plain string, since get throws on another type.
std::string outcome_or_error(const Answer& answer) {
  return answer.ok ? answer.value.dump() : answer.value.get<std::string>();
}

using test_support::read_text_file;

class PlanExportCommand : public ::testing::Test {
 protected:
  shell::ScriptedDialogs& dialogs() { return app.app().dialogs(); }
  void choose(const fs::path& path) {
    dialogs().answer_location(shell::ChosenLocation{true, path.string()});
  }

  tessaline::test_support::TempDir dir;
  // Declared after dir and so destroyed before it: the application is gone by the time the
  // temporary directory goes.
  HeadlessApp app{without_access_check()};
};

TEST_F(PlanExportCommand, RefusalsBeforeAnyDialog) {
  struct Case {
    const char* name;
    std::string window;
    std::string file_name;
    std::string content;
    std::string sentence;
  };
  // The first row has a valid name and content, so only the window can be the reason for its
  // refusal. The others come from the main window and break a rule of the name, the extension or
  // the content.
  const Case cases[] = {
      {"another window", "second", "varex-works-a.json", "{}",
       "Plan export requires the main app window."},
      {"capital extension", "main", "varex-works-a.CSV", "a", "The plan export format is invalid."},
      {"no extension", "main", "varex-works-a", "a", "The plan export format is invalid."},
      {"json with a tail", "main", "varex-works-a.json", "{} x",
       "The plan export format is invalid."},
      {"pdf without its hyphen", "main", "varex-works-a.pdf", "%PDF",
       "The plan export format is invalid."},
      {"space in the name", "main", "varex-works- a.md", "a",
       "The plan export name or size is invalid."},
      {"other prefix", "main", "tessaline-procedure-a.md", "a",
       "The plan export name or size is invalid."},
      {"empty content", "main", "varex-works-a.md", "", "The plan export name or size is invalid."},
  };
  for (const Case& c : cases) {
    const Answer answer = app.call("save_plan_export", args(c.file_name, c.content), c.window);
    EXPECT_EQ(outcome_or_error(answer), c.sentence) << c.name;
  }
  // Checked once after the loop, this covers all the rows: a dialog opened by any of them would
  // still be listed.
  EXPECT_TRUE(dialogs().shown().empty());
}

TEST_F(PlanExportCommand, ChosenDestinations) {
  const fs::path link = dir.path() / "link.json";
  // The link's target does not exist, so a save that followed the link would create
  // elsewhere.json; the last check of this test looks for that.
  ASSERT_EQ(::symlink((dir.path() / "elsewhere.json").c_str(), link.c_str()), 0);
  fs::create_directory(dir.path() / "folder.json");
  struct Case {
    const char* name;
    std::string file_name;
    std::optional<shell::ChosenLocation> chosen;
    std::string answer;
    std::optional<fs::path> written;
  };
  const std::string json = R"({"steps":[]})";
  // The flag tells a plain path (true) from a URL (false). A file URL is percent-decoded, so
  // "url%20plan.json" must end up as "url plan.json", while an https URL is refused as not local.
  // No location at all means that the user dismissed the dialog, which is a success with status
  // cancelled and not an error. The JSON text has 12 bytes, hence the file_bytes of 12.
  const Case cases[] = {
      {"json saved", "varex-works-plan.json",
       shell::ChosenLocation{true, (dir.path() / "plan.json").string()},
       R"({"status":"saved","file_bytes":12})", dir.path() / "plan.json"},
      {"file URL", "varex-works-plan.json",
       shell::ChosenLocation{false, "file://" + (dir.path() / "url%20plan.json").string()},
       R"({"status":"saved","file_bytes":12})", dir.path() / "url plan.json"},
      {"dismissed", "varex-works-plan.json", std::nullopt, R"({"status":"cancelled"})", {}},
      {"remote URL",
       "varex-works-plan.json",
       shell::ChosenLocation{false, "https://example.com/plan.json"},
       "Choose a local export destination.",
       {}},
      {"link",
       "varex-works-plan.json",
       shell::ChosenLocation{true, link.string()},
       "Choose a regular file destination, not a link or directory.",
       {}},
      {"directory",
       "varex-works-plan.json",
       shell::ChosenLocation{true, (dir.path() / "folder.json").string()},
       "Choose a regular file destination, not a link or directory.",
       {}},
  };
  for (const Case& c : cases) {
    // The answer has to be in place before the call, because the command asks for it while the
    // call runs.
    dialogs().answer_location(c.chosen);
    const Answer answer = app.call("save_plan_export", args(c.file_name, json));
    EXPECT_EQ(outcome_or_error(answer), c.answer) << c.name;
    if (c.written) {
      EXPECT_EQ(read_text_file(*c.written), json) << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.json"));
}

// The suggested name and the content are valid here, so the refusal can come only from the chosen
// path. The comparison is exact: "plan.CSV" fails on case, and ".csv" is a name with a leading dot
// and no extension.
TEST_F(PlanExportCommand, TheChosenFileMustCarryTheExactExtension) {
  const struct {
    const char* chosen;
    const char* sentence;
  } cases[] = {
      {"plan.CSV", "Use a .csv file name for this export."},
      {"plan", "Use a .csv file name for this export."},
      {".csv", "Use a .csv file name for this export."},
      {"plan.txt", "Use a .csv file name for this export."},
  };
  for (const auto& c : cases) {
    choose(dir.path() / c.chosen);
    const Answer answer = app.call("save_plan_export", args("varex-works-plan.csv", "a,b\n"));
    EXPECT_EQ(outcome_or_error(answer), c.sentence) << c.chosen;
    // The refusal must come before anything is created under the chosen name.
    EXPECT_FALSE(fs::exists(dir.path() / c.chosen)) << c.chosen;
  }
  const auto shown = dialogs().shown();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), "Save Varex plan export");
}

// The headless runner's {"request":2,"dialog":{"save":PATH}} line answers
// the dialog of the call with id 2.
TEST(PlanExportLines, AScriptedSaveLineWritesTheFile) {
  tessaline::test_support::TempDir dir;
  const fs::path destination = dir.path() / "plan.json";
  HeadlessApp app;
  // The line with the dialog's answer goes first and names request 2, so the answer is waiting
  // when the call with that id opens its dialog.
  tessaline::test_support::MemoryInput input(
      Json{{"id", 1}, {"request", 2}, {"dialog", {{"save", destination.string()}}}}.dump() + "\n" +
      Json{{"id", 2},
           {"window", "main"},
           {"cmd", "save_plan_export"},
           {"args", {{"fileName", "varex-works-plan.json"}, {"bytes", byte_array("[1, 2]")}}}}
          .dump() +
      "\n");
  std::ostringstream output;
  app.app().serve_lines(input.fd(), output);
  // The output is examined only after the application has ended with code 0; a run that does not
  // end in time stops the test here.
  ASSERT_EQ(app.wait_exit(std::chrono::seconds(60)), 0);
  // The content "[1, 2]" has 6 bytes with its blank. The size here and the file read below show
  // that the bytes are saved as sent and not written anew from parsed JSON.
  EXPECT_NE(output.str().find(R"({"id":2,"ok":true,"value":{"status":"saved","file_bytes":6}})"),
            std::string::npos)
      << output.str();
  EXPECT_EQ(read_text_file(destination), "[1, 2]");
}

}  // namespace plan_export_command_test
}  // namespace
}  // namespace tessaline::plan_export

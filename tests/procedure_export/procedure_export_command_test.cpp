// "save_procedure_export" through the dispatch of the headless application
// with its scripted save dialog, and the save task on its own with a dialog
// that cancels the export while it stands open: the registry's identity
// checks and its 128 places, a cancellation before and during the dialog,
// and the identity's removal after every save.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "src/procedure_export.h"
#include "tests/lib/headless_app.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/startup_parts.h"
#include "tests/support/text_file.h"

namespace tessaline::procedure_export {
namespace {
namespace procedure_export_command_test {

namespace fs = std::filesystem;
using tessaline::test_support::Answer;
using tessaline::test_support::HeadlessApp;

// The script is 21 bytes, 10 for the first line and 11 for the second with their line feeds. The
// "file_bytes":21 in the expected outcomes is this count, so a change here means a change there.
constexpr std::string_view kScript = "#!/bin/sh\necho ready\n";
constexpr char kId[] = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// The loop variable is unsigned char so that a byte above 127 becomes a number from 128 to 255 and
// not a negative one where char is signed.
Json byte_array(std::string_view text) {
  Json array = Json::array();
  for (unsigned char c : text) array.push_back(c);
  return array;
}

// The defaults make a call that is accepted, so a refusal case replaces only the part it is about.
std::string args(std::string_view export_id,
                 std::string_view file_name = "tessaline-procedure-a.sh",
                 std::string_view content = kScript) {
  return Json{{"fileName", file_name}, {"bytes", byte_array(content)}, {"exportId", export_id}}
      .dump();
}

// A context without the access check, so a call from another window
// reaches the command's own window rule.
using test_support::without_access_check;

// Folds both kinds of answer into one string, so a single comparison covers the status and the
// text. An unexpected refusal then shows its sentence in the failure output.
std::string outcome_or_error(const Answer& answer) {
  return answer.ok ? answer.value.dump() : answer.value.get<std::string>();
}

using test_support::read_text_file;

class ProcedureExportCommand : public ::testing::Test {
 protected:
  // The registry belongs to the process and outlives the fixture. Parked identities left behind
  // would take places from later tests and break their checks for an empty registry. An identity
  // that a save has already removed is forgotten a second time here.
  void TearDown() override {
    for (const auto& id : parked_) pending_procedure_exports().forget(id);
  }
  shell::ScriptedDialogs& dialogs() { return app.app().dialogs(); }
  // The answer has to be scripted before app.call, because the dialog is asked within that call.
  void choose(const fs::path& path) {
    dialogs().answer_location(shell::ChosenLocation{true, path.string()});
  }
  // Fills the process's registry with pending saves of other identities.
  void park(int count) {
    for (int i = 0; i < count; ++i) {
      // An identity is 36 characters plus the terminating NUL. The counter fills the last group
      // with twelve digits, so 5 gives 00000000-0000-4000-8000-000000000005 and every count yields
      // a different identity.
      char id[37];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
      ASSERT_TRUE(pending_procedure_exports().register_export(id));
      // Recorded only after the registration succeeded, so TearDown forgets just what this fixture
      // added.
      parked_.emplace_back(id);
    }
  }

  // Declared before the application, so the directory is destroyed after it.
  tessaline::test_support::TempDir dir;
  HeadlessApp app{without_access_check()};
  std::vector<std::string> parked_;
};

// The four forms spell one and the same UUID, and each goes through a complete save.
TEST_F(ProcedureExportCommand, SavesAndForgetsTheIdentity) {
  const struct {
    const char* name;
    std::string export_id;
  } forms[] = {
      {"hyphenated", kId},
      {"braces", std::string("{") + kId + "}"},
      {"URN", std::string("urn:uuid:") + kId},
      {"32 digits", "6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b"},
  };
  for (const auto& form : forms) {
    // Each form gets its own file, so the content check cannot be met by what an earlier round
    // wrote.
    const fs::path destination = dir.path() / (std::string(form.name) + ".sh");
    choose(destination);
    const Answer answer = app.call("save_procedure_export", args(form.export_id));
    EXPECT_EQ(outcome_or_error(answer), R"({"status":"saved","file_bytes":21})") << form.name;
    EXPECT_EQ(read_text_file(destination), kScript) << form.name;
    EXPECT_FALSE(pending_procedure_exports().is_pending(form.export_id)) << form.name;
  }
  // The count does not depend on spelling: it would also reveal an entry kept under another form
  // than the one asked for above.
  EXPECT_EQ(pending_procedure_exports().size_for_test(), 0u);
  EXPECT_EQ(dialogs().shown().back(), "Save Tessaline procedure");
}

TEST_F(ProcedureExportCommand, Refusals) {
  // An empty chosen means that no dialog answer is scripted. Only the last case sets it, since its
  // sentence is about the chosen name: procedure.txt for a .ps1 export.
  struct Case {
    const char* name;
    std::string window;
    std::string args;
    std::optional<fs::path> chosen;
    std::string sentence;
  };
  const Case cases[] = {
      {"another window", "second", args(kId), {}, "Procedure export requires the main window."},
      {"bash script",
       "main",
       args(kId, "tessaline-procedure-a.sh", "#!/bin/bash\necho\n"),
       {},
       "Invalid procedure export format."},
      {"carriage return",
       "main",
       args(kId, "tessaline-procedure-a.sh", "#!/bin/sh\r\necho\n"),
       {},
       "Invalid procedure export format."},
      {"plan name",
       "main",
       args(kId, "varex-works-a.sh"),
       {},
       "Invalid procedure export name or size."},
      {"no UUID", "main", args("export-1"), {}, "Invalid export identity."},
      {"a text file for ps1", "main",
       args(kId, "tessaline-procedure-a.ps1", "$ErrorActionPreference = 'Stop'\n"),
       dir.path() / "procedure.txt", "Use a .ps1 file name."},
  };
  for (const Case& c : cases) {
    if (c.chosen) choose(*c.chosen);
    const Answer answer = app.call("save_procedure_export", c.args, c.window);
    EXPECT_EQ(outcome_or_error(answer), c.sentence) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "procedure.txt"));
  // Checked after all cases, so a refusal that left its identity pending would show here,
  // whichever case it was.
  EXPECT_EQ(pending_procedure_exports().size_for_test(), 0u);
}

// With 128 identities parked, kId would be the 129th and is refused. The first parked identity is
// already among the 128, so its save needs no further place and goes through.
TEST_F(ProcedureExportCommand, TheRegistryHoldsAt128PendingIdentities) {
  park(128);
  EXPECT_EQ(outcome_or_error(app.call("save_procedure_export", args(kId))),
            "Too many pending exports. Close existing Save dialogs.");
  // A pending identity still gets its place back.
  choose(dir.path() / "pending.sh");
  EXPECT_EQ(outcome_or_error(app.call("save_procedure_export", args(parked_.front()))),
            R"({"status":"saved","file_bytes":21})");
  EXPECT_EQ(read_text_file(dir.path() / "pending.sh"), kScript);
}

TEST_F(ProcedureExportCommand, ACancellationBeforeTheSaveOpensNoDialog) {
  // No save with this identity has begun yet. The cancellation is accepted all the same and takes
  // effect on the save that follows.
  ASSERT_TRUE(cancel_procedure_export(shell::Window{"main"}, kId));
  // A usable location is scripted on purpose: a save that overlooked the cancellation would write
  // never.sh and fail the checks below.
  choose(dir.path() / "never.sh");
  EXPECT_EQ(outcome_or_error(app.call("save_procedure_export", args(kId))),
            R"({"status":"cancelled"})");
  EXPECT_TRUE(dialogs().shown().empty());
  EXPECT_FALSE(fs::exists(dir.path() / "never.sh"));
}

// A dialog during which the front end cancels the export, as
// "cancel_procedure_export" would while the user picks a file.
class CancellingDialogs final : public shell::Dialogs {
 public:
  // The registry is held by reference and must outlive the dialogs. It has to be the one handed to
  // the worker, or the cancellation would not reach the save.
  CancellingDialogs(PendingExportRegistry& registry, std::string id, fs::path chosen)
      : registry_(registry), id_(std::move(id)), chosen_(std::move(chosen)) {}
  bool message(const shell::MessageDialog&) override { return false; }
  std::optional<shell::ChosenLocation> pick_file(const shell::OpenDialog&) override {
    return std::nullopt;
  }
  // Cancels first and then still returns a location, as if the user had confirmed. The worker
  // therefore cannot learn of the cancellation from the dialog's answer and has to ask the
  // registry again afterwards.
  std::optional<shell::ChosenLocation> save_file(const shell::SaveDialog& dialog) override {
    seen = dialog;
    EXPECT_TRUE(registry_.cancel(id_));
    return shell::ChosenLocation{true, chosen_.string()};
  }
  // Keeps the last request so that the test can check its fields once the worker has returned.
  shell::SaveDialog seen;

 private:
  PendingExportRegistry& registry_;
  std::string id_;
  fs::path chosen_;
};

TEST(DialogTasks, AProcedureCancelledWhileItsDialogIsOpenWritesNothing) {
  tessaline::test_support::TempDir dir;
  PendingExportRegistry registry;
  // The worker is called directly here, without the command, so the test registers the identity
  // itself. The cancel inside the dialog expects to find it.
  ASSERT_TRUE(registry.register_export(kId));
  CancellingDialogs dialogs(registry, kId, dir.path() / "procedure.sh");
  ProcedureExportSave save{
      "main", kId, "tessaline-procedure-a.sh", "sh", {kScript.begin(), kScript.end()}};
  const auto outcome = procedure_export_save_worker(dialogs, save, registry);
  // A cancellation is a successful outcome with its own status, not an error.
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(plan_export::serialize_save_outcome(*outcome), R"({"status":"cancelled"})");
  EXPECT_FALSE(fs::exists(dir.path() / "procedure.sh"));
  // An empty directory also rules out a partial or temporary file under another name.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(dialogs.seen.title, "Save Tessaline procedure");
  EXPECT_EQ(dialogs.seen.filter_name, "Procedure");
  EXPECT_EQ(dialogs.seen.extension, "sh");
  EXPECT_EQ(dialogs.seen.parent_window, "main");
}

TEST(DialogTasks, APoisonedRegistryWritesNothing) {
  tessaline::test_support::TempDir dir;
  PendingExportRegistry registry;
  ASSERT_TRUE(registry.register_export(kId));
  shell::ScriptedDialogs dialogs;
  dialogs.answer_location(shell::ChosenLocation{true, (dir.path() / "p.sh").string()});
  // Poisoned only after the registration, so the cancelled answer cannot be put down to an
  // identity that was never registered.
  registry.poison_for_test();
  ProcedureExportSave save{
      "main", kId, "tessaline-procedure-a.sh", "sh", {kScript.begin(), kScript.end()}};
  const auto outcome = procedure_export_save_worker(dialogs, save, registry);
  // The pre-dialog check finds no usable registry and answers cancelled.
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, SaveOutcome::Status::cancelled);
  // The location scripted above stays unused, because the worker stops before it opens a dialog.
  EXPECT_TRUE(dialogs.shown().empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace procedure_export_command_test
}  // namespace
}  // namespace tessaline::procedure_export

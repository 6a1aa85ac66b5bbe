// scripts/test.d/10-layers on a copy of this tree's product code and map:
// the copy as it is passes, and each single change below, an include that
// climbs, crosses or stands beside its floor, or a map that no longer says
// where a file stands, makes the stage fail and name what it found.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/recording_fixture.h"

namespace tessaline {
namespace {
namespace layers_test {

namespace fs = std::filesystem;

// The product folders the stage reads and the map whose table it reads.
void copy_tree(const fs::path& root) {
  // Each folder keeps its relative path in the copy, because the expected messages name files by
  // that path.
  for (const char* folder : {"common", "platform", "terminal-policy/src", "src"}) {
    // fs::copy makes the last folder of its target but not missing parents, which
    // "terminal-policy/src" has in an empty root.
    fs::create_directories(root / folder);
    // Without the recursive option the subfolders would be left out. No overwrite option is given,
    // so the root has to be fresh: a file already there makes the copy throw.
    fs::copy(test_support::source_path(folder), root / folder, fs::copy_options::recursive);
  }
  fs::create_directories(root / "docs");
  fs::copy_file(test_support::source_path("docs/ARCHITECTURE.md"), root / "docs/ARCHITECTURE.md");
}

// Gives an empty string for a file that cannot be opened, so a caller that must tell missing from
// empty checks first.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates the parent folders, which lets a change name a file in a folder the tree lacks, such as
// src/terminal/history/.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the whole text is written out
  // before the stage starts.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs this tree's own script with the copy's root as its argument; the changes are made to the
// copy and not to the working tree.
test_support::ProcessOutput run_stage(const fs::path& root) {
  return test_support::run_program(
      {test_support::source_path("scripts/test.d/10-layers"), root.string()});
}

// A change to the copy: `text` goes first in `file` (a new file when it has
// none), or, with `replaced`, takes the place of that text.
struct Change {
  const char* what;
  const char* file;
  const char* text;
  // nullptr selects insertion at the top; otherwise this must match the file's text exactly, so
  // rewording that part of the map means updating the row here.
  const char* replaced;
  // Each entry is searched for separately in standard output, in no particular order.
  std::vector<const char*> expected;  // lines, or parts of lines, of the stage's output
};

// The baseline for the next test: only if the untouched copy passes can a failure there be put
// down to the change.
TEST(Layers, TheTreeAsItIsStandsOnItsFloors) {
  test_support::TempDir root;
  copy_tree(root.path());
  const test_support::ProcessOutput run = run_stage(root.path());
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  // The summary is required besides exit status 0, so a run that ends quietly without reporting on
  // the includes does not pass.
  EXPECT_NE(run.out.find("includes between modules, all one way"), std::string::npos) << run.out;
}

TEST(Layers, AnIncludeOffItsFloorsOrAMapThatDriftedFailsTheStage) {
  const std::vector<Change> changes = {
      {"governed execution on the screen",
       "src/governed/runbook/records.h",
       "#include \"src/terminal/screen/screen.h\"\n",
       nullptr,
       {"upward include: src/governed/runbook/records.h:1: #include "
        "\"src/terminal/screen/screen.h\" (src/governed/runbook/records.h on floor G1 "
        "(`src/governed/runbook/`), src/terminal/screen/screen.h on floor 1 "
        "(`src/terminal/screen/`): floor G1 does not stand on floor 1)"}},
      {"the credential reader on the headless runner",
       "platform/secret_service_reader.cpp",
       "#include \"platform/shell/line_runner.h\"\n",
       nullptr,
       {"upward include: platform/secret_service_reader.cpp:1: #include "
        "\"platform/shell/line_runner.h\" (platform/secret_service_reader.cpp on floor platform "
        "(`platform/`), platform/shell/line_runner.h on floor shell (`platform/shell/`): floor "
        "shell stands above floor platform)"}},
      {"a floor below its own stands on one above",
       "src/desktop_api/records.h",
       "#include \"src/terminal/session/session.h\"\n",
       nullptr,
       {"src/desktop_api/records.h on floor 2", "floor 4 stands above floor 2"}},
      {"a unit beside it on its own floor",
       "src/terminal/screen/screen.h",
       "#include \"src/terminal/records/session_binding.h\"\n",
       nullptr,
       {"src/terminal/screen/screen.h on floor 1 (`src/terminal/screen/`), "
        "src/terminal/records/session_binding.h on floor 1 (`src/terminal/records/`): a unit "
        "beside it on its own floor"}},
      {"the core library on the window",
       "src/lib/run.cpp",
       "#include \"platform/desktop/desktop_shell.h\"\n",
       nullptr,
       {"src/lib/run.cpp on floor 9", "on floor desktop",
        "floor 9 does not stand on floor desktop"}},
      {"the policy library on the shell",
       "terminal-policy/src/envelope.h",
       "#include \"platform/shell/shell.h\"\n",
       nullptr,
       {"terminal-policy/src/envelope.h on floor policy",
        "floor policy does not stand on floor shell"}},
      {"a folder the map does not know",
       "src/terminal/history/history.h",
       "#pragma once\n",
       nullptr,
       {"map: src/terminal/history/history.h: stands on no floor of docs/ARCHITECTURE.md"}},
      {"an index heading that says another floor",
       "docs/ARCHITECTURE.md",
       "### `src/terminal/session/` (floor 5)",
       "### `src/terminal/session/` (floor 4)",
       {"the index heading of `src/terminal/session/` says floor 5, the table floor 4"}},
      {"a floor that stands on itself",
       "docs/ARCHITECTURE.md",
       "| 1 | 8 | `src/terminal/records/` |",
       "| 1 | helpers | `src/terminal/records/` |",
       {"map: docs/ARCHITECTURE.md: floor 1 stands on itself"}},
      {"a face file the table does not mark",
       "docs/ARCHITECTURE.md",
       "| `src/secure_network/` |",
       "| `src/secure_network/` (and `.h`) |",
       {"map: src/secure_network.h: stands on no floor of docs/ARCHITECTURE.md"}},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    // A new copy for each change keeps them from adding up, so a message can only come from the
    // change being tried.
    test_support::TempDir root;
    copy_tree(root.path());
    const fs::path file = root.path() / change.file;
    std::string text = fs::exists(file) ? read_text(file) : std::string();
    if (change.replaced == nullptr) {
      text = change.text + text;
    } else {
      const std::size_t at = text.find(change.replaced);
      if (at == std::string::npos) {
        ADD_FAILURE() << change.file << " holds no " << change.replaced;
        // Moves on to the next change instead of leaving the test, so one outdated row does not
        // hide the results of the rest.
        continue;
      }
      // The length is that of the old text, not the new: "| 1 | 8 |" becomes "| 1 | helpers |",
      // six characters longer, and what follows shifts along. Only the first occurrence is
      // replaced.
      text.replace(at, std::string(change.replaced).size(), change.text);
    }
    write_text(file, text);
    const test_support::ProcessOutput run = run_stage(root.path());
    // Exactly 1, so a shell's 127 for a command not found does not count as a finding.
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    for (const char* expected : change.expected) {
      EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\nin:\n" << run.out;
    }
    // A failing stage must not print the success summary as well.
    EXPECT_EQ(run.out.find("all one way"), std::string::npos) << run.out;
  }
}

}  // namespace layers_test
}  // namespace
}  // namespace tessaline

// tools/journal: the chain it prints or the sentence of the first failed
// check, and, under strace, the order of the system calls of a commit:
// exclusive creation of "pending.json", its fsync, the rename over
// "current.json", then the directory's fsync.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/recording_fixture.h"

namespace tessaline {
namespace {

using testing::binary_path;
using testing::run_program;

std::string journal_tool() {
  return binary_path("tools/journal");
}

TEST(JournalTool, PrintsTheChainOrTheFailedCheck) {
  testing::TempDir temp;
  const std::string dir = (temp.path() / "journal").string();
  const auto demo = run_program({journal_tool(), "append-demo", dir});
  ASSERT_EQ(demo.exit_code, 0) << demo.err;
  const auto shown = run_program({journal_tool(), dir});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(shown.out, demo.out);
  EXPECT_TRUE(
      std::regex_search(shown.out, std::regex("\n1 received at [0-9]+ [0-9a-f]{64}\n"
                                              "2 consume_pending at [0-9]+ [0-9a-f]{64}\n$")))
      << shown.out;

  // A second demo in the same directory never replaces the journal.
  const auto again = run_program({journal_tool(), "append-demo", dir});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "Command journal already exists.\n");

  std::ofstream(std::filesystem::path(dir) / "pending.json") << "";
  const auto interrupted = run_program({journal_tool(), dir});
  EXPECT_EQ(interrupted.exit_code, 1);
  EXPECT_EQ(interrupted.err, "Interrupted command journal commit; outcome is uncertain.\n");
  const auto missing = run_program({journal_tool(), (temp.path() / "none").string()});
  EXPECT_EQ(missing.err, "Command journal file unavailable.\n");
}

bool strace_installed() {
  return run_program({"/bin/sh", "-c", "command -v strace"}).exit_code == 0;
}

// The commit's steps in the order strace saw them, each named once: the
// journal's own files and directory only, descriptors followed from their
// opening to their fsync.
std::vector<std::string> commit_steps(const std::string& trace, const std::string& dir) {
  const std::regex open_call(
      R"re(openat\(AT_FDCWD, "([^"]*)", ([^,)]*)(?:, [0-7]+)?\) = ([0-9]+))re");
  const std::regex sync_call(R"(f(?:data)?sync\(([0-9]+)\)\s+= 0)");
  const std::regex rename_call(R"re(rename(?:at2?)?\(.*"([^"]*)",.*"([^"]*)".*\) = 0)re");
  std::map<std::string, std::string> opened;  // descriptor to the step its fsync is
  std::vector<std::string> steps;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, open_call)) {
      const std::string path = m[1];
      const std::string flags = m[2];
      if (path == dir + "/pending.json" && flags.find("O_CREAT") != std::string::npos &&
          flags.find("O_EXCL") != std::string::npos) {
        steps.push_back("create-exclusive pending.json");
        opened[m[3]] = "fsync pending.json";
      } else if (path == dir && flags.find("O_DIRECTORY") != std::string::npos) {
        opened[m[3]] = "fsync directory";
      }
    } else if (std::regex_search(line, m, sync_call)) {
      const auto step = opened.find(m[1]);
      if (step != opened.end()) {
        steps.push_back(step->second);
        opened.erase(step);
      }
    } else if (std::regex_search(line, m, rename_call)) {
      if (m[1] == dir + "/pending.json" && m[2] == dir + "/current.json")
        steps.push_back("rename pending.json current.json");
    }
  }
  return steps;
}

TEST(JournalTool, CommitOrderSeenByStrace) {
  if (!strace_installed())
    GTEST_SKIP() << "strace is not installed here (scripts/setup installs it)";
  testing::TempDir temp;
  const std::string dir = (temp.path() / "journal").string();
  const std::string trace = (temp.path() / "trace").string();
  const auto traced = run_program({"strace", "-f", "-o", trace, "-e",
                                   "trace=openat,fsync,fdatasync,rename,renameat,renameat2",
                                   journal_tool(), "append-demo", dir});
  ASSERT_EQ(traced.exit_code, 0) << traced.err;
  std::ifstream in(trace);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::string> one_commit = {
      "create-exclusive pending.json", "fsync pending.json", "rename pending.json current.json",
      "fsync directory"};
  // The opening's commit of the received event, then the append's.
  std::vector<std::string> expected = one_commit;
  expected.insert(expected.end(), one_commit.begin(), one_commit.end());
  EXPECT_EQ(commit_steps(text, dir), expected) << text;
}

}  // namespace
}  // namespace tessaline

// tools/journal: the chain it prints or the sentence of the first failed
// check, and, under strace, the order of the system calls of a commit:
// exclusive creation of "pending.json", its fsync, the rename over
// "current.json", then the directory's fsync.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/recording_fixture.h"

namespace tessaline {
namespace {
namespace journal_test {

using test_support::binary_path;
using test_support::run_program;

std::string journal_tool() {
  return binary_path("tools/journal");
}

TEST(JournalTool, PrintsTheChainOrTheFailedCheck) {
  test_support::TempDir temp;
  const std::string dir = (temp.path() / "journal").string();
  const auto demo = run_program({journal_tool(), "append-demo", dir});
  ASSERT_EQ(demo.exit_code, 0) << demo.err;
  const auto shown = run_program({journal_tool(), dir});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(shown.out, demo.out);
  std::istringstream chain(shown.out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(chain, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << shown.out;
  EXPECT_EQ(lines[0].rfind("grant ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("1 received at ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("2 consume_pending at ", 0), 0u);
  EXPECT_EQ(lines[2].size() - lines[2].rfind(' ') - 1, 64u);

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

// The quoted texts of one strace line, in order.
std::vector<std::string> quoted_texts(const std::string& line) {
  std::vector<std::string> texts;
  for (std::size_t at = line.find('"'); at != std::string::npos;) {
    const std::size_t end = line.find('"', at + 1);
    if (end == std::string::npos) break;
    texts.push_back(line.substr(at + 1, end - at - 1));
    at = line.find('"', end + 1);
  }
  return texts;
}

// What a call answered: the word after its last " = ".
std::string answer(const std::string& line) {
  const std::size_t at = line.rfind(" = ");
  if (at == std::string::npos) return {};
  const std::size_t end = line.find(' ', at + 3);
  return line.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
}

// The commit's steps in the order strace saw them, each named once: the
// journal's own files and directory only, descriptors followed from their
// opening to their fsync.
std::vector<std::string> commit_steps(const std::string& trace, const std::string& dir) {
  std::map<std::string, std::string> opened;  // descriptor to the step its fsync is
  std::vector<std::string> steps;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const auto texts = quoted_texts(line);
    if (line.find("openat(") != std::string::npos && texts.size() == 1) {
      const bool exclusive =
          line.find("O_CREAT") != std::string::npos && line.find("O_EXCL") != std::string::npos;
      if (texts[0] == dir + "/pending.json" && exclusive) {
        steps.push_back("create-exclusive pending.json");
        opened[answer(line)] = "fsync pending.json";
      } else if (texts[0] == dir && line.find("O_DIRECTORY") != std::string::npos) {
        opened[answer(line)] = "fsync directory";
      }
    } else if (line.find("sync(") != std::string::npos && answer(line) == "0") {
      const std::size_t open = line.find("sync(") + 5;
      const auto step = opened.find(line.substr(open, line.find(')', open) - open));
      if (step != opened.end()) {
        steps.push_back(step->second);
        opened.erase(step);
      }
    } else if (line.find("rename") != std::string::npos && answer(line) == "0" &&
               texts.size() == 2 && texts[0] == dir + "/pending.json" &&
               texts[1] == dir + "/current.json") {
      steps.push_back("rename pending.json current.json");
    }
  }
  return steps;
}

TEST(JournalTool, CommitOrderSeenByStrace) {
  if (!strace_installed())
    GTEST_SKIP() << "strace is not installed here (scripts/setup installs it)";
  test_support::TempDir temp;
  const std::string dir = (temp.path() / "journal").string();
  const std::string trace = (temp.path() / "trace").string();
  // The leak checker of a sanitizer build cannot run under ptrace.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string options =
      "ASAN_OPTIONS=" + std::string(asan != nullptr ? std::string(asan) + ":" : "") +
      "detect_leaks=0";
  const auto traced = run_program({"env", options, "strace", "-f", "-o", trace, "-e",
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

}  // namespace journal_test
}  // namespace
}  // namespace tessaline

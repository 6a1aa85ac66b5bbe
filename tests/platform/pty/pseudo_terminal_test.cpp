#include "platform/pty/pseudo_terminal.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <sstream>
#include <thread>

#include "platform/thread_name.h"
#include "src/terminal/session/shell_command.h"
#include "tests/support/pty_console.h"
#include "tests/support/recording_fixture.h"

namespace tessaline::platform::pty {
namespace {
namespace pseudo_terminal_test {

using namespace std::chrono_literals;
using tessaline::test_support::Console;

Command shell_script(const std::string& script) {
  return Command{"/bin/sh", {"-c", script}, {{"PATH", "/usr/bin:/bin"}}, std::nullopt};
}

// Reads until `text` has arrived; the reads must all transfer.
void read_until(PtyReader& reader, std::string_view text, std::span<std::uint8_t> buffer) {
  std::string seen;
  while (seen.find(text) == std::string::npos) {
    const IoResult result = reader.read(buffer);
    ASSERT_EQ(result.status, IoStatus::transferred);
    seen.append(reinterpret_cast<const char*>(buffer.data()), result.bytes);
  }
}

// A child in raw mode on a console of its own, past its "ready" line: the
// console's ends and the child, which runs `program` after it.
struct RawChild {
  std::unique_ptr<PtyReader> reader;
  std::unique_ptr<PtyWriter> writer;
  std::unique_ptr<Child> child;
};

void start_raw_child(const std::string& program, RawChild& out) {
  auto pair = open_pseudo_terminal({24, 80});
  ASSERT_TRUE(pair);
  auto reader = pair->master->take_reader();
  auto writer = pair->master->take_writer();
  ASSERT_TRUE(reader && writer);
  auto child = pair->slave->spawn(shell_script("stty raw -echo; echo ready; exec " + program));
  ASSERT_TRUE(child);
  pair->slave.reset();
  out = {std::move(*reader), std::move(*writer), std::move(*child)};
  std::uint8_t buffer[256];
  ASSERT_NO_FATAL_FAILURE(read_until(*out.reader, "ready", buffer));
}

// The names of the NAME=VALUE lines of `env` output.
std::set<std::string> variable_names(const std::string& output) {
  std::set<std::string> names;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos && equals > 0) names.insert(line.substr(0, equals));
  }
  return names;
}

TEST(PtyLauncher, ShellSeesOnlyTheAllowListedEnvironment) {
  ASSERT_EQ(::setenv("TESSALINE_TEST_SECRET", "do-not-leak-4f1c", 1), 0);
  ASSERT_EQ(::setenv("LANG", "C.UTF-8", 1), 0);
  // The user's shell without the user's start-up files.
  const tessaline::test_support::TempDir home;
  ASSERT_EQ(::setenv("HOME", home.path().c_str(), 1), 0);
  auto command = terminal::build_local_shell_command();
  ASSERT_TRUE(command) << command.error().message;
  std::set<std::string> expected;
  for (const auto& [name, value] : command->environment) expected.insert(name);
  EXPECT_TRUE(expected.contains("LANG"));
  EXPECT_FALSE(expected.contains("TESSALINE_TEST_SECRET"));

  // Exactly the launcher's environment: `env` itself as the program.
  Command env = *command;
  env.program = "/usr/bin/env";
  auto direct = Console::start(env);
  ASSERT_TRUE(direct);
  ASSERT_TRUE(direct->wait_for_end());
  EXPECT_EQ(variable_names(direct->output()), expected) << direct->output();
  EXPECT_NE(direct->output().find("TERM=xterm-256color"), std::string::npos);

  // Through the user's real shell, which may add its own (PWD, SHLVL).
  auto shell = Console::start(*command);
  ASSERT_TRUE(shell);
  shell->type("exec env\n");
  ASSERT_TRUE(shell->wait_for_end());
  const std::string output = shell->output();
  EXPECT_EQ(output.find("do-not-leak-4f1c"), std::string::npos) << output;
  EXPECT_EQ(output.find("TESSALINE_TEST_SECRET"), std::string::npos) << output;
  EXPECT_NE(output.find("TERM=xterm-256color"), std::string::npos) << output;
  ::unsetenv("TESSALINE_TEST_SECRET");
}

TEST(PtyLauncher, ResizeIsSeenByStty) {
  auto console = Console::start(Command{"/bin/sh", {}, {{"PATH", "/usr/bin:/bin"}}, std::nullopt},
                                TerminalSize{24, 80});
  ASSERT_TRUE(console);
  EXPECT_EQ(*console->master().size(), (TerminalSize{24, 80}));
  console->type("stty size; echo marker-one\n");
  EXPECT_TRUE(console->wait_for_text("24 80"));
  ASSERT_TRUE(console->master().resize(TerminalSize{40, 120}));
  EXPECT_EQ(*console->master().size(), (TerminalSize{40, 120}));
  console->type("stty size; exit\n");
  EXPECT_TRUE(console->wait_for_text("40 120")) << console->output();
  EXPECT_TRUE(console->wait_for_end());
}

TEST(PtyLauncher, WaitReportsCodeOrSignal) {
  struct Case {
    std::string script;
    ExitStatus status;
  };
  const Case cases[] = {
      {"exit 0", {0, std::nullopt}},
      {"exit 7", {7, std::nullopt}},
      {"kill -9 $$", {1, "Killed"}},
      {"kill -TERM $$", {1, "Terminated"}},
  };
  for (const Case& c : cases) {
    auto console = Console::start(shell_script(c.script));
    ASSERT_TRUE(console);
    auto status = console->child().wait();
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, c.status) << c.script;
    // The status stays readable, and the reaped child is never signalled.
    EXPECT_EQ(*console->child().try_wait(), c.status);
    EXPECT_TRUE(console->child().kill());
  }
}

TEST(PtyLauncher, TryWaitDoesNotBlockWhileRunning) {
  auto console = Console::start(shell_script("echo started; sleep 30"));
  ASSERT_TRUE(console);
  ASSERT_TRUE(console->wait_for_text("started"));
  auto running = console->child().try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(console->child().kill());
  EXPECT_EQ(*console->child().wait(), (ExitStatus{1, "Killed"}));
}

TEST(PtyLauncher, OutputEndsWhenTheChildIsGone) {
  auto console = Console::start(shell_script("printf 'last words'"));
  ASSERT_TRUE(console);
  ASSERT_TRUE(console->wait_for_end());
  EXPECT_EQ(console->output(), "last words");
}

TEST(PtyLauncher, WorkingDirectoryAndFailedSpawns) {
  Command pwd = shell_script("pwd");
  pwd.working_directory = "/usr/lib";
  auto console = Console::start(pwd);
  ASSERT_TRUE(console);
  ASSERT_TRUE(console->wait_for_end());
  EXPECT_EQ(console->output(), "/usr/lib\r\n");

  auto pair = open_pseudo_terminal({24, 80});
  ASSERT_TRUE(pair);
  EXPECT_FALSE(pair->slave->spawn(Command{"/nonexistent/shell", {}, {}, std::nullopt}));
  Command bad_directory = shell_script("true");
  bad_directory.working_directory = "/nonexistent/directory";
  EXPECT_FALSE(pair->slave->spawn(bad_directory));
  EXPECT_FALSE(pair->slave->spawn(Command{"/bin/sh", {}, {{"A=B", "x"}}, std::nullopt}));
}

TEST(PtyLauncher, CancelWakesABlockedReader) {
  auto pair = open_pseudo_terminal({24, 80});
  ASSERT_TRUE(pair);
  auto reader = pair->master->take_reader();
  ASSERT_TRUE(reader);
  // Nothing writes to the console and its slave stays open, so the read
  // can only end by the cancel.
  std::chrono::steady_clock::time_point woken;
  IoResult result;
  std::thread blocked([&] {
    std::uint8_t buffer[64];
    result = (*reader)->read(buffer);
    woken = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(100ms);
  const auto cancelled_at = std::chrono::steady_clock::now();
  (*reader)->canceller()->cancel();
  blocked.join();
  EXPECT_EQ(result.status, IoStatus::cancelled);
  // Well within the session's 50 ms stop bound; asserted loosely for busy machines.
  EXPECT_LT(woken - cancelled_at, 1s);

  // A cancel sent while nobody reads is kept for the next read, once.
  (*reader)->canceller()->cancel();
  std::uint8_t buffer[64];
  EXPECT_EQ((*reader)->read(buffer).status, IoStatus::cancelled);
}

TEST(PtyLauncher, CancelComesBeforeWaitingOutput) {
  RawChild raw;
  ASSERT_NO_FATAL_FAILURE(start_raw_child("cat", raw));
  auto& [reader, writer, child] = raw;
  std::uint8_t buffer[4096];

  // cat sends the line back; the pause lets it arrive first, which is the
  // case under test (were it late, the read order below would hold too).
  const std::string line = "ping";
  ASSERT_EQ(
      writer->write(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()), 1s)
          .status,
      IoStatus::transferred);
  std::this_thread::sleep_for(200ms);
  // A cancel is reported before output that is waiting, once; the output
  // stays for the next read.
  reader->canceller()->cancel();
  EXPECT_EQ(reader->read(buffer).status, IoStatus::cancelled);
  ASSERT_NO_FATAL_FAILURE(read_until(*reader, line, buffer));
  ASSERT_TRUE(child->kill());
  EXPECT_TRUE(child->wait());
}

// A writer that writes a line at a time, a little slower than the reader
// reads: while gathering, a read that follows right on the last one is
// topped up with what comes after it (on a quiet machine a read then holds
// tens of lines, not one or two).
// Every byte arrives, in order, none past the buffer, and the end still
// ends the output.
TEST(PtyLauncher, ALineAtATimeWriterArrivesWholeAndInOrder) {
  auto pair = open_pseudo_terminal({24, 80});
  ASSERT_TRUE(pair);
  auto reader = pair->master->take_reader();
  ASSERT_TRUE(reader);
  (*reader)->set_gathering(true);
  auto child = pair->slave->spawn(shell_script(
      "stty -onlcr; i=0; while [ $i -lt 2000 ]; do j=0; while [ $j -lt 20 ]; do j=$((j+1)); "
      "done; echo $i; i=$((i+1)); done"));
  ASSERT_TRUE(child);
  pair->slave.reset();
  std::string seen;
  std::uint8_t buffer[4096];
  for (;;) {
    const IoResult result = (*reader)->read(buffer);
    if (result.status == IoStatus::end_of_output) break;
    ASSERT_EQ(result.status, IoStatus::transferred);
    ASSERT_LE(result.bytes, sizeof buffer);
    seen.append(reinterpret_cast<const char*>(buffer), result.bytes);
  }
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE((*child)->wait());
}

TEST(PtyLauncher, WriterBlocksOnlyAsLongAsAsked) {
  // A raw-mode child that never reads: the console's input fills up (in
  // canonical mode the line discipline would drop the excess instead).
  RawChild raw;
  ASSERT_NO_FATAL_FAILURE(start_raw_child("sleep 300", raw));
  auto& [reader, writer, child] = raw;

  const std::vector<std::uint8_t> block(4096, 'x');
  IoResult result;
  for (int i = 0; i < 10000; ++i) {
    result = writer->write(block, 20ms);
    if (result.status != IoStatus::transferred) break;
  }
  EXPECT_EQ(result.status, IoStatus::would_block);

  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    writer->canceller()->cancel();
  });
  EXPECT_EQ(writer->write(block, 60s).status, IoStatus::cancelled);
  canceller.join();
  ASSERT_TRUE(child->kill());
  EXPECT_TRUE(child->wait());
}

TEST(PtyLauncher, OsThreadNamesAreTruncated) {
  EXPECT_EQ(os_thread_name("terminal-lifecycle"), "terminal-lifecy");
  EXPECT_EQ(os_thread_name("terminal-reader"), "terminal-reader");
  EXPECT_EQ(os_thread_name("varex-review-expiry"), "varex-review-ex");
  // A cut never splits a UTF-8 sequence: "é" starts at byte 14.
  EXPECT_EQ(os_thread_name("abcdefghijklmn\xC3\xA9xyz"), "abcdefghijklmn");

  std::string seen;
  std::thread named([&] {
    name_current_thread("terminal-lifecycle");
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    seen = buffer;
  });
  named.join();
  EXPECT_EQ(seen, "terminal-lifecy");
}

}  // namespace pseudo_terminal_test
}  // namespace
}  // namespace tessaline::platform::pty

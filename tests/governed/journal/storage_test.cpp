// Command journal storage on a real directory: the commit and what it
// leaves behind when a step fails or the process dies at it, the loader's
// refusals (leftover "pending.json", size, form, links), the phase
// appenders' preconditions, the progress and the hand-over of a finished
// runbook journal.
#include "src/governed/journal/storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/file_faults.h"
#include "tests/support/journal_fixture.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_command_journal {
namespace {
namespace storage_test {

using platform::file_io::FileOp;
using test_support::FileFaults;
using test_support::journal_binding;
using test_support::journal_digest;
using test_support::kJournalIssuedAt;
using test_support::message;
using test_support::TempDir;

namespace fs = std::filesystem;

constexpr std::uint64_t t = kJournalIssuedAt;
constexpr const char* kInterrupted = "Interrupted command journal commit; outcome is uncertain.";
constexpr const char* kMismatch = "Command journal serialization mismatch.";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct JournalDir {
  TempDir temp;
  fs::path dir = temp.path() / "journal";

  CommandJournal begin(std::optional<RunbookContext> runbook = std::nullopt) {
    auto journal = begin_command_journal(dir, journal_binding(), std::move(runbook), t);
    EXPECT_TRUE(journal) << message(journal);
    return std::move(*journal);
  }
  fs::path current() const { return dir / "current.json"; }
  fs::path pending() const { return dir / "pending.json"; }
  std::string load_message() const { return message(load_command_journal(dir)); }
};

Consumption sample_consumption(std::uint64_t deadline) {
  return *test_support::consumed_data(t + 2, deadline).consumption;
}

// Drives a journal through its appenders as far as `phase` (consume_pending
// or consumed).
void advance(CommandJournal& journal, Phase phase) {
  ASSERT_EQ(message(append_consume_pending(journal, test_support::kJournalRequestId,
                                           journal_digest('d'), t + 1)),
            "ok");
  if (phase == Phase::consume_pending) return;
  ASSERT_EQ(message(append_consumption(journal, sample_consumption(t + 12), t + 2)), "ok");
}

TEST(CommandJournalStorage, CommitsTheCanonicalTextAndLoadsItBack) {
  JournalDir j;
  CommandJournal journal = j.begin();
  EXPECT_EQ(journal.state.events.size(), 1u);
  advance(journal, Phase::consumed);
  const auto loaded = load_command_journal(j.dir);
  ASSERT_TRUE(loaded) << message(loaded);
  EXPECT_EQ(*loaded, journal.state);
  EXPECT_EQ(read_text(j.current()).substr(0, 37), R"({"binding":{"command_digest":"ccccccc)");
  EXPECT_FALSE(fs::exists(j.pending()));
  struct stat info {};
  ASSERT_EQ(::stat(j.current().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(j.dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(CommandJournalStorage, AnExistingJournalIsNeverBegunAgain) {
  JournalDir j;
  j.begin();
  const std::string before = read_text(j.current());
  EXPECT_EQ(message(begin_command_journal(j.dir, journal_binding(), std::nullopt, t + 1)),
            "Command journal already exists.");
  EXPECT_EQ(read_text(j.current()), before);
  EXPECT_FALSE(fs::exists(j.pending()));
}

TEST(CommandJournalStorage, AppenderPreconditions) {
  {
    JournalDir j;
    CommandJournal journal = j.begin();
    advance(journal, Phase::consumed);
    const std::string before = read_text(j.current());
    EXPECT_EQ(message(append_consume_pending(journal, test_support::kJournalRequestId,
                                             journal_digest('d'), t + 3)),
              "An uncertain or consumed command cannot be retried.");
    EXPECT_EQ(read_text(j.current()), before);
    EXPECT_EQ(journal.state.events.size(), 3u);
  }
  {
    // Opened again after a restart: the consume was not this process's.
    JournalDir j;
    CommandJournal first = j.begin();
    advance(first, Phase::consume_pending);
    CommandJournal reopened{j.dir, *load_command_journal(j.dir), false};
    EXPECT_EQ(message(append_consumption(reopened, sample_consumption(t + 12), t + 2)),
              "Command consumption cannot be replayed.");
    EXPECT_EQ(message(append_finished(reopened, Outcome::failed, 1, std::nullopt, t + 2)),
              "A recovered uncertain command can only be marked unknown.");
    EXPECT_EQ(
        message(append_finished(reopened, Outcome::unknown, std::nullopt, std::nullopt, t + 2)),
        "ok");
    EXPECT_EQ(*load_command_journal(j.dir), reopened.state);
  }
  {
    JournalDir j;
    CommandJournal journal = j.begin();
    EXPECT_EQ(message(append_finished(journal, Outcome::unknown, std::nullopt, std::nullopt, t)),
              "Command journal transition invalid.");
    EXPECT_EQ(message(append_consumption(journal, sample_consumption(t + 12), t)),
              "Command consumption cannot be replayed.");
  }
}

TEST(CommandJournalStorage, ProgressAndFinish) {
  JournalDir j;
  CommandJournal journal = j.begin();
  using Stage = JournalProgress::Stage;
  EXPECT_EQ(journal_progress(journal), (JournalProgress{Stage::received, std::nullopt}));
  advance(journal, Phase::consume_pending);
  EXPECT_TRUE(journal.consume_requested);
  EXPECT_EQ(journal_progress(journal), (JournalProgress{Stage::in_progress, std::nullopt}));
  ASSERT_EQ(message(append_consumption(journal, sample_consumption(t + 12), t + 2)), "ok");
  // After a consumption only "unknown" may finish the command.
  EXPECT_EQ(message(append_finished(journal, Outcome::failed, 2, std::nullopt, t + 3)),
            "Command journal transition invalid.");
  ASSERT_EQ(message(append_finished(journal, Outcome::unknown, std::nullopt, std::nullopt, t + 3)),
            "ok");
  EXPECT_FALSE(journal.consume_requested);
  EXPECT_EQ(journal_progress(journal), (JournalProgress{Stage::finished, Outcome::unknown}));
}

TEST(CommandJournalStorage, LoaderRefusesWhatTheWriterWouldNotWrite) {
  JournalDir j;
  CommandJournal journal = j.begin();
  advance(journal, Phase::consumed);
  const std::string canonical = read_text(j.current());
  const Json value = Json::parse(canonical);

  Json binding_as_array = value;
  binding_as_array["binding"] = Json::array();
  const Json binding = to_json(journal.state.binding);
  for (const auto& [key, member] : binding.items()) binding_as_array["binding"].push_back(member);
  Json runbook_null = value;
  runbook_null["runbook"] = nullptr;
  Json data_left_out = value;
  data_left_out["events"][0]["data"].erase("output_digest");

  const struct {
    const char* name;
    std::string text;
    const char* expected;
  } cases[] = {
      {"canonical", canonical, "ok"},
      {"binding in array form", binding_as_array.dump(), kMismatch},
      {"followed by a line feed", canonical + "\n", kMismatch},
      {"pretty-printed", value.dump(2), kMismatch},
      {"runbook written as null", runbook_null.dump(), kMismatch},
      {"a null member left out", data_left_out.dump(), kMismatch},
      {"32,768 bytes", canonical + std::string(32'768 - canonical.size(), ' '), kMismatch},
      {"32,769 bytes", canonical + std::string(32'769 - canonical.size(), ' '),
       "Command journal capacity exceeded."},
      {"not a journal", "[1,2,3]", "Command journal invalid."},
      {"trailing text", canonical + "x", "Command journal invalid."},
      {"a broken chain",
       [&] {
         Json broken = value;
         broken["events"][1]["data"]["at"] = t + 9;
         return broken.dump();
       }(),
       "Command journal continuity invalid."},
  };
  for (const auto& c : cases) {
    write_text(j.current(), c.text);
    EXPECT_EQ(j.load_message(), c.expected) << c.name;
  }
}

TEST(CommandJournalStorage, LeftoverPendingStopsLoadsAndAppends) {
  JournalDir j;
  CommandJournal journal = j.begin();
  write_text(j.pending(), "");
  EXPECT_EQ(j.load_message(), kInterrupted);
  EXPECT_EQ(message(append_consume_pending(journal, test_support::kJournalRequestId,
                                           journal_digest('d'), t + 1)),
            "Command journal file unavailable.");
  EXPECT_EQ(journal.state.events.size(), 1u);
  EXPECT_TRUE(fs::exists(j.pending()));  // never removed here
}

TEST(CommandJournalStorage, MissingLinkedOrDirectoryCurrentFile) {
  JournalDir j;
  j.begin();
  const fs::path saved = j.dir / "saved.json";
  fs::rename(j.current(), saved);
  EXPECT_EQ(j.load_message(), "Command journal file unavailable.");
  fs::create_symlink(saved, j.current());
  EXPECT_EQ(j.load_message(), "Command journal file invalid.");
  fs::remove(j.current());
  fs::create_directory(j.current());
  EXPECT_EQ(j.load_message(), "Command journal file invalid.");
}

TEST(CommandJournalStorage, AFailedStepLeavesTheOpenJournalAsItWas) {
  const struct {
    FileOp op;
    const char* expected;
    bool pending_left;
    bool current_ahead;
  } cases[] = {
      {FileOp::create_exclusive, "Command journal file unavailable.", false, false},
      {FileOp::write, "Command journal could not be durably written.", true, false},
      {FileOp::sync_file, "Command journal could not be durably written.", true, false},
      {FileOp::rename, "Command journal commit failed.", true, false},
      {FileOp::sync_directory, "Command journal directory durability unavailable.", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(platform::file_io::op_name(c.op)));
    JournalDir j;
    CommandJournal journal = j.begin();
    const State before = journal.state;
    const std::string before_text = read_text(j.current());
    FileFaults faults;
    faults.fail_at({c.op, "", 1}, EIO, 10);
    journal.files = &faults.io();
    EXPECT_EQ(message(append_consume_pending(journal, test_support::kJournalRequestId,
                                             journal_digest('d'), t + 1)),
              c.expected);
    EXPECT_EQ(journal.state, before);
    EXPECT_FALSE(journal.consume_requested);
    EXPECT_EQ(fs::exists(j.pending()), c.pending_left);
    EXPECT_EQ(read_text(j.current()) != before_text, c.current_ahead);
  }
}

// Appends the consume_pending event in a child that the file layer kills
// just before the first `step`; true when the child died of that SIGKILL.
bool append_killed_at(const CommandJournal& journal, FileOp step) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    FileFaults faults;
    faults.kill_at({step, "", 1});
    CommandJournal dying = journal;
    dying.files = &faults.io();
    (void)append_consume_pending(dying, test_support::kJournalRequestId, journal_digest('d'),
                                 t + 1);
    ::_exit(3);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) &&
         WTERMSIG(status) == SIGKILL;
}

TEST(CommandJournalStorage, KilledAtEachAppendStepLoadsOldNewOrUncertain) {
  enum class Seen { old_chain, new_chain, uncertain };
  const struct {
    FileOp step;
    Seen seen;
  } steps[] = {
      {FileOp::create_exclusive, Seen::old_chain}, {FileOp::write, Seen::uncertain},
      {FileOp::sync_file, Seen::uncertain},        {FileOp::close, Seen::uncertain},
      {FileOp::rename, Seen::uncertain},           {FileOp::sync_directory, Seen::new_chain},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(platform::file_io::op_name(s.step)));
    JournalDir j;
    const CommandJournal journal = j.begin();
    ASSERT_TRUE(append_killed_at(journal, s.step));
    const auto loaded = load_command_journal(j.dir);
    switch (s.seen) {
      case Seen::old_chain:
        ASSERT_TRUE(loaded) << message(loaded);
        EXPECT_EQ(*loaded, journal.state);
        break;
      case Seen::new_chain:
        ASSERT_TRUE(loaded) << message(loaded);
        ASSERT_EQ(loaded->events.size(), 2u);
        EXPECT_EQ(loaded->events[1].data.phase, Phase::consume_pending);
        break;
      case Seen::uncertain:
        EXPECT_EQ(message(loaded), kInterrupted);
        break;
    }
  }
}

TEST(CommandJournalStorage, TheCommitStepsInOrder) {
  JournalDir j;
  CommandJournal journal = j.begin();
  FileFaults faults;
  journal.files = &faults.io();
  ASSERT_EQ(message(append_consume_pending(journal, test_support::kJournalRequestId,
                                           journal_digest('d'), t + 1)),
            "ok");
  EXPECT_EQ(faults.log(),
            (std::vector<std::string>{"create_exclusive pending.json", "write pending.json",
                                      "sync_file pending.json", "close pending.json",
                                      "rename pending.json", "sync_directory journal"}));
}

TEST(CommandJournalStorage, CompletedSourceJournalHandOver) {
  {
    JournalDir j;
    CommandJournal journal = j.begin();
    advance(journal, Phase::consume_pending);
    ASSERT_EQ(
        message(append_finished(journal, Outcome::unknown, std::nullopt, std::nullopt, t + 2)),
        "ok");
    // A plain command journal is no source journal, finished or not.
    EXPECT_EQ(message(require_completed_source_journal(journal)),
              "A completed source journal is required.");
  }
  JournalDir j;
  CommandJournal journal = j.begin(test_support::journal_runbook_context());
  advance(journal, Phase::consume_pending);
  EXPECT_EQ(message(require_completed_source_journal(journal)),
            "A completed source journal is required.");
  ASSERT_EQ(message(append_finished(journal, Outcome::unknown, std::nullopt, std::nullopt, t + 2)),
            "ok");
  const auto observations = require_completed_source_journal(journal);
  ASSERT_TRUE(observations) << message(observations);
  ASSERT_EQ(observations->size(), 3u);
  EXPECT_EQ((*observations)[2]["data"]["outcome"], "unknown");
  EXPECT_EQ((*observations)[0]["runbook"], to_json(*journal.state.runbook));
  journal.state.events[1].hash = journal_digest('0');
  EXPECT_EQ(message(require_completed_source_journal(journal)),
            "Command journal continuity invalid.");
}

TEST(CommandJournalStorage, JournalDirectories) {
  EXPECT_EQ(journal_directory("/data", JournalKind::command, "abc", "g-1"),
            fs::path("/data/command-grants-v1/journals/abc/g-1"));
  EXPECT_EQ(journal_directory("/data", JournalKind::runbook, "abc", "g-1"),
            fs::path("/data/runbook-command-grants-v1/journals/abc/g-1"));
}

}  // namespace storage_test
}  // namespace
}  // namespace tessaline::terminal_command_journal

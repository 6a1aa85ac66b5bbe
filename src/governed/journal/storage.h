// Command journal storage: one journal is a directory holding
// "current.json", the canonical text of its `State`, replaced whole by a
// commit through "pending.json" (created exclusively, written, flushed,
// renamed over "current.json", then the directory flushed). A crash at any
// moment leaves the old journal, the new one, or "pending.json" beside it;
// that leftover makes every later load report the outcome as uncertain and
// every later append fail at the exclusive creation, for good: nothing here
// removes it.
//
// Every step runs on the file layer (platform/file_io) of the journal, so a
// test's fault seam reaches each one.
//
// Thread-safety: a `CommandJournal` belongs to the one task that runs its
// command; the appenders take no lock of their own. Between processes the
// exclusive creation of "pending.json" keeps two commits on one directory
// apart. Everything blocks on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/file_io.h"
#include "src/governed/journal/records.h"

namespace tessaline::terminal_command_journal {

namespace file_io = platform::file_io;

// Under the application-data directory: <root>/"journals"/<journal scope
// digest>/<grant id>.
inline constexpr std::string_view kCommandJournalRoot = "command-grants-v1";
inline constexpr std::string_view kRunbookJournalRoot = "runbook-command-grants-v1";
inline constexpr std::string_view kJournalsDirectory = "journals";
inline constexpr std::string_view kCurrentJournalFile = "current.json";
inline constexpr std::string_view kPendingJournalFile = "pending.json";
inline constexpr std::size_t kMaxJournalBytes = 32'768;

enum class JournalKind { command, runbook };

// The directory of one grant's journal; the callers derive the scope digest.
std::filesystem::path journal_directory(const std::filesystem::path& app_data, JournalKind kind,
                                        std::string_view scope_digest, std::string_view grant_id);

// The open journal of one running command. `state` is the journal as this
// process last committed it: valid, never without its received event.
// `consume_requested` is true exactly between a consume_pending and a
// finished event committed by this process, so a journal opened again after
// a restart can only be finished as "unknown".
struct CommandJournal {
  std::filesystem::path directory;
  State state;
  bool consume_requested = false;
  const file_io::FileIo* files = &file_io::system_file_io();  // not owned
};

// The journal file operations: create-new with write, create-or-truncate
// with write (for a writer whose committed file stays authoritative, so a
// file an interrupted write left is only a spent draft), or an existing
// file for reading. "Command journal file unavailable." when it cannot be
// opened (an exclusive creation also when anything is already there);
// "Command journal file invalid." for a directory, a link or another file
// that is not regular.
[[nodiscard]] Result<platform::UniqueFd> create_command_journal_file(
    const std::filesystem::path& path, const file_io::FileIo& files);
[[nodiscard]] Result<platform::UniqueFd> truncate_command_journal_file(
    const std::filesystem::path& path, const file_io::FileIo& files);
[[nodiscard]] Result<file_io::ReadableFile> open_command_journal_file(
    const std::filesystem::path& path, const file_io::FileIo& files);

// Chains `data` after the last event (its sequence and previous hash are
// replaced), validates the new journal and commits it. On success the
// journal's state is the new one; on any failure it is unchanged (a failed
// directory flush leaves "current.json" ahead of it).
[[nodiscard]] Result<void> append_command_journal_event(CommandJournal& journal, EventData data);

// Reads a retained journal and checks it: no "pending.json" beside it, at
// most 32,768 bytes, a State that validates, and a file that is exactly its
// canonical text.
[[nodiscard]] Result<State> load_command_journal(
    const std::filesystem::path& directory,
    const file_io::FileIo& files = file_io::system_file_io());

// The phase appenders of a running command; each refuses what would retry,
// replay or finish a command its process cannot vouch for, before writing.
[[nodiscard]] Result<void> append_consume_pending(CommandJournal& journal, std::string request_id,
                                                  std::string request_digest, std::uint64_t at);
[[nodiscard]] Result<void> append_consumption(CommandJournal& journal, Consumption consumption,
                                              std::uint64_t at);
[[nodiscard]] Result<void> append_finished(CommandJournal& journal, Outcome outcome,
                                           std::optional<std::int32_t> exit_code,
                                           std::optional<std::string> output_digest,
                                           std::uint64_t at);

struct JournalProgress {
  enum class Stage { received, in_progress, finished };
  Stage stage = Stage::received;
  std::optional<Outcome> outcome;  // the finished event's

  friend bool operator==(const JournalProgress&, const JournalProgress&) = default;
};
JournalProgress journal_progress(const CommandJournal& journal);

// The audit observations of a finished runbook journal, one per event
// (build_device_runbook_command_observations); "A completed source journal
// is required." without a runbook part or a finished last event.
[[nodiscard]] Result<Json> require_completed_source_journal(const CommandJournal& journal);

// What a dispatch journal service does when it opens a journal: makes the
// directory (0700) and commits the journal's first state, its received
// event at `at`. An existing "current.json" is never replaced: "Command
// journal already exists.". This platform's opener never calls it; the
// test opener and the journal tool do.
[[nodiscard]] Result<CommandJournal> begin_command_journal(
    std::filesystem::path directory, Binding binding, std::optional<RunbookContext> runbook,
    std::uint64_t at, const file_io::FileIo& files = file_io::system_file_io());

}  // namespace tessaline::terminal_command_journal

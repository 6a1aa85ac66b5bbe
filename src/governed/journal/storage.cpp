/*
 * Keeps a command journal on disk as one whole JSON text that grows only by complete, validated
 * commits. begin_command_journal writes the first state; the phase appenders build an event, and
 * append_command_journal_event chains it onto a copy of the state, validates and commits the copy,
 * and only then adopts it in memory. load_command_journal goes the other way and accepts only
 * bytes that parsing and writing again reproduce. The last event's phase decides what may follow,
 * and consume_requested records whether this process itself asked for the consumption.
 */
#include "src/governed/journal/storage.h"

#include <limits>
#include <utility>
#include <vector>

#include "src/governed/journal/validation.h"
#include "src/records/canonical_json.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal_command_journal {
namespace {

using file_io::FileErrorKind;
using file_io::FileIo;

constexpr std::string_view kFileUnavailable = "Command journal file unavailable.";
constexpr std::string_view kFileInvalid = "Command journal file invalid.";
constexpr std::string_view kCapacityExceeded = "Command journal capacity exceeded.";

// Links and files that are not regular are reported as invalid; every other error kind, such as an
// exclusive creation finding the name taken, reads as unavailable.
std::string file_failure(const file_io::FileError& error) {
  const bool invalid =
      error.kind == FileErrorKind::link || error.kind == FileErrorKind::not_regular;
  return std::string(invalid ? kFileInvalid : kFileUnavailable);
}

// The journal's stored text: its canonical form, which a load also demands.
Result<std::string> journal_text(const State& state) {
  // The size limit is inclusive: a text of exactly 32,768 bytes is accepted and one of 32,769 is
  // refused. The reader applies the same limit, so nothing written here is too large to load.
  auto text = TRY(terminal_identity::canonical_json_bounded(to_json(state), kEventCanonicalBound));
  if (text.size() > kMaxJournalBytes) return fail(std::string(kCapacityExceeded));
  return text;
}

// A status call that fails counts as present, so begin_command_journal refuses to write when it
// cannot tell whether a journal is there.
bool current_exists(const std::filesystem::path& directory, const FileIo& files) {
  const auto status = files.status(directory / kCurrentJournalFile);
  return !status || status->kind != file_io::PathKind::absent;
}

enum class Replace { allowed, refused };

// Writes `next` as "current.json" through "pending.json". Every failure
// after the exclusive creation leaves "pending.json" behind on purpose: the
// outcome of a commit that did not finish is not known.
Result<void> commit_journal_state(const std::filesystem::path& directory, const State& next,
                                  const FileIo& files, Replace replace) {
  // The text is made before any file, so a journal that is too large fails without leaving
  // "pending.json" behind.
  const std::string text = TRY(journal_text(next));
  const std::filesystem::path pending = directory / kPendingJournalFile;
  auto file = TRY(create_command_journal_file(pending, files));
  // Checked only once "pending.json" is held: an earlier check could pass and another process
  // could still commit before this one does.
  if (replace == Replace::refused && current_exists(directory, files)) {
    // Nothing of ours is in it yet, and while it exists no other commit
    // can start, so taking it back away is safe.
    file.reset();
    (void)files.remove_file(pending);
    return fail("Command journal already exists.");
  }
  // The bytes must be flushed before the rename, or a crash could leave "current.json" naming
  // incomplete content.
  if (!files.write_all(file.get(), text) || !files.sync_file_and_close(std::move(file)))
    return fail("Command journal could not be durably written.");
  if (!files.replace_by_rename(pending, directory / kCurrentJournalFile))
    return fail("Command journal commit failed.");
  // The rename changes the directory, so it needs a flush of its own to survive a power loss.
  if (!files.sync_directory(directory))
    return fail("Command journal directory durability unavailable.");
  return {};
}

Result<std::string> read_journal_file(const std::filesystem::path& path, const FileIo& files) {
  auto file = TRY(open_command_journal_file(path, files));
  // One byte of room past the limit tells a full-sized file from a larger one: a 40,000-byte file
  // yields 32,769 bytes and is refused instead of being cut short and parsed.
  std::string bytes(kMaxJournalBytes + 1, '\0');
  const auto read = file.read_up_to({reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()});
  if (!read) return fail("Command journal read failed.");
  bytes.resize(*read);
  if (bytes.size() > kMaxJournalBytes) return fail(std::string(kCapacityExceeded));
  return bytes;
}

const Event& last_event(const CommandJournal& journal) {
  return journal.state.events.back();
}

EventData event_at(Phase phase, std::uint64_t at) {
  EventData data;
  data.phase = phase;
  data.at = at;
  return data;
}

}  // namespace

std::filesystem::path journal_directory(const std::filesystem::path& app_data, JournalKind kind,
                                        std::string_view scope_digest, std::string_view grant_id) {
  const std::string_view root =
      kind == JournalKind::command ? kCommandJournalRoot : kRunbookJournalRoot;
  return app_data / root / kJournalsDirectory / scope_digest / grant_id;
}

Result<platform::UniqueFd> create_command_journal_file(const std::filesystem::path& path,
                                                       const FileIo& files) {
  auto file = files.create_exclusive(path, 0600);
  if (!file) return fail(file_failure(file.error()));
  return std::move(*file);
}

Result<platform::UniqueFd> truncate_command_journal_file(const std::filesystem::path& path,
                                                         const FileIo& files) {
  auto file = files.create_or_truncate_regular(path, 0600);
  if (!file) return fail(file_failure(file.error()));
  return std::move(*file);
}

Result<file_io::ReadableFile> open_command_journal_file(const std::filesystem::path& path,
                                                        const FileIo& files) {
  // No size bound here: the reader stops one byte past the largest journal.
  auto file = files.open_regular_for_read(path, std::numeric_limits<std::uint64_t>::max());
  if (!file) return fail(file_failure(file.error()));
  return std::move(*file);
}

Result<void> append_command_journal_event(CommandJournal& journal, EventData data) {
  const Event& last = last_event(journal);
  // After an event with sequence 2 the new one gets 3 and that event's hash. Both are set before
  // hashing, because the hash is taken over the completed data.
  data.sequence = last.data.sequence + 1;
  data.previous_hash = last.hash;
  // Works on a copy, so a failed hash, validation or commit leaves the journal's state as it was.
  State next = journal.state;
  std::string hash = TRY(event_data_hash(data));
  next.events.push_back({std::move(data), std::move(hash)});
  TRY(validate_command_journal(next));
  TRY(commit_journal_state(journal.directory, next, *journal.files, Replace::allowed));
  journal.state = std::move(next);
  return {};
}

Result<State> load_command_journal(const std::filesystem::path& directory, const FileIo& files) {
  const auto pending = files.status(directory / kPendingJournalFile);
  if (pending && pending->kind != file_io::PathKind::absent)
    return fail("Interrupted command journal commit; outcome is uncertain.");
  const std::string bytes = TRY(read_journal_file(directory / kCurrentJournalFile, files));
  auto state = records::read_json_text<State>(bytes);
  if (!state) return fail("Command journal invalid.");
  TRY(validate_command_journal(*state));
  // Only the writer's own form survives: no whitespace, no array form, no
  // runbook written as null, members in canonical order.
  if (TRY(journal_text(*state)) != bytes) return fail("Command journal serialization mismatch.");
  return std::move(*state);
}

Result<void> append_consume_pending(CommandJournal& journal, std::string request_id,
                                    std::string request_digest, std::uint64_t at) {
  if (last_event(journal).data.phase != Phase::received)
    return fail("An uncertain or consumed command cannot be retried.");
  EventData data = event_at(Phase::consume_pending, at);
  data.request_id = std::move(request_id);
  data.request_digest = std::move(request_digest);
  TRY(append_command_journal_event(journal, std::move(data)));
  // Set only after the commit, so a failed append gives no right to record a consumption or a
  // definite outcome.
  journal.consume_requested = true;
  return {};
}

Result<void> append_consumption(CommandJournal& journal, Consumption consumption,
                                std::uint64_t at) {
  // A journal at consume_pending that was loaded into a new CommandJournal has the flag false, so
  // a receipt is refused there although the phase fits.
  if (!journal.consume_requested || last_event(journal).data.phase != Phase::consume_pending)
    return fail("Command consumption cannot be replayed.");
  EventData data = event_at(Phase::consumed, at);
  data.consumption = std::move(consumption);
  return append_command_journal_event(journal, std::move(data));
}

Result<void> append_finished(CommandJournal& journal, Outcome outcome,
                             std::optional<std::int32_t> exit_code,
                             std::optional<std::string> output_digest, std::uint64_t at) {
  // Unknown passes without the flag, but the append still validates the order: a journal holding
  // only its received event cannot be finished at all, even as unknown.
  if (outcome != Outcome::unknown && !journal.consume_requested)
    return fail("A recovered uncertain command can only be marked unknown.");
  EventData data = event_at(Phase::finished, at);
  data.outcome = outcome;
  data.exit_code = exit_code;
  data.output_digest = std::move(output_digest);
  TRY(append_command_journal_event(journal, std::move(data)));
  journal.consume_requested = false;
  return {};
}

JournalProgress journal_progress(const CommandJournal& journal) {
  const EventData& last = last_event(journal).data;
  if (last.phase == Phase::received) return {JournalProgress::Stage::received, std::nullopt};
  if (last.phase == Phase::finished) return {JournalProgress::Stage::finished, last.outcome};
  return {JournalProgress::Stage::in_progress, std::nullopt};
}

Result<Json> require_completed_source_journal(const CommandJournal& journal) {
  // Validation also proves that there is an event, which last_event needs.
  TRY(validate_command_journal(journal.state));
  if (!journal.state.runbook || last_event(journal).data.phase != Phase::finished)
    return fail("A completed source journal is required.");
  return build_device_runbook_command_observations(journal.state);
}

Result<CommandJournal> begin_command_journal(std::filesystem::path directory, Binding binding,
                                             std::optional<RunbookContext> runbook,
                                             std::uint64_t at, const FileIo& files) {
  EventData received = event_at(Phase::received, at);
  // The first event has no predecessor: it takes sequence 1 and no previous hash, and validation
  // requires its time not to precede the binding's issue time.
  received.sequence = 1;
  std::string hash = TRY(event_data_hash(received));
  State state{1, std::move(binding), std::move(runbook), {}};
  state.events.push_back({std::move(received), std::move(hash)});
  // An invalid binding or event is refused before the directory is made, leaving the disk
  // untouched.
  TRY(validate_command_journal(state));
  if (!files.make_directories(directory)) return fail(std::string(kFileUnavailable));
  TRY(commit_journal_state(directory, state, files, Replace::refused));
  // Keeps a pointer to `files`, so the caller's FileIo must outlive the journal.
  return CommandJournal{std::move(directory), std::move(state), false, &files};
}

}  // namespace tessaline::terminal_command_journal

#include "src/governed/batch_controller/controller.h"

#include <utility>

#include "src/governed/journal/storage.h"
#include "src/records/canonical_bytes.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal_batch_controller {
namespace {

namespace file_io = platform::file_io;

constexpr std::uint64_t kTimeLimit = 9'007'199'254'740'992;  // 2^53
constexpr std::string_view kJournalEmpty = "Batch journal empty.";
constexpr std::string_view kJournalEncodingInvalid = "Batch journal encoding invalid.";

bool live(policy::batch::Phase phase) {
  using policy::batch::Phase;
  return phase == Phase::ready || phase == Phase::running || phase == Phase::paused;
}

bool reached(const std::optional<std::uint64_t>& deadline, std::uint64_t at) {
  return deadline.has_value() && at >= *deadline;
}

// A deadline of the run that `at` has reached: a target without a report
// past its own deadline, or a target of the current stage past the stage's.
bool deadline_passed(const policy::BatchState& state, const policy::batch::Snapshot& snapshot,
                     std::uint64_t at) {
  for (std::size_t i = 0; i < snapshot.targets.size(); ++i) {
    const policy::batch::TargetState& target = snapshot.targets[i];
    if (!target.report && reached(target.deadline, at)) return true;
    if (state.plan.targets[i].stage == snapshot.stage && reached(target.stage_deadline, at))
      return true;
  }
  return false;
}

// The next event after the journal's last, for `action` leading to `replay`.
Result<Event> chained_event(const State& journal, const BatchReplay& replay, Action action,
                            std::uint64_t at) {
  const auto snapshot = records::canonical_digest_of(policy::snapshot_batch_state(replay.state));
  if (!snapshot) return fail("Batch snapshot invalid.");
  Event event;
  event.data.sequence = journal.events.empty() ? 1 : journal.events.back().data.sequence + 1;
  if (!journal.events.empty()) event.data.previous_hash = journal.events.back().hash;
  event.data.at = at;
  event.data.action = std::move(action);
  event.data.snapshot_digest = *snapshot;
  const auto hash = canonical_digest_batch_event(event.data);
  if (!hash) return fail("Batch event invalid.");
  event.hash = *hash;
  return event;
}

Result<std::string> read_journal_text(const std::filesystem::path& path,
                                      const file_io::FileIo& files) {
  auto file = TRY(terminal_command_journal::open_command_journal_file(path, files));
  std::string bytes(kMaxBatchJournalBytes + 1, '\0');
  const auto read = file.read_up_to({reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()});
  if (!read) return fail("Command journal file unavailable.");
  if (*read > kMaxBatchJournalBytes) return fail("Batch journal capacity exceeded.");
  bytes.resize(*read);
  return bytes;
}

// The durable replacement of "current.json" by `journal`, which the caller
// knows to replay.
Result<void> store_journal(const std::filesystem::path& directory, const State& journal,
                           const file_io::FileIo& files) {
  const auto text = canonical_bytes_batch_journal_state(journal);
  if (!text) return fail(std::string(kJournalEncodingInvalid));
  if (text->size() > kMaxBatchJournalBytes) return fail("Batch journal capacity exceeded.");
  const std::filesystem::path pending = directory / kPendingBatchJournal;
  // Created or truncated: "current.json" is what a reader trusts, so a
  // "pending.json" an interrupted write left behind is a draft that never
  // took effect, and refusing to write over it would leave a batch whose
  // first write was cut short unable to start again. The handle stays open
  // until the directory is flushed.
  const platform::UniqueFd file =
      TRY(terminal_command_journal::truncate_command_journal_file(pending, files));
  if (!files.write_all(file.get(), *text) || !files.sync_file(file.get()))
    return fail("Batch intent could not be durably written.");
  if (!files.replace_by_rename(pending, directory / kCurrentBatchJournal))
    return fail("Batch journal commit failed.");
  if (!files.sync_directory(directory)) return fail("Batch directory durability unavailable.");
  return {};
}

}  // namespace

Result<void> append_batch_journal_action(BatchController& controller, const Action& action,
                                         std::uint64_t at) {
  if (!controller.writable) return fail(std::string(kBatchReadOnly));
  if (!std::holds_alternative<action::Observe>(action))
    TRY(append_batch_journal_action(controller, action::Observe{}, at));
  const State& journal = controller.journal;
  if (journal.events.empty()) return fail(std::string(kJournalEmpty));
  if (at < journal.events.back().data.at || journal.events.size() >= kMaxBatchJournalEvents)
    return fail(std::string(kBatchClockOrCapacity));

  BatchReplay next = controller.replay;
  TRY(check_batch_transition(next, action, at));
  Event event = TRY(chained_event(journal, next, action, at));
  State written = journal;
  written.events.push_back(std::move(event));
  // `journal` replays to the controller's state and the new event was made
  // by the replay's own rule from it, so the written journal replays to
  // `next`: replaying it whole again before each write would cost a run
  // of 64 targets hundreds of thousands of snapshot encodings.
  if (auto stored = store_journal(controller.directory, written, *controller.files); !stored) {
    controller.writable = false;
    return stored;
  }
  controller.journal = std::move(written);
  controller.replay = std::move(next);
  return {};
}

Result<void> write_batch_journal(const std::filesystem::path& directory, const State& journal,
                                 const file_io::FileIo& files) {
  TRY(replay_batch_journal(journal));
  return store_journal(directory, journal, files);
}

Result<void> observe_batch_deadlines(BatchController& controller, std::uint64_t at) {
  const State& journal = controller.journal;
  if (journal.events.empty()) return fail(std::string(kJournalEmpty));
  if (at >= kTimeLimit || at < journal.events.back().data.at)
    return fail(std::string(kBatchClockInvalid));
  if (!controller.writable) return {};
  const policy::batch::Snapshot snapshot = policy::snapshot_batch_state(controller.replay.state);
  if (!live(snapshot.phase) || !deadline_passed(controller.replay.state, snapshot, at)) return {};
  return append_batch_journal_action(controller, action::Observe{}, at);
}

Result<std::vector<std::size_t>> next_batch_dispatch(BatchController& controller,
                                                     std::uint64_t at) {
  if (!controller.writable) return fail(std::string(kBatchReadOnly));
  const State& journal = controller.journal;
  if (journal.events.empty()) return fail(std::string(kJournalEmpty));
  if (at < journal.events.back().data.at) return fail(std::string(kBatchClockOrCapacity));
  // The choice is made on a copy: the controller's state stays the replay
  // of its journal, and an observation is recorded only when the clock's
  // advance changed the run. A run waiting on slow targets is passed every
  // 100 ms; an event for each pass would exhaust the journal's capacity.
  policy::BatchState probe = controller.replay.state;
  auto selection = policy::select_dispatchable_batch_targets(probe, at);
  if (!selection) return fail(std::string(kBatchClockInvalid));
  if (policy::snapshot_batch_state(probe) != policy::snapshot_batch_state(controller.replay.state))
    TRY(append_batch_journal_action(controller, action::Observe{}, at));
  if (!selection->empty() && controller.replay.pending[selection->front()])
    return std::vector<std::size_t>{};
  return std::move(*selection);
}

Result<void> append_batch_claim(BatchController& controller, std::uint64_t index,
                                const policy::VerifiedGrant& grant, std::uint64_t at) {
  return append_batch_journal_action(
      controller,
      action::Claim{index, grant.grant.request_id, grant.grant.request_digest,
                    policy::batch_grant_facts(grant)},
      at);
}

Result<BatchController> begin_batch_journal(std::filesystem::path directory, Binding binding,
                                            std::uint64_t at, const file_io::FileIo& files) {
  if (!files.make_directories(directory)) return fail("Native batch storage unavailable.");
  const auto current = files.status(directory / kCurrentBatchJournal);
  if (!current || current->kind != file_io::PathKind::absent)
    return fail("Batch journal already exists.");
  auto state = policy::create_batch_state(binding.record.request.plan, binding.review_digest, at);
  if (!state) return fail("Batch journal binding invalid.");
  BatchReplay replay{std::move(*state), {}};
  replay.pending.resize(replay.state.targets.size());
  State journal{1, binding, {}};
  journal.events.push_back(TRY(chained_event(journal, replay, action::Created{}, at)));
  TRY(write_batch_journal(directory, journal, files));
  return BatchController{std::move(replay),
                         std::move(directory),
                         std::move(binding),
                         std::move(journal),
                         true,
                         &files};
}

Result<BatchController> read_batch_journal(std::filesystem::path directory, const Binding& binding,
                                           const file_io::FileIo& files) {
  // A "pending.json" beside it is a write that did not finish; the
  // committed "current.json" stays authoritative, and the run is read-only.
  const std::string text = TRY(read_journal_text(directory / kCurrentBatchJournal, files));
  auto journal = records::read_json_text<State>(text);
  if (!journal || canonical_bytes_batch_journal_state(*journal) != text)
    return fail(std::string(kJournalEncodingInvalid));
  if (journal->binding != binding) return fail("Batch journal binding invalid.");
  BatchReplay replay = TRY(replay_batch_journal(*journal));
  return BatchController{
      std::move(replay), std::move(directory), binding, std::move(*journal), false, &files};
}

}  // namespace tessaline::terminal_batch_controller

// One batch run's journal in memory (`BatchController`) and the writer that
// is the only way a journal grows: every action is checked against a copy
// of the replayed state, chained as the next event after an observation at
// its own time, and the whole journal is written durably ("pending.json",
// flushed, renamed over "current.json", the directory flushed) before the
// controller takes the new state. A failed write makes the controller
// read-only for good. The three small operations the broker and the batch
// commands use are built on it: deadline observation, the choice of the
// next dispatch and the recording of a verified grant.
//
// Invariants: `journal` is the content of the last successful durable
// write and `replay` its replay; once `writable` is false it stays false.
// A controller is guarded by its batch job's controller lock and has no
// lock of its own: every operation here runs with that lock held. The
// durable write blocks on the file system under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/file_io.h"
#include "src/governed/batch_controller/records.h"
#include "src/governed/batch_controller/replay.h"
#include "terminal-policy/src/command_grant.h"

namespace tessaline::terminal_batch_controller {

inline constexpr std::string_view kBatchJournalRoot = "batch-journals-v1";
inline constexpr std::string_view kCurrentBatchJournal = "current.json";
inline constexpr std::string_view kPendingBatchJournal = "pending.json";
inline constexpr std::size_t kMaxBatchJournalBytes = 1'048'576;

inline constexpr std::string_view kBatchReadOnly =
    "Recovered or interrupted batches are read-only. Review new authorization before another run.";
inline constexpr std::string_view kBatchClockOrCapacity =
    "Batch clock or durable event capacity exceeded.";
inline constexpr std::string_view kBatchClockInvalid = "Batch clock invalid.";

struct BatchController {
  BatchReplay replay;
  std::filesystem::path directory;  // holds "current.json"
  Binding binding;
  State journal;
  bool writable = false;
  const platform::file_io::FileIo* files = &platform::file_io::system_file_io();  // not owned
};

// Records `action` (any but `created`) at `at`, after an `observe` at the
// same time for every other action; the observation stays recorded when the
// action is then refused. Refusals that leave the controller as it was:
// kBatchReadOnly, "Batch journal empty.", kBatchClockOrCapacity (a time
// before the last event, or 1,024 events held), the transition rules' own
// sentences, "Batch snapshot invalid.", "Batch event invalid.". A failed
// write's sentence makes the controller read-only.
Result<void> append_batch_journal_action(BatchController& controller, const Action& action,
                                         std::uint64_t at);

// Replays `journal` (its sentence, and the disk untouched, when it does not
// replay), encodes it within 1,048,576 bytes and replaces "current.json" of
// `directory` through "pending.json", created or truncated: one that an
// interrupted write left behind never took effect and is written over.
Result<void> write_batch_journal(
    const std::filesystem::path& directory, const State& journal,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());

// Records an `observe` at `at` only when a deadline of the run has passed:
// a target without a report whose deadline `at` reached, or a target of the
// current stage whose stage deadline it reached. A read-only controller
// records nothing. "Batch journal empty."; kBatchClockInvalid for a time at
// or beyond 2^53 or before the last event.
Result<void> observe_batch_deadlines(BatchController& controller, std::uint64_t at);

// The targets that may be dispatched now, in the policy library's order (at
// most the plan's concurrency less the targets in flight); empty while the
// first of them has a grant request outstanding. The selection is made on a
// copy of the state, and an `observe` is recorded only when the clock's
// advance changes the run's snapshot, so a run that waits records nothing.
Result<std::vector<std::size_t>> next_batch_dispatch(BatchController& controller, std::uint64_t at);

// Records the `claim` of a verified command grant for target `index`: the
// grant's request id and digest with the binding batch_grant_facts derives.
Result<void> append_batch_claim(BatchController& controller, std::uint64_t index,
                                const policy::VerifiedGrant& grant, std::uint64_t at);

// The journal of a new run in `directory` (made 0700 with its parents): its
// one `created` event at `at` with the freshly created state's snapshot,
// written durably; a writable controller. An existing "current.json" is
// never replaced ("Batch journal already exists."). What a platform's batch
// storage does when it opens a run; this platform's storage never calls it.
Result<BatchController> begin_batch_journal(
    std::filesystem::path directory, Binding binding, std::uint64_t at,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());

// The stored journal of `directory` as a read-only controller: "current.json"
// read within 1,048,576 bytes, exactly its own canonical text, replayed, and
// bound to `binding`. A "pending.json" beside it is not read: the write it
// was part of never took effect.
Result<BatchController> read_batch_journal(
    std::filesystem::path directory, const Binding& binding,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());

}  // namespace tessaline::terminal_batch_controller

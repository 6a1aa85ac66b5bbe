// The in-memory result of replaying a batch journal: the policy library's
// batch state of the run and, per plan target, the grant request a
// `begin_grant` left pending (`BatchReplay`), and the per-target flags the
// observation reports from it (`map_batch_controller_entries`); the replay
// of a stored journal, which rebuilds that state from the journal's actions
// and proves every chained hash and snapshot digest, and the transition
// rules that decide whether one action may be recorded at a time.
//
// Plain data and stateless functions; safe from any thread. A controller's
// replay is only touched under that controller's lock.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "src/governed/batch_controller/records.h"
#include "terminal-policy/src/batch_state.h"
#include "terminal-policy/src/records/batch.h"

namespace tessaline::terminal_batch_controller {

struct PendingGrantRequest {
  std::string request_id;
  std::string request_digest;

  friend bool operator==(const PendingGrantRequest&, const PendingGrantRequest&) = default;
};

struct BatchReplay {
  policy::BatchState state;
  // One entry per plan target, in plan order, all empty at creation; a
  // begin_grant fills its target's entry and nothing empties it during a run.
  std::vector<std::optional<PendingGrantRequest>> pending;

  friend bool operator==(const BatchReplay&, const BatchReplay&) = default;
};

inline constexpr std::size_t kMaxBatchJournalEvents = 1'024;
inline constexpr std::string_view kBatchTransitionDenied = "Batch journal transition denied.";

// The replay a journal leads to: schema 1 and 1 to 1,024 events, a first
// `created` event not before the frozen record's creation, each later event
// numbered, chained to its predecessor's hash and not earlier than it, every
// hash the digest of its data, every action allowed by
// check_batch_transition at its own time and every snapshot digest that of
// the state it leads to. The first failure's sentence; nothing else is kept.
Result<BatchReplay> replay_batch_journal(const State& journal);

// Whether `action` may be recorded at `at`, and if so applies it to
// `replay`. On a refusal the replay may already hold a clock advance: the
// callers work on a copy and drop it.
Result<void> check_batch_transition(BatchReplay& replay, const Action& action, std::uint64_t at);

// One flag per per-target entry, by position: false for an absent entry;
// for a present one, true exactly when the snapshot's target state at the
// same position holds no grant_id (the request was begun and no grant is
// bound yet). `snapshot` is the unadjusted snapshot of the replay's state;
// both lists hold one entry per plan target, and an entry without a target
// state gives false.
std::vector<bool> map_batch_controller_entries(
    std::span<const std::optional<PendingGrantRequest>> pending,
    const policy::batch::Snapshot& snapshot);

}  // namespace tessaline::terminal_batch_controller

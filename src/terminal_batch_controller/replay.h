// The in-memory result of replaying a batch journal: the policy library's
// batch state of the run and, per plan target, the grant request a
// `begin_grant` left pending (`BatchReplay`), and the per-target flags the
// observation reports from it (`map_batch_controller_entries`). The replay
// itself and the transition rules grow here with the batch journal.
//
// Plain data and stateless functions; safe from any thread. A controller's
// replay is only touched under that controller's lock.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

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

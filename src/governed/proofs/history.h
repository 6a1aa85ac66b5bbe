// The read-back check of a retained runbook process record: the journal,
// grant digest and device-signed process proof that a dispatched runbook
// step command left, as the local history and the hosted API's process
// outcome receipts bring them back. The check proves the shapes, the
// six-phase journal bound to this grant, the times and the report; it
// verifies no signature (the runbook audit does that after it).
//
// Pure functions; safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/governed/proofs/grant_views.h"

namespace tessaline::terminal_runbook_process_history {

inline constexpr std::string_view kProcessProofDurability =
    "Source process proof durability unavailable. Reconciliation is required.";
inline constexpr std::size_t kMaxProcessProofBytes = 32'768;

// What a dispatched runbook command left behind: its journal as the list of
// "device_runbook_command_observation" entries (six for a complete
// dispatch), the digest of the grant it ran under and the process proof
// {outcome, signature}.
struct RetainedProcessRecord {
  Json journal;  // an array
  std::string grant_digest;
  Json process_proof;
};

// The object has exactly the named members; else the saved-authorization
// refusal.
Result<void> require_exact_members(const Json& value,
                                   std::initializer_list<std::string_view> names);

// The record against the grant: a proof of exactly {outcome, signature}
// within 32,768 canonical bytes, an outcome of its seven members, a journal
// that rebuilds soundly, names this grant and holds the six phases in
// order, and a report of its nineteen members naming this grant, step,
// consumption and finished outcome, prepared inside the dispatch window.
// The journal checks' own sentences pass; every other failure is the
// saved-authorization refusal.
Result<void> read_runbook_process_history(const RetainedProcessRecord& record,
                                          const terminal_runbook_broker::RunbookGrantView& grant);

// The sentence whenever a process proof would have to be retained durably
// on this platform.
std::unexpected<Error> process_proof_durability_error();

}  // namespace tessaline::terminal_runbook_process_history

// Whether a command journal is sound: its grant binding, its runbook part,
// and the hash-chained events with their phase order and the content each
// phase must (and may only) carry. Storage validates before every write and
// after every load, so a journal that fails here is neither written nor
// trusted.
//
// Pure functions over their arguments; safe from any thread.
#pragma once

#include "common/result.h"
#include "src/governed/journal/records.h"

namespace tessaline::terminal_command_journal {

inline constexpr std::size_t kMaxJournalEvents = 6;
// How long a grant may live, in seconds.
inline constexpr std::uint64_t kMaxGrantLifetime = 300;
// How far past its consumption a command may still be dispatched.
inline constexpr std::uint64_t kMaxDispatchWindow = 15;

// Identifiers, canonical UUIDs, lower-case digests, a 128-character
// lower-case signature and a lifetime of 1 to 300 seconds; every failure is
// "Command journal binding invalid.".
[[nodiscard]] Result<void> validate_journal_binding(const Binding& binding);

// The binding, the runbook part, the schema version and the number of
// events, then each event in order: sequence and previous hash, time order
// (below 2^53 in a runbook journal), its hash, the phase transition, the
// phase's content, no member outside its phase, and a dispatch before the
// consumption's deadline. The first rule that fails gives its sentence.
[[nodiscard]] Result<void> validate_command_journal(const State& journal);

}  // namespace tessaline::terminal_command_journal

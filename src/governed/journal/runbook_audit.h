// The two readings of a source-bound (runbook step) command journal: the
// local observation of the journal this device retained for a runbook
// grant, which claims nothing the journal cannot prove (never a retry, a
// dispatch or a service-attested outcome), and the audit journal rebuilt
// from the per-event observations that came back with a process proof,
// which must be one sound journal in full before an audit trusts it.
//
// Pure functions but for the journal load; safe from any thread.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/file_io.h"
#include "src/governed/journal/records.h"
#include "terminal-policy/src/records/grant.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal_command_journal {

inline constexpr std::string_view kLocalObservationKind = "terminal_runbook_local_observation";

// The journal's binding equals the one the grant, its digest and its
// envelope form, and its runbook part names the grant's proposal, session,
// step source, state, conditions and authority and the grant's request as
// the original one. "Source-bound journal unavailable." without a runbook
// part; "Retained runbook metadata does not match the original
// authorization." for any difference.
[[nodiscard]] Result<void> check_retained_runbook_metadata(const State& journal,
                                                           const policy::runbook::Grant& grant,
                                                           std::string_view grant_digest,
                                                           const policy::Envelope& envelope);

// Loads the journal in `directory`, checks it against the authorization and
// summarises it as the 27-member "terminal_runbook_local_observation".
[[nodiscard]] Result<Json> observe_source_bound_journal(
    const std::filesystem::path& directory, const policy::runbook::Grant& grant,
    std::string_view grant_digest, const policy::Envelope& envelope,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());

// {"data", "hash"} copied from an observation (each null when missing).
Json observation_event_value(const Json& observation);

// Rebuilds the journal from its audit observations (one per event, in
// order), each of exactly six members with the first one's binding and
// runbook part and its data written in full, then validates it.
[[nodiscard]] Result<State> validate_runbook_audit_journal(std::span<const Json> observations);

}  // namespace tessaline::terminal_command_journal

// The checks a runbook command journal passes before a consumed command may
// be dispatched: the runbook part of the journal (`RunbookContext`) against
// the grant times of the journal's binding.
//
// Pure functions over their arguments; safe from any thread.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "src/governed/runbook/records.h"

namespace tessaline::terminal_command_journal {

// The context names one exact step (schema 1, its kind, canonical ids, a
// well-formed step source, nine lower-case digests) and the binding was
// issued no earlier than the original device-signed request and at most
// 120 seconds after it, with an expiry below 2^53. Any failure is "Runbook
// journal source context invalid.".
[[nodiscard]] Result<void> check_runbook_journal_source(
    const terminal_runbook::RunbookContext& context, std::uint64_t issued_at,
    std::uint64_t expires_at);

}  // namespace tessaline::terminal_command_journal

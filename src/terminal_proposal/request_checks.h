// Shape checks of the records the front end sends before anything is
// looked up, signed or sent: a command proposal prepared from a diagnosis
// may only be the finite public diagnostic proposal (one of three fixed
// literal texts with small fixed limits).
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "common/result.h"
#include "src/terminal_proposal/selection.h"

namespace tessaline::terminal_provider {

inline constexpr std::string_view kOnlyFiniteDiagnosticProposal =
    "Only the finite public diagnostic proposal is supported.";

// The proposal id parses as a UUID in any of its forms; revision 1 to 128;
// previous_digest absent exactly at revision 1 and otherwise 64 lower-case
// hexadecimal digits; the literal one of "Varex Works", "VAREX_REVIEW_READY"
// and "VAREX_REVIEW_OK" byte for byte; timeout 1 to 300 seconds; output
// limit 1 to 1,048,576 bytes. kOnlyFiniteDiagnosticProposal otherwise.
[[nodiscard]] Result<void> check_finite_diagnostic_proposal(
    const terminal_proposal::Selection& selection);

}  // namespace tessaline::terminal_provider

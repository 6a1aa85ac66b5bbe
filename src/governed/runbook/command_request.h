// The `terminal_runbook_command_request`: the device-signed request of one
// runbook step command (schema 1), or of a compensation, which names the
// execution it undoes (schema 2, with a `compensation` member). The
// preparation signs its signing text; the issuance review and the runbook
// authorization rebuild the text to check a signature.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace tessaline::terminal_runbook {

inline constexpr std::string_view kRunbookCommandRequestKind = "terminal_runbook_command_request";
inline constexpr std::string_view kRunbookCommandRequestTag = "varex-runbook-command-request-v";

// "varex-runbook-command-request-v<schema_version>", a line feed and the
// request's canonical JSON (at most 65,536 bytes) once the record has
// exactly its members and kind; a compensation request must name another
// source and proposal than its own. The conditions sentence, or the
// sentence of the compensation check or the canonical writer.
Result<std::string> runbook_command_request_record(const Json& request);

}  // namespace tessaline::terminal_runbook

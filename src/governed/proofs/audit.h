// The runbook audit: whether a retained runbook command outcome can be
// shown as proven. It ties the retained journal to exactly this grant, the
// original device-signed grant request to exactly the request the grant
// names (rebuilt from the grant and the journal's runbook context), and
// both that request's signature and the process proof's signature to the
// one device key the journal's own runbook context records, never a key a
// caller supplies. It writes nothing and keeps nothing.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "common/crypto.h"
#include "common/json.h"
#include "common/result.h"
#include "src/governed/proofs/grant_views.h"
#include "src/governed/proofs/history.h"

namespace tessaline::terminal_runbook_audit {

inline constexpr std::string_view kRunbookDeviceSignatureUnavailable =
    "Original runbook device signature unavailable.";
inline constexpr std::string_view kProcessSignatureUnavailable =
    "Original device process observation signature unavailable.";
inline constexpr std::string_view kAuditMetadataInvalid = "Runbook audit metadata invalid.";

// The retained record against its original proof {request, signature} and
// the grant: the process proof as it was retained, or the first failure
// (the history check's and the journal check's sentences pass unchanged).
Result<Json> audit_runbook_journal(
    const terminal_runbook_process_history::RetainedProcessRecord& record,
    const Json& original_proof, const terminal_runbook_broker::RunbookGrantView& grant);

// Exactly 64 lower-case hexadecimal characters as the 32-byte key; else the
// saved-authorization refusal.
Result<crypto::Ed25519PublicKey> decode_device_public_hex(std::string_view text);

std::unexpected<Error> runbook_device_signature_error();

}  // namespace tessaline::terminal_runbook_audit

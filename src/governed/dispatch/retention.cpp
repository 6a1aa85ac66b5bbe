/*
 * Compares a process proof with the journal, the token and the operation request it has to
 * describe, then answers that it cannot be kept durably. The interface object forwards to the free
 * function, which runs the checks first, so a broken journal or an oversized proof still answers
 * with its own sentence. No call leaves state behind.
 */
#include "src/governed/dispatch/retention.h"

#include "common/crypto.h"
#include "common/json_equality.h"
#include "src/governed/proofs/history.h"
#include "src/governed/runbook/value_rules.h"
#include "src/records/canonical_json.h"

namespace tessaline::terminal_runbook_process_retention {
namespace {

constexpr std::uint64_t kRequestBound = 65'536;

using terminal_runbook_process_history::process_proof_durability_error;

using terminal_runbook::member_or_null;

class SystemRetention final : public ProcessProofRetention {
 public:
  Result<void> retain(const RunbookDispatch& dispatch, const RunbookDispatchToken& token,
                      const Json& process_proof) const override {
    return retained_process_proof(dispatch, token, process_proof);
  }
};

}  // namespace

Result<std::string> hash_process_retention_request(const policy::boundary::Request& request) {
  const std::string text = TRY(terminal_identity::canonical_json_bounded(
      policy::boundary::serialize_boundary_request(request), kRequestBound));
  return crypto::sha256_hex(text);
}

Result<std::string> check_process_retention(const RunbookDispatch& dispatch,
                                            const RunbookDispatchToken& token,
                                            const Json& process_proof) {
  // Runs first because its result is the reference the proof's own journal is compared with below.
  const Json observations =
      TRY(terminal_command_journal::require_completed_source_journal(dispatch.journal));
  const Json& outcome = member_or_null(process_proof, "outcome");
  const Json& prepared_at = member_or_null(outcome, "prepared_at");
  // The order of these tests matters: the number is read as 64-bit only once its type is known to
  // be an unsigned integer.
  if (observations.size() != 6 || !json_equal(member_or_null(outcome, "journal"), observations) ||
      !is_unsigned_integer(prepared_at) || prepared_at.get<std::uint64_t>() != token.prepared_at)
    return process_proof_durability_error();
  // The operation request is part of what the journal vouches for: one
  // without a digest is a journal fault, not an encoding one.
  const auto operation_digest = hash_process_retention_request(dispatch.operation_request);
  if (!operation_digest) return fail("Command journal invalid.");
  const Json& recorded = member_or_null(outcome, "operation_digest");
  // The type test has to precede get_ref, which needs a string. The match is exact, so the same
  // digest in upper-case hex is refused.
  if (!recorded.is_string() || recorded.get_ref<const std::string&>() != *operation_digest)
    return process_proof_durability_error();
  // Encoding comes last, so a proof that is both mismatched and too large reports the mismatch.
  return terminal_identity::canonical_json_bounded(
      process_proof, terminal_runbook_process_history::kMaxProcessProofBytes);
}

Result<void> retained_process_proof(const RunbookDispatch& dispatch,
                                    const RunbookDispatchToken& token, const Json& process_proof) {
  // Only a failure matters here, and TRY returns it; the canonical text is dropped.
  TRY(check_process_retention(dispatch, token, process_proof));
  // Where the platform offers durable retention the canonical proof is
  // kept here; this one offers none.
  return process_proof_durability_error();
}

const ProcessProofRetention& system_process_proof_retention() {
  // Built on the first call, with initialisation the language makes thread-safe. It has no fields,
  // so callers can share it.
  static const SystemRetention retention;
  return retention;
}

}  // namespace tessaline::terminal_runbook_process_retention

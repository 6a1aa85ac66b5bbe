/*
 * Decides whether a retained runbook outcome can be shown as proven, going from the record to the
 * grant, on to the original request and last to two device signatures. The history and journal
 * checks come first, because later steps read members of the record without testing for them
 * again. The request is then rebuilt from the grant and the journal's first entry, and the stored
 * request has to equal it. One key, taken from that same entry, must verify both signatures. The
 * first step that fails ends the audit with its error.
 */
#include "src/governed/proofs/audit.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/hex.h"
#include "common/json_equality.h"
#include "src/governed/journal/runbook_audit.h"
#include "src/governed/proofs/grant_request_signing.h"
#include "src/governed/proofs/report.h"
#include "src/governed/runbook/records.h"
#include "src/governed/runbook/value_rules.h"
#include "src/records/canonical_bytes.h"
#include "src/records/canonical_json.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal_runbook_audit {
namespace {

using terminal_runbook::member_or_null;
using terminal_runbook_broker::require_saved_authorization;
using terminal_runbook_process_history::require_exact_members;

// The grant request the grant names, with the issue time the journal's
// runbook context recorded for it (copied as it stands, null when absent).
Json expected_grant_request(const policy::runbook::Grant& grant, const Json& context) {
  // The stored request must have exactly these thirteen members, since one more or one less
  // changes both the comparison and the digest in audit_runbook_journal. The issue time cannot
  // come from the grant, because same_grant_binding lets a grant be issued up to 120 seconds after
  // its request.
  Json out = Json::object();
  out["schema_version"] = 1;
  out["kind"] = terminal_runbook::kGrantRequestKind;
  out["tenant_id"] = grant.tenant_id;
  out["workspace_id"] = grant.workspace_id;
  out["request_id"] = grant.request_id;
  out["device_id"] = grant.device_id;
  out["issued_at"] = member_or_null(context, "original_issued_at");
  out["proposal_id"] = grant.proposal_id;
  out["review_digest"] = grant.review_digest;
  out["authority_digest"] = grant.authority_digest;
  out["source"] = records::write_json(grant.source);
  out["source_state_digest"] = grant.source_state_digest;
  out["conditions_digest"] = grant.conditions_digest;
  return out;
}

// A value of another type counts as a mismatch: get_ref runs only after the type test, so it
// cannot throw here.
bool is_text(const Json& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// A signature text in its one spelling: unpadded base64url of 64 bytes.
std::optional<crypto::Ed25519Signature> signature_bytes(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::optional<std::vector<std::uint8_t>> bytes =
      base64url_decode(value.get_ref<const std::string&>());
  // The size is settled before the copy into the fixed 64-byte array. 64 bytes take 86 unpadded
  // characters.
  if (!bytes || bytes->size() != 64) return std::nullopt;
  crypto::Ed25519Signature out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

bool verifies(const crypto::Ed25519PublicKey& key, const crypto::Ed25519Signature& signature,
              std::string_view tag, std::string_view canonical) {
  // For a request this must give the same bytes as runbook_grant_signing_text, or no signature
  // verifies. With the 31-character request tag and 500 bytes of JSON the text is 31 + 1 + 500 =
  // 532 bytes.
  std::string text;
  text.reserve(tag.size() + 1 + canonical.size());
  text.append(tag).push_back('\n');
  text.append(canonical);
  return crypto::ed25519_verify_strict(
      key, signature,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                    text.size()));
}

}  // namespace

Result<crypto::Ed25519PublicKey> decode_device_public_hex(std::string_view text) {
  TRY(require_saved_authorization(is_lower_hex_text(text, 64)));
  const std::optional<std::vector<std::uint8_t>> bytes = hex_decode(text);
  // Keeps the copy below within the 32-byte key.
  TRY(require_saved_authorization(bytes && bytes->size() == 32));
  crypto::Ed25519PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::unexpected<Error> runbook_device_signature_error() {
  return fail(std::string(kRunbookDeviceSignatureUnavailable));
}

Result<Json> audit_runbook_journal(
    const terminal_runbook_process_history::RetainedProcessRecord& record,
    const Json& original_proof, const terminal_runbook_broker::RunbookGrantView& grant) {
  TRY(terminal_runbook_process_history::read_runbook_process_history(record, grant));
  TRY(require_saved_authorization(record.grant_digest == grant.packet.digest));
  // The history check proved the journal an array of six.
  const auto& entries = record.journal.get_ref<const Json::array_t&>();
  TRY(terminal_command_journal::validate_runbook_audit_journal(
      std::span<const Json>(entries.data(), entries.size())));
  // From here on both members are known to exist, which the const lookups by key below depend on.
  TRY(require_exact_members(original_proof, {"request", "signature"}));

  const Json& context = member_or_null(entries.front(), "runbook");
  const Json expected = expected_grant_request(grant.grant, context);
  // Once the two are equal, the digest and the signed bytes below are formed from `expected` and
  // no longer from the stored request.
  TRY(require_saved_authorization(json_equal(original_proof["request"], expected)));
  const std::optional<std::string> digest = records::canonical_digest_value(expected);
  if (!digest) return fail(std::string(kAuditMetadataInvalid));
  // The fresh digest must agree with both the grant and the journal context, so neither of them
  // can name a different request.
  TRY(require_saved_authorization(
      *digest == grant.grant.request_digest &&
      is_text(member_or_null(context, "original_request_id"), grant.grant.request_id) &&
      is_text(member_or_null(context, "original_request_digest"), grant.grant.request_digest)));

  const std::optional<crypto::Ed25519Signature> request_signature =
      signature_bytes(original_proof["signature"]);
  // A malformed signature ends in the saved-authorization refusal, while a well-formed one that
  // does not verify gives the device signature sentence.
  TRY(require_saved_authorization(request_signature.has_value()));
  const Json& device_hex = member_or_null(context, "device_public_hex");
  TRY(require_saved_authorization(device_hex.is_string()));
  const crypto::Ed25519PublicKey key =
      TRY(decode_device_public_hex(device_hex.get_ref<const std::string&>()));
  const std::optional<std::string> request_bytes = records::canonical_bytes_value(expected);
  TRY(require_saved_authorization(request_bytes.has_value()));
  if (!verifies(key, *request_signature, terminal_runbook_authorization::kNativeRunbookRequestTag,
                *request_bytes))
    return runbook_device_signature_error();

  const Json& proof = record.process_proof;
  const std::optional<crypto::Ed25519Signature> proof_signature =
      signature_bytes(proof["signature"]);
  TRY(require_saved_authorization(proof_signature.has_value()));
  // The proof's signature is checked over the canonical bytes of its outcome, so these are formed
  // again here; a failure of the canonical writer is returned unchanged.
  const std::string outcome_bytes = TRY(terminal_identity::canonical_json_bounded(
      proof["outcome"], terminal_runbook_process_history::kMaxProcessProofBytes));
  if (!verifies(key, *proof_signature, terminal_runbook_outcome::kProcessOutcomeTag, outcome_bytes))
    return fail(std::string(kProcessSignatureUnavailable));
  return proof;
}

}  // namespace tessaline::terminal_runbook_audit

/*
 * Accepts a process outcome receipt only if the grant, the request view, the device key and the
 * receipt all agree with each other and with the caller's scope, actor and source.
 * verify_process_outcome_receipt first decodes the grant, because the later comparisons take their
 * expected values from it. The view and the receipt are then matched field by field, and the proof
 * inside the receipt goes to the runbook audit last. The helpers return plain booleans or empty
 * optionals, which the caller turns into the saved-authorization refusal.
 */
#include "src/governed/proofs/receipts.h"

#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/hex.h"
#include "common/json_equality.h"
#include "src/governed/batch/grant_records.h"
#include "src/governed/proofs/audit.h"
#include "src/governed/proofs/grant_views.h"
#include "src/governed/proofs/history.h"
#include "src/governed/runbook/records.h"
#include "src/governed/runbook/value_rules.h"
#include "src/records/canonical_bytes.h"
#include "src/records/canonical_json.h"
#include "src/records/record_reader.h"
#include "src/records/workspace_scope.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal_runbook_process_history {
namespace {

using terminal_runbook::is_integer_in;
using terminal_runbook::member_or_null;
using terminal_runbook_broker::require_saved_authorization;

// One limit in canonical bytes for three things: the receipt packet, the grant packet and the
// grant decoded from the packet's payload.
constexpr std::uint64_t kPacketBound = 65'536;

bool is_text(const Json& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// The grant packet read and its payload decoded, each exactly as received:
// the packet written back is the value, the payload the grant's own
// canonical text, and the digest the grant's.
Result<terminal_runbook_broker::RunbookGrantView> read_grant(const Json& grant_packet) {
  Result<policy::GrantPacket> packet = terminal_batch::read_grant_packet(grant_packet);
  // The reader's own error is dropped on purpose of the contract: has_value turns it into the
  // saved-authorization refusal, where a plain TRY would pass the reader's sentence on.
  TRY(require_saved_authorization(packet.has_value()));
  Result<terminal_runbook::runbook::Grant> grant =
      policy::read_payload_record<terminal_runbook::runbook::Grant>(packet->envelope.payload);
  TRY(require_saved_authorization(grant.has_value()));
  // Writing the packet back and comparing it with the input catches whatever the reader would
  // accept but not reproduce, such as a second spelling of a value.
  TRY(require_saved_authorization(json_equal(policy::to_json(*packet), grant_packet)));
  const std::string canonical = TRY(
      terminal_identity::canonical_json_bounded(policy::runbook::to_json(*grant), kPacketBound));
  // The digest is computed again from the decoded grant, so the packet's own digest is only ever
  // compared, not relied on. An empty optional counts as a refusal.
  const std::optional<std::string> digest = terminal_runbook::digest_runbook_grant(*grant);
  TRY(require_saved_authorization(canonical == packet->envelope.payload && digest &&
                                  *digest == packet->digest));
  return terminal_runbook_broker::RunbookGrantView{std::move(*packet), std::move(*grant)};
}

// The grant must have been requested by this very actor in this scope. Its source is a typed
// record, so it is written to JSON before being compared with the caller's value.
bool grant_fits(const terminal_runbook::runbook::Grant& grant, const policy::Scope& scope,
                std::string_view actor_id, const Json& source) {
  return grant.schema_version == 1 && grant.kind == "terminal_runbook_command_grant" &&
         grant.revision == 1 && grant.tenant_id == scope.tenant_id &&
         grant.workspace_id == scope.workspace_id && grant.requester_id == actor_id &&
         json_equal(records::write_json(grant.source), source);
}

// Members are indexed directly, so the exact-member check must have run. The view's proof is not
// looked at here; it is passed on to the audit.
bool view_fits(const Json& view, const policy::Scope& scope, std::string_view actor_id,
               const terminal_runbook_broker::RunbookGrantView& grant) {
  return is_integer_in(view["schema_version"], 1, 1) &&
         is_text(view["kind"], "terminal_runbook_grant_request_view") &&
         is_text(view["tenant_id"], scope.tenant_id) &&
         is_text(view["workspace_id"], scope.workspace_id) && is_text(view["actor_id"], actor_id) &&
         is_text(view["grant_id"], grant.grant.grant_id) &&
         is_text(view["grant_digest"], grant.packet.digest) && view["dispatch_authorized"] == false;
}

// The device key text in its one spelling (43 characters of unpadded
// base64url for 32 bytes), as lower-case hex.
std::optional<std::string> device_key_hex(std::string_view text) {
  const std::optional<std::vector<std::uint8_t>> bytes = base64url_decode(text);
  // The length is tested because text can decode cleanly and still not be a key: 31 bytes give
  // nullopt, 32 bytes give 64 hex digits.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return hex_lower(*bytes);
}

// Needs a journal with at least one entry, because front() on an empty span is undefined, and a
// receipt whose exact members were already proved.
bool receipt_fits(const Json& receipt_packet, const policy::Scope& scope, std::string_view actor_id,
                  const terminal_runbook_broker::RunbookGrantView& grant,
                  std::string_view device_public_key, std::string_view device_hex,
                  std::span<const Json> journal) {
  const Json& receipt = receipt_packet["receipt"];
  const Json& proof = receipt["proof"];
  // The proof's inner shape has not been proved yet, so its members are read through
  // member_or_null and not by direct indexing.
  const Json& report = member_or_null(member_or_null(proof, "outcome"), "report");
  const Json& context = member_or_null(journal.front(), "runbook");
  // Two digests nest: proof_digest covers the proof, and the packet digest covers the whole
  // receipt, including proof_digest. A change inside the proof therefore breaks both. Each
  // optional is tested in the chain below just before it is dereferenced.
  const std::optional<std::string> proof_digest = records::canonical_digest_value(proof);
  const std::optional<std::string> receipt_digest = records::canonical_digest_value(receipt);
  const Json& received_at = receipt["received_at"];
  return is_integer_in(receipt["schema_version"], 1, 1) &&
         is_text(receipt["kind"], kProcessOutcomeReceiptKind) &&
         is_text(receipt["tenant_id"], scope.tenant_id) &&
         is_text(receipt["workspace_id"], scope.workspace_id) &&
         is_text(receipt["requester_id"], actor_id) &&
         is_text(receipt["device_id"], grant.grant.device_id) &&
         is_text(receipt["grant_id"], grant.grant.grant_id) &&
         is_text(receipt["grant_digest"], grant.packet.digest) &&
         json_equal(receipt["consumption_id"], member_or_null(report, "consumption_id")) &&
         json_equal(receipt["operation_id"], member_or_null(report, "operation_id")) &&
         is_text(receipt["device_public_key"], device_public_key) &&
         receipt["independent_process_witness"] == false &&
         receipt["execution_retry_authorized"] == false &&
         receipt["dependency_unlock_authorized"] == false &&
         is_text(member_or_null(context, "device_public_hex"), device_hex) && proof_digest &&
         is_text(receipt["proof_digest"], *proof_digest) && receipt_digest &&
         is_text(receipt_packet["digest"], *receipt_digest) && is_unsigned_integer(received_at) &&
         received_after_finish(journal, received_at.get<std::uint64_t>());
}

}  // namespace

bool received_after_finish(std::span<const Json> journal, std::uint64_t received_at) {
  // The size is tested here because this function is also open to callers that have not counted
  // the entries. Equal times pass: with a finish at 500, a receipt at 500 is accepted and one at
  // 499 refused.
  if (received_at >= terminal_runbook::kSafeIntegerBound || journal.size() < 6) return false;
  const Json& finished_at = member_or_null(member_or_null(journal[5], "data"), "at");
  return is_unsigned_integer(finished_at) && finished_at.get<std::uint64_t>() <= received_at;
}

Result<Json> verify_process_outcome_receipt(const Json& receipt_packet,
                                            const Json& grant_request_view,
                                            const Json& grant_packet, const policy::Scope& scope,
                                            std::string_view actor_id, const Json& source,
                                            std::string_view device_public_key) {
  // The scope check and the two size limits run before any member is read, so their own sentences
  // win over the saved-authorization refusal when several things are wrong.
  TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  TRY(terminal_identity::canonical_json_bounded(receipt_packet, kPacketBound));
  TRY(terminal_identity::canonical_json_bounded(grant_packet, kPacketBound));
  TRY(require_exact_members(receipt_packet, {"receipt", "digest"}));
  terminal_runbook_broker::RunbookGrantView grant = TRY(read_grant(grant_packet));
  TRY(require_saved_authorization(grant_fits(grant.grant, scope, actor_id, source)));

  const Json& receipt = receipt_packet["receipt"];
  TRY(require_exact_members(
      receipt, {"schema_version", "kind", "tenant_id", "workspace_id", "requester_id", "device_id",
                "grant_id", "grant_digest", "consumption_id", "operation_id", "proof_digest",
                "proof", "device_public_key", "received_at", "independent_process_witness",
                "execution_retry_authorized", "dependency_unlock_authorized"}));
  TRY(require_exact_members(grant_request_view,
                            {"schema_version", "kind", "tenant_id", "workspace_id", "actor_id",
                             "grant_id", "grant_digest", "proof", "dispatch_authorized"}));
  TRY(require_saved_authorization(view_fits(grant_request_view, scope, actor_id, grant)));

  const Json& journal = member_or_null(member_or_null(receipt["proof"], "outcome"), "journal");
  // Exactly six entries are required before the span below is built with a fixed length of 6 and
  // before receipt_fits reads its front.
  TRY(require_saved_authorization(journal.is_array() && journal.size() == 6));
  const auto& entries = journal.get_ref<const Json::array_t&>();
  // The hex form comes from the caller's key, not from the receipt. receipt_fits then compares the
  // text form with the receipt and the hex form with the runbook context of the first journal
  // entry.
  const std::optional<std::string> device_hex = device_key_hex(device_public_key);
  TRY(require_saved_authorization(device_hex.has_value()));
  TRY(require_saved_authorization(receipt_fits(receipt_packet, scope, actor_id, grant,
                                               device_public_key, *device_hex,
                                               std::span<const Json>(entries.data(), 6))));

  // A receipt carries its journal only inside the proof, so the record's journal is copied from
  // there, while the grant digest comes from the decoded grant.
  const RetainedProcessRecord record{journal, grant.packet.digest, receipt["proof"]};
  TRY(terminal_runbook_audit::audit_runbook_journal(record, grant_request_view["proof"], grant));
  return receipt_packet;
}

}  // namespace tessaline::terminal_runbook_process_history

/*
 * Checks the hosted API's grant view and grant request view before other code relies on them, and
 * derives the key of a local journal directory. The grant view comes first: its outer members are
 * compared with the caller's scope and user, then the packet is decoded and the grant inside is
 * compared again with the same values and the selection. The resulting RunbookGrantView is what
 * the request view is matched against, by grant id and digest. Both views are tested for their
 * keys before a member is read.
 */
#include "src/governed/proofs/grant_views.h"

#include <optional>

#include "common/uuid.h"
#include "src/governed/batch/grant_records.h"
#include "src/governed/runbook/projections.h"
#include "src/governed/runbook/value_rules.h"
#include "src/records/canonical_bytes.h"
#include "src/records/canonical_json.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal_runbook_broker {
namespace {

constexpr std::size_t kMaxGrantPayloadBytes = 32'768;

// Decides which state, consumption id and outcome may stand together. "issued" with a consumption
// id is refused, and "consumed" with a canonical id and "unobserved" passes unless issued_only is
// set. An unknown state is refused.
bool state_fits(const Json& view, bool issued_only) {
  const Json& state = view["state"];
  const Json& consumption = view["consumption_id"];
  const Json& outcome = view["process_outcome"];
  if (state == "issued") return consumption.is_null() && outcome.is_null();
  if (issued_only) return false;
  if (state == "revoked" || state == "expired") return consumption.is_null() && outcome.is_null();
  if (state == "consumed")
    return consumption.is_string() &&
           uuid::is_canonical_uuid(consumption.get_ref<const std::string&>()) &&
           outcome == "unobserved";
  return false;
}

// The payload is the grant's own canonical text, and the packet names the
// grant by its digest.
std::optional<terminal_runbook::runbook::Grant> decode_grant(const policy::GrantPacket& packet) {
  const std::string& payload = packet.envelope.payload;
  Result<terminal_runbook::runbook::Grant> grant =
      policy::read_payload_record<terminal_runbook::runbook::Grant>(payload);
  if (!grant || payload.size() > kMaxGrantPayloadBytes) return std::nullopt;
  // Writing the decoded grant again and comparing bytes leaves one accepted spelling: a payload
  // with an extra space may decode to the same grant but is refused.
  const std::optional<std::string> canonical = policy::canonical_record_bytes(*grant);
  if (!canonical || *canonical != payload) return std::nullopt;
  // The digest is recomputed from the grant, so callers can use packet.digest as the digest of the
  // decoded grant.
  const std::optional<std::string> digest = terminal_runbook::digest_runbook_grant(*grant);
  if (!digest || *digest != packet.digest) return std::nullopt;
  return std::move(*grant);
}

// The view's outer members were compared already, but they stand apart from the packet, so the
// grant inside has to name the same scope and user itself.
bool grant_matches(const terminal_runbook::runbook::Grant& grant, const policy::Scope& scope,
                   std::string_view actor_id, std::string_view device_id, std::string_view grant_id,
                   const terminal_runbook::GrantSelection& selection) {
  return grant.kind == "terminal_runbook_command_grant" && grant.schema_version == 1 &&
         grant.revision == 1 && grant.tenant_id == scope.tenant_id &&
         grant.workspace_id == scope.workspace_id && grant.requester_id == actor_id &&
         grant.device_id == device_id && grant.grant_id == grant_id &&
         grant.proposal_id == selection.proposal_id &&
         grant.review_digest == selection.review_digest &&
         grant.authority_digest == selection.authority_digest && grant.source == selection.source;
}

}  // namespace

Result<void> require_saved_authorization(bool flag) {
  // Gives a plain condition the form TRY needs to return early. The condition is evaluated before
  // the call, so a lookup that depends on another test must follow it behind && or in a later TRY.
  if (!flag) return fail(std::string(terminal_runbook::kSavedRunbookAuthorization));
  return {};
}

Result<RunbookGrantView> runbook_grant_packet_view(
    const Json& view, const policy::Scope& scope, std::string_view actor_id,
    std::string_view device_id, std::string_view grant_id,
    const terminal_runbook::GrantSelection& selection, bool issued_only) {
  TRY(require_saved_authorization(static_cast<bool>(terminal_runbook::all_keys_present(
      view, {"schema_version", "kind", "tenant_id", "workspace_id", "actor_id", "packet", "state",
             "consumption_id", "process_outcome", "dispatch_authorized"}))));
  // state_fits stands last, and its lookups by key rely on the key check above.
  TRY(require_saved_authorization(
      terminal_runbook::is_integer_in(view["schema_version"], 1, 1) &&
      view["kind"] == "terminal_runbook_grant_view" && view["tenant_id"] == scope.tenant_id &&
      view["workspace_id"] == scope.workspace_id && view["actor_id"] == actor_id &&
      view["dispatch_authorized"] == false && state_fits(view, issued_only)));
  Result<policy::GrantPacket> packet = terminal_batch::read_grant_packet(view["packet"]);
  TRY(require_saved_authorization(packet.has_value()));
  std::optional<terminal_runbook::runbook::Grant> grant = decode_grant(*packet);
  TRY(require_saved_authorization(grant.has_value()));
  TRY(require_saved_authorization(
      grant_matches(*grant, scope, actor_id, device_id, grant_id, selection)));
  return RunbookGrantView{std::move(*packet), std::move(*grant)};
}

// The pointer returned leads into `view`, so the caller must keep that document alive and
// unchanged while using it.
Result<const Json*> runbook_grant_request_view(const Json& view, const policy::Scope& scope,
                                               std::string_view actor_id,
                                               const RunbookGrantView& grant) {
  TRY(require_saved_authorization(static_cast<bool>(terminal_runbook::all_keys_present(
      view, {"schema_version", "kind", "tenant_id", "workspace_id", "actor_id", "grant_id",
             "grant_digest", "proof", "dispatch_authorized"}))));
  TRY(require_saved_authorization(
      terminal_runbook::is_integer_in(view["schema_version"], 1, 1) &&
      view["kind"] == "terminal_runbook_grant_request_view" &&
      view["tenant_id"] == scope.tenant_id && view["workspace_id"] == scope.workspace_id &&
      view["actor_id"] == actor_id && view["grant_id"] == grant.grant.grant_id &&
      view["grant_digest"] == grant.packet.digest && view["dispatch_authorized"] == false));
  const Json& proof = view["proof"];
  TRY(require_saved_authorization(
      static_cast<bool>(terminal_runbook::all_keys_present(proof, {"request", "signature"}))));
  // Only the size limit matters here, so the text is dropped. The request and signature inside are
  // not examined; verify_runbook_grant_request and audit_runbook_journal do that.
  TRY(terminal_identity::canonical_json_bounded(proof, 32'768));
  return &proof;
}

// Trailing slashes are all removed, so "host", "host/" and "host//" give the same key, and an
// origin of slashes alone becomes empty.
Result<std::string> runbook_history_key(std::string_view origin, const policy::Scope& scope,
                                        std::string_view actor_id) {
  TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  // The order of the three elements is part of the key: changing it gives a different digest for
  // the same user and workspace, and journals kept under the old key would no longer be found.
  Json key = Json::array();
  key.push_back(origin);
  key.push_back(actor_id);
  key.push_back(records::scope_to_value(scope));
  std::optional<std::string> digest = records::canonical_digest_value(key);
  TRY(require_saved_authorization(digest.has_value()));
  return std::move(*digest);
}

}  // namespace tessaline::terminal_runbook_broker

/*
 * Takes one runbook dispatch from a newly opened journal through consume_pending and consumed to
 * its finish. A signed request is prepared first, the verified answer to it is recorded next, and
 * the window check then issues the token that the worker runs under. The record's pending request
 * and consumption id change together with the last journal phase, and the steps before the finish
 * test them against each other. Where a step appends to the journal, its checks come first, then
 * the append, then the change to the record's own fields.
 */
#include "src/governed/dispatch/consumption.h"

#include <utility>

#include "common/hex.h"
#include "common/uuid.h"
#include "src/governed/proofs/grant_binding.h"
#include "src/governed/proofs/grant_request_signing.h"
#include "src/governed/runbook/value_rules.h"
#include "src/records/canonical_bytes.h"
#include "src/records/canonical_json.h"
#include "src/records/workspace_scope.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal_runbook_dispatch {
namespace {

using terminal_command_journal::Phase;

std::unexpected<Error> refuse() {
  return fail(std::string(kRunbookConsumptionRefusal));
}

// Wrapped in TRY, a false condition ends the calling operation at once with the shared refusal.
// The whole condition is evaluated before the call, so null and presence tests must stand to the
// left of the && that guards their use.
Result<void> require(bool condition) {
  if (!condition) return refuse();
  return {};
}

// Needs at least one event, since back() on an empty sequence is undefined.
Phase last_phase(const RunbookDispatch& dispatch) {
  return dispatch.journal.state.events.back().data.phase;
}

// The type test comes first because get_ref throws when the value is not a string.
bool is_text(const Json& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// The consumption names exactly the grant the dispatch holds.
bool names_grant(const policy::runbook::Consumed& c, const RunbookDispatch& dispatch) {
  const policy::runbook::Grant& g = dispatch.grant;
  // All thirteen members must match. grant_digest is the one compared with the dispatch itself,
  // which keeps the digest beside its copy of the grant.
  return c.tenant_id == g.tenant_id && c.workspace_id == g.workspace_id &&
         c.requester_id == g.requester_id && c.device_id == g.device_id &&
         c.grant_id == g.grant_id && c.grant_digest == dispatch.grant_digest &&
         c.command_digest == g.command_digest && c.proposal_id == g.proposal_id &&
         c.review_digest == g.review_digest && c.authority_digest == g.authority_digest &&
         c.source == g.source && c.source_state_digest == g.source_state_digest &&
         c.conditions_digest == g.conditions_digest;
}

// The record around a journal opened for `verified`: a copy of the grant,
// its digest, the device key, the operation request, nothing pending.
RunbookDispatch runbook_dispatch_record(terminal_command_journal::CommandJournal journal,
                                        const policy::VerifiedRunbookGrant& verified,
                                        std::string_view device_public_hex,
                                        policy::boundary::Request operation_request) {
  RunbookDispatch dispatch;
  dispatch.journal = std::move(journal);
  dispatch.grant = verified.grant;
  dispatch.grant_digest = verified.digest;
  dispatch.device_public_hex = device_public_hex;
  dispatch.operation_request = std::move(operation_request);
  return dispatch;
}

}  // namespace

Json write_consume_request(const ConsumeRequest& request) {
  return records::write_json(request);
}

std::optional<std::string> canonical_digest_consume_request(const ConsumeRequest& request) {
  return records::canonical_digest_value(write_consume_request(request));
}

Result<RunbookDispatch> open_runbook_dispatch(const RunbookDispatchOpening& opening) {
  // Both tests run before the opener is called, so a grant that does not fit its authorization
  // never gets a journal opened for it.
  TRY(require(opening.now < terminal_runbook::kSafeIntegerBound &&
              terminal_runbook_broker::same_grant_binding(opening.authorization, opening.grant)));
  const std::string& device_public_hex = opening.authorization.device_public_hex;
  terminal_command_journal::CommandJournal journal =
      TRY(terminal_command_journal::runbook_dispatch_context(
          opening.grant, device_public_hex, opening.authorization.request.issued_at,
          opening.opener));
  return runbook_dispatch_record(std::move(journal), opening.grant, device_public_hex,
                                 opening.operation_request);
}

Result<SignedConsumeRequest> prepare_runbook_consume_request(RunbookDispatch& dispatch,
                                                             const ConsumeRequestSigning& signing) {
  const std::uint64_t now = signing.now;
  // The stored key is lower-case hex text, so the signing key is brought to the same form before
  // the comparison.
  TRY(require(hex_lower(signing.key.public_key()) == dispatch.device_public_hex));
  // The window includes its start and excludes its end: for a grant issued at 100 and expiring at
  // 200, times 100 and 199 pass and 200 is refused.
  TRY(require(now < terminal_runbook::kSafeIntegerBound && now >= dispatch.grant.issued_at &&
              now < dispatch.grant.expires_at));
  // A second call while a request is pending stops here, so one dispatch has at most one
  // unanswered consume request. The pending entry is cleared by a recorded consumption or by the
  // finish.
  TRY(require(last_phase(dispatch) == Phase::received && !dispatch.pending_consume_request));

  Result<std::string> request_id = uuid::random_v4(signing.random);
  // A failing random source is reported as the shared refusal, and its own error is dropped.
  TRY(require(request_id.has_value()));
  const ConsumeRequest request{1,
                               std::string(kConsumeRequestKind),
                               dispatch.grant.tenant_id,
                               dispatch.grant.workspace_id,
                               std::move(*request_id),
                               dispatch.grant.device_id,
                               now,
                               dispatch.grant.grant_id,
                               dispatch.grant_digest};
  // This one value gives the text to be signed and is later moved into the body, so the signature
  // covers exactly the request that the body carries.
  Json request_value = write_consume_request(request);
  // The size limit and the digest are settled before the append, so a request that is too large or
  // has no digest leaves no event in the journal.
  const std::string canonical =
      TRY(terminal_identity::canonical_json_bounded(request_value, kMaxConsumeRequestBytes));
  const std::optional<std::string> digest = canonical_digest_consume_request(request);
  TRY(require(digest.has_value()));

  TRY(terminal_command_journal::append_consume_pending(dispatch.journal, request.request_id,
                                                       *digest, now));
  // Set only after the append succeeded, so a failed append leaves no pending request in the
  // record. record_runbook_consumption later compares the answer with this id and digest.
  dispatch.pending_consume_request = PendingConsumeRequest{request.request_id, *digest};

  // The signed text is the tag, one newline and the canonical request. The tag ties the signature
  // to this kind of message, so a verifier has to rebuild the same prefix.
  std::string signing_text(terminal_runbook_authorization::kNativeRunbookRequestTag);
  signing_text.push_back('\n');
  signing_text.append(canonical);
  std::string signature = TRY(signing.key.sign_text(signing_text));
  Json body = Json::object();
  body["request"] = std::move(request_value);
  body["signature"] = std::move(signature);
  return SignedConsumeRequest{request.request_id, *digest, std::move(body)};
}

Result<Json> check_consume_request_body(const SignedConsumeRequest& signed_request,
                                        const policy::Scope& scope, std::string_view grant_id) {
  TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  const Json& body = signed_request.body;
  // A body that is no object, or has no "request", becomes a null pointer that the next check
  // refuses. The contains tests have to precede the indexing below, because operator[] on a const
  // Json requires the key to exist.
  const Json* request = body.is_object() && body.contains("request") ? &body["request"] : nullptr;
  TRY(require(request != nullptr && request->is_object() && request->contains("tenant_id") &&
              request->contains("workspace_id") && request->contains("grant_id")));
  // is_text also refuses a number or null in these members, so only equal strings pass.
  TRY(require(is_text((*request)["tenant_id"], scope.tenant_id) &&
              is_text((*request)["workspace_id"], scope.workspace_id) &&
              is_text((*request)["grant_id"], grant_id) && uuid::is_canonical_uuid(grant_id)));
  return body;
}

Result<void> record_runbook_consumption(RunbookDispatch& dispatch,
                                        const policy::VerifiedRunbookConsumption& consumption,
                                        std::uint64_t now) {
  const policy::runbook::Consumed& consumed = consumption.consumed;
  // A reference into the dispatch, not a copy: it turns empty at the reset further down and must
  // not be dereferenced after that.
  const std::optional<PendingConsumeRequest>& pending = dispatch.pending_consume_request;
  TRY(require(pending && pending->request_id == consumed.request_id &&
              pending->request_digest == consumed.request_digest));
  // The digest is computed afresh from the request held by the dispatch, so a consumption verified
  // for a different policy request is refused even if its consume request matches.
  const std::optional<std::string> operation_digest =
      policy::digest_boundary_request(dispatch.operation_request);
  TRY(require(operation_digest && *operation_digest == consumption.request_digest));
  TRY(require(last_phase(dispatch) == Phase::consume_pending));
  // The consumption's window must lie within the grant's. With a grant from 100 to 200 and a
  // consumption from 120 to 180, now may be 120 to 179; a deadline of 200 would still fit and 201
  // would be refused.
  TRY(require(consumed.issued_at <= now && now < consumed.dispatch_deadline &&
              now < terminal_runbook::kSafeIntegerBound &&
              dispatch.grant.expires_at >= consumed.dispatch_deadline &&
              consumed.issued_at >= dispatch.grant.issued_at));
  TRY(require(names_grant(consumed, dispatch)));
  // Computed ahead of the append, so a receipt without a digest is refused while the journal is
  // still unchanged.
  const std::optional<std::string> receipt_digest =
      policy::digest_json_value(policy::serialize_receipt(consumption.receipt));
  TRY(require(receipt_digest.has_value()));

  TRY(terminal_command_journal::append_consumption(
      dispatch.journal,
      {consumed.request_id, consumed.request_digest, consumed.consumption_id, *receipt_digest,
       consumed.dispatch_deadline},
      now));
  // These fields change only once the event is in the journal; after a failed append the request
  // is still pending and no consumption id is set.
  dispatch.pending_consume_request.reset();
  dispatch.consumption_id = consumed.consumption_id;
  dispatch.consumption_issued_at = consumed.issued_at;
  dispatch.dispatch_deadline = consumed.dispatch_deadline;
  return {};
}

Result<RunbookDispatchToken> check_runbook_dispatch_window(const RunbookDispatch& dispatch,
                                                           std::uint64_t now) {
  // The presence of consumption_id is tested first because the two consumption times mean nothing
  // without it, and the token below dereferences it.
  TRY(require(dispatch.consumption_id && last_phase(dispatch) == Phase::consumed &&
              now < terminal_runbook::kSafeIntegerBound && now >= dispatch.consumption_issued_at &&
              now < dispatch.dispatch_deadline && now < dispatch.grant.expires_at &&
              !dispatch.pending_consume_request));
  // The token holds copies, so it stays usable after the finish clears the consumption id. Its
  // prepared_at becomes the earliest time that consume_runbook_dispatch accepts.
  return RunbookDispatchToken{*dispatch.consumption_id, dispatch.dispatch_deadline, now};
}

Result<void> finish_runbook_dispatch(RunbookDispatch& dispatch,
                                     terminal_command_journal::Outcome outcome,
                                     std::optional<std::int32_t> exit_code,
                                     std::optional<std::string> output_digest, std::uint64_t at) {
  TRY(require(at < terminal_runbook::kSafeIntegerBound));
  // Only the time bound is tested here; whether a finish may follow the current phase is left to
  // the journal, whose error is passed on.
  TRY(terminal_command_journal::append_finished(dispatch.journal, outcome, exit_code,
                                                std::move(output_digest), at));
  // Without a consumption id check_runbook_dispatch_window refuses, so a finished dispatch yields
  // no further token. The two times keep their old values.
  dispatch.pending_consume_request.reset();
  dispatch.consumption_id.reset();
  return {};
}

}  // namespace tessaline::terminal_runbook_dispatch

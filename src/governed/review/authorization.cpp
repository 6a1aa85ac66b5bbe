/*
 * Checks a stored runbook command against the caller's current documents and, if everything
 * agrees, fills a GrantRequest from them. authorize_runbook_command runs the steps in a fixed
 * order: arguments, entry, signature, review binding, rebuilt request, reviewed proposal, target
 * and limits, then approvals. Later steps index JSON members directly because earlier ones have
 * proved them present, so the order is part of their correctness. No state is kept between calls;
 * the input's references are read throughout, and the first failing step ends the call before any
 * grant is assembled.
 */
#include "src/governed/review/authorization.h"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/identifier.h"
#include "common/json_equality.h"
#include "common/uuid.h"
#include "src/governed/proofs/grant_selection.h"
#include "src/governed/review/approval_view.h"
#include "src/governed/runbook/command_request.h"
#include "src/governed/runbook/printf_profile.h"
#include "src/governed/runbook/projections.h"
#include "src/governed/runbook/step_request.h"
#include "src/governed/runbook/value_rules.h"
#include "src/records/canonical_json.h"
#include "src/records/record_reader.h"
#include "src/review/records.h"
#include "terminal-policy/src/records/targets.h"

namespace tessaline::terminal_runbook_authorization {
namespace {

using terminal_runbook::is_canonical_uuid_value;
using terminal_runbook::is_safe_integer;
using terminal_runbook::kMaxSafeInteger;
using terminal_runbook::member_or_null;

// Upper bound in bytes, 128 times 1024, for the whole command entry in canonical form.
constexpr std::uint64_t kEntryBound = 131'072;
constexpr std::size_t kMaxVotes = 64;
// How long before its signature a request's conditions may have been seen.
constexpr std::uint64_t kConditionsFreshSeconds = 120;

std::unexpected<Error> refuse() {
  return fail(std::string(terminal_runbook::kRefreshRunbookAuthority));
}

// Follows a path one member at a time by moving a pointer, without copying. The result refers into
// existing JSON, so it must not be kept longer than the value passed in.
const Json& at(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* current = &value;
  for (std::string_view name : path) current = &member_or_null(*current, name);
  return *current;
}

// The type test guards get_ref, which throws on a value that is not a string; null or a number
// simply compares as false.
bool text_is(const Json& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// The key or signature text decoded, when it is the one text of its bytes.
std::optional<std::vector<std::uint8_t>> decode_exact(std::string_view text, std::size_t size) {
  auto bytes = base64url_decode(text);
  // Encoding the bytes again and comparing admits a single spelling. A 32-byte key has 256 bits
  // while 43 characters carry 258, so the last character has two spare bits and four texts could
  // stand for the same key; only the one with those bits clear survives.
  if (!bytes || bytes->size() != size || base64url_encode(*bytes) != text) return std::nullopt;
  return bytes;
}

// The stored request's device signature (the entry's record R, the
// request Q in it), over its own signing text.
Result<void> check_request_signature(const Json& record, std::string_view key_text) {
  // The key is the caller's own device key and not one read from the record. check_command_entry
  // has already required the record to name the same key.
  const auto key = decode_exact(key_text, 32);
  if (!key) return refuse();
  const Json& signature_text = member_or_null(record, "signature");
  if (!signature_text.is_string()) return refuse();
  const auto signature = decode_exact(signature_text.get_ref<const std::string&>(), 64);
  if (!signature) return refuse();
  // The signed text is derived afresh from the stored request, so a change to anything that text
  // covers makes the signature fail. An error in building it is returned as it is.
  const std::string text =
      TRY(terminal_runbook::runbook_command_request_record(member_or_null(record, "request")));
  // The fixed-size spans require exactly 32 and 64 bytes, which decode_exact has established;
  // other lengths would be undefined behaviour here.
  if (!crypto::ed25519_verify_strict(
          std::span<const std::uint8_t, 32>(key->data(), 32),
          std::span<const std::uint8_t, 64>(signature->data(), 64),
          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())))
    return refuse();
  return {};
}

// The command entry as the selection names it, still prepared, granting
// nothing, of this workspace, user and device key.
Result<void> check_command_entry(const RunbookAuthorizationInput& input) {
  const Json& entry = input.entry;
  // The size bound comes before the key checks and the hashing, so an oversized entry is turned
  // away first, with the error of the bounded writer.
  TRY(terminal_identity::canonical_json_bounded(entry, kEntryBound));
  TRY(require_exact_keys(
      entry, {"record", "digest", "status", "approval_available", "dispatch_authorized"}));
  // Direct indexing is allowed from here because the exact key check has just passed; the same
  // holds for the record after its own key check.
  const Json& record = entry["record"];
  TRY(require_exact_keys(
      record, {"schema_version", "kind", "tenant_id", "workspace_id", "request", "requester_id",
               "device_public_key", "signature", "device_public_key_digest", "source_command_json",
               "source_ids", "diagnostic"}));
  const std::string record_digest = TRY(terminal_runbook::canonical_sha256_128k(record));
  // The stated digest must equal both the selected one and the one computed from the record.
  // Together these tie the record's content to the selection; either alone would leave the content
  // or the choice open. Comparing with Json(false) also demands a real boolean, so 0 or null does
  // not pass.
  return runbook_authority_refresh_error(
      text_is(entry["digest"], input.selection.review_digest) &&
      text_is(entry["digest"], record_digest) && text_is(entry["status"], "prepared") &&
      entry["approval_available"] == Json(false) && entry["dispatch_authorized"] == Json(false) &&
      terminal_runbook::is_integer_in(record["schema_version"], 1, 1) &&
      text_is(record["kind"], "terminal_runbook_command_review") &&
      text_is(record["tenant_id"], input.scope.tenant_id) &&
      text_is(record["workspace_id"], input.scope.workspace_id) &&
      text_is(record["requester_id"], input.requester_id) &&
      text_is(record["device_public_key"], input.device_public_key) &&
      text_is(record["device_public_key_digest"], crypto::sha256_hex(input.device_public_key)));
}

// The review record D belongs to the stored request Q, is its first
// revision, and Q was signed within its conditions' freshness and not
// after `issued_at`.
Result<void> check_review_binding(const RunbookAuthorizationInput& input) {
  const Json& record = input.entry["record"];
  const Json& request = record["request"];
  // Two different members are called diagnostic. The one inside the request is what the device
  // signed, with the session, the selection and the signing time; the one directly in the record,
  // bound to review below, is the review record.
  const Json& diagnostic = member_or_null(request, "diagnostic");
  const Json& review = record["diagnostic"];
  const std::string request_digest = TRY(terminal_runbook::canonical_sha256_128k(request));
  const Json& created_at = at(review, {"proposal", "created_at"});
  const Json& signed_at = member_or_null(diagnostic, "issued_at");
  const Json& observed_at = member_or_null(request, "conditions_observed_at");
  // All three times must be safe integers before they are read as unsigned values. This also
  // proves the signing and observation times present for check_rebuilt_request, which indexes them
  // directly.
  if (!is_safe_integer(created_at) || !is_safe_integer(signed_at) || !is_safe_integer(observed_at))
    return refuse();
  const auto signed_seconds = signed_at.get<std::uint64_t>();
  const auto observed_seconds = observed_at.get<std::uint64_t>();
  const Json& request_id = member_or_null(diagnostic, "request_id");
  // Equality of the two request ids is not enough, since two absent ids would both read as null;
  // the UUID test rules that out. The order test before the subtraction keeps it from wrapping:
  // with conditions observed at 1000, a signature at 1120 passes, 1121 is too late and 999 is too
  // early. The null previous_digest is what makes this the first revision.
  return runbook_authority_refresh_error(
      json_equal(member_or_null(review, "request_id"), request_id) &&
      is_canonical_uuid_value(request_id) &&
      text_is(member_or_null(review, "request_digest"), request_digest) &&
      member_or_null(review, "previous_digest").is_null() &&
      created_at.get<std::uint64_t>() <= input.issued_at && signed_seconds <= input.issued_at &&
      signed_seconds >= observed_seconds &&
      signed_seconds - observed_seconds <= kConditionsFreshSeconds &&
      json_equal(record["source_command_json"],
                 member_or_null(input.preparation, "source_command_json")) &&
      json_equal(record["source_ids"], member_or_null(input.preparation, "source_ids")));
}

// The request rebuilt from the current documents, with the three members
// that only record when it was signed taken from the stored one, must be
// the stored request member for member.
Result<void> check_rebuilt_request(const RunbookAuthorizationInput& input,
                                   std::string_view session_id) {
  // Indexes without member_or_null, relying on the checks of session_id, request_id and the times
  // that authorize_runbook_command runs beforehand. Calling this function earlier would break
  // that.
  const Json& stored = input.entry["record"]["request"];
  const Json& diagnostic = stored["diagnostic"];
  const auto source = records::write_json(input.selection.source);
  // The source and proposal come from the caller's selection, while the two limits come from the
  // stored request. Taking the limits from there does not leave them unchecked:
  // check_reviewed_proposal compares them with the reviewed proposal.
  Json selection_value = Json::object();
  selection_value["source"] = source;
  selection_value["proposal_id"] = input.selection.proposal_id;
  selection_value["timeout_seconds"] = at(diagnostic, {"selection", "timeout_seconds"});
  selection_value["output_limit_bytes"] = at(diagnostic, {"selection", "output_limit_bytes"});
  // Passing the assembled JSON through the record reader gives a typed selection under the
  // reader's own rules; a stored limit it cannot read ends in a refusal.
  const auto selection = records::read_json_value<terminal_runbook::Selection>(selection_value);
  if (!selection) return refuse();
  // The build runs on the documents and policies of this call, with issued_at as its present time.
  // If one of them has changed in a way that reaches the request, the result differs from the
  // stored one and the comparison at the end refuses it.
  Json rebuilt = TRY(terminal_runbook_compensations::build_runbook_command_request(
      terminal_runbook::StepRequestInputs{.scope = input.scope,
                                          .actor_id = input.requester_id,
                                          .device_id = input.device_id,
                                          .session_id = session_id,
                                          .selection = *selection,
                                          .revision_entry = input.revision_entry,
                                          .preparation = input.preparation,
                                          .conditions = input.conditions,
                                          .session_target = input.session_target,
                                          .policies = input.policies,
                                          .executable_digest = input.executable_digest,
                                          .now = input.issued_at,
                                          .dependency_review = input.dependency_review,
                                          .random = input.random},
      input.compensation_review));
  // Indexing a non-const object with an absent key inserts null, so a missing diagnostic fails the
  // second test instead of being undefined.
  if (!rebuilt.is_object() || !rebuilt["diagnostic"].is_object()) return refuse();
  // These values necessarily differ between two builds: the id is drawn at random and the times
  // follow the moment of building. Copying further members across would exempt them from the
  // comparison, so a new one belongs here only if it too varies by moment.
  rebuilt["diagnostic"]["request_id"] = diagnostic["request_id"];
  rebuilt["diagnostic"]["issued_at"] = diagnostic["issued_at"];
  rebuilt["conditions_observed_at"] = stored["conditions_observed_at"];
  // One comparison covers every remaining member, including those that no separate check names.
  return runbook_authority_refresh_error(json_equal(rebuilt, stored));
}

// The review record as the proposed review entry the printf-literal
// checks read.
Result<review::Entry> reviewed_entry(const Json& review) {
  Json entry = Json::object();
  entry["record"] = review;
  // The digest is computed here from the review record itself. The status and the two flags below
  // are constants that complete the shape of an entry, not statements received from the host.
  entry["digest"] = TRY(terminal_runbook::canonical_sha256_128k(review));
  entry["status"] = "proposed";
  entry["approval_available"] = false;
  entry["dispatch_authorized"] = false;
  auto read = review::read_review_entry(entry);
  if (!read) return refuse();
  return std::move(*read);
}

// The reviewed proposal against the stored request's selection, target,
// policy and executable, and the session still bound to the requester.
Result<void> check_reviewed_proposal(const RunbookAuthorizationInput& input,
                                     std::string_view session_id) {
  const Json& diagnostic = input.entry["record"]["request"]["diagnostic"];
  const Json& review = input.entry["record"]["diagnostic"];
  // Members of the review are read through member_or_null because only the record's own keys have
  // been checked exactly, not those nested in the review.
  const Json& proposal = member_or_null(review, "proposal");
  const Json& selection = member_or_null(diagnostic, "selection");
  const Json& argv = member_or_null(proposal, "argv");
  static const Json kAbsent;
  // The literal is the second argument, argv[1]. An argv that is no array or has fewer than two
  // items yields null, which cannot equal a literal string in the selection, and no index runs
  // past the end.
  const Json& literal = argv.is_array() && argv.size() >= 2 ? argv[1] : kAbsent;
  const Json& binding = member_or_null(input.session_target, "binding");
  // The review and the signed request each state the target, policy and executable; both
  // statements must agree. The owner is read from the current session target instead, so a session
  // now bound to someone else is refused even though the stored documents still match.
  TRY(runbook_authority_refresh_error(
      text_is(member_or_null(proposal, "session_id"), session_id) &&
      json_equal(member_or_null(proposal, "timeout_seconds"),
                 member_or_null(selection, "timeout_seconds")) &&
      json_equal(member_or_null(proposal, "output_limit_bytes"),
                 member_or_null(selection, "output_limit_bytes")) &&
      json_equal(literal, member_or_null(selection, "literal")) &&
      json_equal(at(review, {"target", "binding_id"}),
                 member_or_null(diagnostic, "target_binding_id")) &&
      json_equal(at(review, {"target", "accepted_revision_id"}),
                 member_or_null(diagnostic, "accepted_revision_id")) &&
      json_equal(at(review, {"policy", "revision_id"}),
                 member_or_null(diagnostic, "policy_revision_id")) &&
      json_equal(at(review, {"policy", "generation"}),
                 member_or_null(diagnostic, "policy_generation")) &&
      json_equal(at(review, {"policy", "digest"}), member_or_null(diagnostic, "policy_digest")) &&
      json_equal(at(review, {"profile", "executable_digest"}),
                 member_or_null(diagnostic, "executable_digest")) &&
      text_is(member_or_null(binding, "owner_id"), input.requester_id)));
  // Only the range is tested here and the value is dropped; authorize_runbook_command reads the
  // same member again when it fills target_generation.
  TRY(require_positive_safe_integer(member_or_null(binding, "generation")));
  return {};
}

}  // namespace

// The span borrows the array's storage and is valid only while the JSON value lives unchanged. An
// empty array is accepted and gives an empty span.
Result<std::span<const Json>> require_bounded_array(const Json& value) {
  if (!value.is_array() || value.size() > kMaxVotes) return refuse();
  const auto& items = value.get_ref<const Json::array_t&>();
  return std::span<const Json>(items.data(), items.size());
}

// Accepts any string, the empty one included, and returns a view into the JSON value, so the text
// has to be copied before that value goes away.
Result<std::string_view> runbook_entry_refresh_error(const Json& value) {
  if (!value.is_string()) return refuse();
  return std::string_view(value.get_ref<const std::string&>());
}

Result<void> require_exact_keys(const Json& value, std::initializer_list<std::string_view> names) {
  return runbook_authority_refresh_error(terminal_runbook::has_exactly_members(value, names));
}

Result<void> runbook_authority_refresh_error(bool condition) {
  if (!condition) return refuse();
  return {};
}

// Zero is refused here, which suits generations and approver counts; require_safe_integer is the
// variant that lets zero through.
Result<std::uint64_t> require_positive_safe_integer(const Json& value) {
  if (!terminal_runbook::is_integer_in(value, 1, kMaxSafeInteger)) return refuse();
  return value.get<std::uint64_t>();
}

Result<std::uint64_t> require_safe_integer(const Json& value) {
  if (!is_safe_integer(value)) return refuse();
  return value.get<std::uint64_t>();
}

// The result is tested before it is dereferenced, so a failed string check gives false and its
// error is dropped.
bool is_digest_text_result(const Result<std::string_view>& text) {
  return text && terminal_runbook::is_sha256_hex(Json(std::string(*text)));
}

Result<terminal_runbook::GrantRequest> authorize_runbook_command(
    const RunbookAuthorizationInput& input) {
  const terminal_runbook::GrantSelection& selection = input.selection;
  // Arguments.
  TRY(check_runbook_selection(selection));
  // The scope, ids and time are checked before any document is read, since every later comparison
  // uses them as the expected values.
  TRY(records::validate_terminal_scope(input.scope.tenant_id, input.scope.workspace_id));
  TRY(runbook_authority_refresh_error(is_terminal_identifier(input.requester_id)));
  TRY(runbook_authority_refresh_error(uuid::is_canonical_uuid(input.device_id)));
  TRY(runbook_authority_refresh_error(uuid::is_canonical_uuid(input.request_id) &&
                                      input.issued_at <= kMaxSafeInteger));

  // The entry, its device signature and its binding to the request.
  TRY(check_command_entry(input));
  // Taken only after check_command_entry, which proves that the entry has a record and that the
  // record has exactly the expected members.
  const Json& record = input.entry["record"];
  TRY(check_request_signature(record, input.device_public_key));
  // The session id comes from the signed request, so its signature is verified first. The rebuild
  // and the proposal check then use this id.
  const Json& session = at(record, {"request", "diagnostic", "session_id"});
  if (!session.is_string()) return refuse();
  const std::string session_id = session.get<std::string>();
  TRY(runbook_authority_refresh_error(uuid::is_canonical_uuid(session_id)));
  TRY(check_review_binding(input));

  // The request rebuilt; the reviewed proposal, its target and approvals.
  TRY(check_rebuilt_request(input, session_id));
  const Json& review = record["diagnostic"];
  const review::Entry entry = TRY(reviewed_entry(review));
  // The literal check receives this digest beside the entry, whose own digest was computed from
  // the same review record, and revision 1 as in the approval view.
  const std::string review_digest = TRY(terminal_runbook::canonical_sha256_128k(review));
  TRY(check_printf_literal_proposal(entry, input.scope, input.requester_id, input.device_id,
                                    selection.proposal_id, 1, review_digest,
                                    input.executable_digest));
  TRY(check_reviewed_proposal(input, session_id));
  // The target is read from the current session target and not from the review, so the limits are
  // judged for the session as it stands now.
  const auto target = records::read_json_value<policy::boundary::Target>(
      member_or_null(input.session_target, "target"));
  if (!target) return refuse();
  // Keeps the execution profile that the check returns; it is moved into the grant below, so the
  // granted terms are the ones checked here.
  ExecutionProfile execution = TRY(check_command_target_and_limits(entry, *target));
  // The votes are judged at issued_at, the same second that is written into the grant. A vote that
  // expires at that second is already out of force and, if still marked current, refuses the view.
  TRY(runbook_approval_view(input.approval_view, record, selection, input.requester_id,
                            input.issued_at));

  // The grant request, its written members and its held-back terms.
  const Json& request = record["request"];
  const Json& view = input.approval_view;
  // From here on values are only copied, but each copy still goes through a type or range check,
  // so a missing or mistyped member ends the call and the partly filled grant is discarded.
  terminal_runbook::GrantRequest grant;
  grant.tenant_id = input.scope.tenant_id;
  grant.workspace_id = input.scope.workspace_id;
  grant.request_id = std::string(input.request_id);
  grant.device_id = std::string(input.device_id);
  grant.proposal_id = selection.proposal_id;
  grant.review_digest = selection.review_digest;
  grant.authority_digest = selection.authority_digest;
  grant.source = selection.source;
  grant.source_state_digest =
      TRY(runbook_entry_refresh_error(member_or_null(request, "source_state_digest")));
  grant.conditions_digest =
      TRY(runbook_entry_refresh_error(member_or_null(request, "conditions_digest")));
  grant.requester_id = std::string(input.requester_id);
  grant.session_id = session_id;
  grant.command_digest = TRY(runbook_entry_refresh_error(member_or_null(review, "command_digest")));
  grant.target_binding_id = TRY(runbook_entry_refresh_error(at(review, {"target", "binding_id"})));
  grant.accepted_revision_id =
      TRY(runbook_entry_refresh_error(at(review, {"target", "accepted_revision_id"})));
  // The one generation taken from the session target; policy_generation below comes from the
  // review.
  grant.target_generation =
      TRY(require_positive_safe_integer(at(input.session_target, {"binding", "generation"})));
  grant.policy_revision_id =
      TRY(runbook_entry_refresh_error(at(review, {"policy", "revision_id"})));
  grant.policy_digest = TRY(runbook_entry_refresh_error(at(review, {"policy", "digest"})));
  grant.policy_generation =
      TRY(require_positive_safe_integer(at(review, {"policy", "generation"})));
  grant.config_digest =
      TRY(runbook_entry_refresh_error(at(review, {"profile", "config", "digest"})));
  grant.rules_digest = TRY(runbook_entry_refresh_error(member_or_null(view, "rules_digest")));
  grant.registry_digest = TRY(runbook_entry_refresh_error(member_or_null(view, "registry_digest")));
  // Already limited to 1 to 16 by runbook_approval_view, so this step only converts the number.
  grant.required_approvers =
      TRY(require_positive_safe_integer(member_or_null(view, "required_approvers")));
  const Json& votes = member_or_null(view, "votes");
  // Called for its refusal alone; the returned span is not used.
  TRY(require_bounded_array(votes));
  // The list of references belongs to this loop, so the id and digest of each can be moved out
  // instead of copied.
  for (auto& vote : TRY(terminal_runbook::current_vote_references(votes)))
    grant.approvals.push_back({std::move(vote.vote_id), std::move(vote.digest)});
  grant.execution = std::move(execution);
  grant.kind = std::string(terminal_runbook::kGrantRequestKind);
  grant.issued_at = input.issued_at;
  grant.schema_version = 1;
  return grant;
}

}  // namespace tessaline::terminal_runbook_authorization

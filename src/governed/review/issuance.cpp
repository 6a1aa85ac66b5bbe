/*
 * Checks a prepared runbook command against the step it came from, and later a grant against that
 * command. review_runbook_command_issuance takes the command as untyped JSON and narrows it in
 * stages: members present, values and digest, times, the literal derived from the source command,
 * the reviewed proposal, and last the device signature. Its early stages make the later ones
 * possible, because these index members and take string references without testing again.
 * check_runbook_grant_consistency looks members up tolerantly instead, so it does not need the
 * other function to have run on the same JSON. Neither keeps state, and the first failing check
 * ends the call.
 */
#include "src/governed/review/issuance.h"

#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/context_network.h"
#include "common/crypto.h"
#include "common/identifier.h"
#include "common/json_equality.h"
#include "common/uuid.h"
#include "src/governed/runbook/command_request.h"
#include "src/governed/runbook/printf_profile.h"
#include "src/governed/runbook/projections.h"
#include "src/governed/runbook/revision.h"
#include "src/governed/runbook/value_rules.h"
#include "src/records/canonical_json.h"
#include "src/records/reader_helpers.h"
#include "src/review/records.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal_runbook_dependencies {
namespace {

using terminal_runbook::all_keys_present;
using terminal_runbook::is_canonical_uuid_value;
using terminal_runbook::is_integer_in;
using terminal_runbook::is_sha256_hex;
using terminal_runbook::member_or_null;
using terminal_runbook::runbook_conditions_error;

// The longest gap in seconds, inclusive, between observing the step's conditions and issuing the
// request that relies on them.
constexpr std::uint64_t kIssueWindowSeconds = 120;
// The longest lifetime of a grant in seconds, inclusive, from issued_at to expires_at.
constexpr std::uint64_t kMaxGrantSeconds = 300;

// Yields the bare error rather than a Result, so a check can return it whatever value type its own
// Result carries.
std::unexpected<Error> refuse() {
  return fail(std::string(terminal_runbook::kRunbookSourceRefusal));
}

// Null for anything but a string, JSON null included, so callers can test the type and reach the
// text in one step. The pointer refers into the given value and lasts no longer than it.
const std::string* text_of(const Json& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

// The bytes of canonical base64url text of exactly `size` bytes.
std::optional<std::vector<std::uint8_t>> device_bytes(const Json& value, std::size_t size) {
  const std::string* text = text_of(value);
  if (!text) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> bytes = base64url_decode(*text);
  // Valid base64url of another length is refused too; check_signature builds fixed-size spans over
  // these bytes and relies on the exact count.
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

// Must run before the other checks: they use operator[] on const JSON, which requires the key to
// exist. The members of record.diagnostic are not covered here, which is why later code reads
// those through member_or_null.
Result<void> check_shape(const Json& command) {
  TRY(all_keys_present(
      command, {"record", "digest", "status", "approval_available", "dispatch_authorized"}));
  const Json& record = command["record"];
  TRY(all_keys_present(
      record, {"schema_version", "kind", "tenant_id", "workspace_id", "request", "requester_id",
               "device_public_key", "signature", "device_public_key_digest", "source_command_json",
               "source_ids", "diagnostic"}));
  const Json& request = record["request"];
  TRY(all_keys_present(request, {"schema_version", "kind", "tenant_id", "workspace_id", "source",
                                 "source_state_digest", "conditions_digest",
                                 "conditions_observed_at", "diagnostic"}));
  const Json& diagnostic = request["diagnostic"];
  TRY(all_keys_present(
      diagnostic,
      {"schema_version", "kind", "tenant_id", "workspace_id", "request_id", "device_id",
       "session_id", "selection", "accepted_revision_id", "target_binding_id", "policy_revision_id",
       "policy_generation", "policy_digest", "executable_digest", "issued_at"}));
  return all_keys_present(diagnostic["selection"],
                          {"proposal_id", "revision", "previous_digest", "literal",
                           "timeout_seconds", "output_limit_bytes"});
}

Result<void> check_values(const Json& command, const policy::Scope& scope,
                          std::string_view actor_id, const Json& source, const Json& step_context) {
  const Json& record = command["record"];
  const Json& status = command["status"];
  // The five statuses are all accepted, stale and unmet ones included, so passing this function
  // does not mean the command is still current. The two flags must be false, not merely absent.
  TRY(runbook_conditions_error(
      is_integer_in(record["schema_version"], 1, 1) &&
      record["kind"] == "terminal_runbook_command_review" &&
      record["tenant_id"] == scope.tenant_id && record["workspace_id"] == scope.workspace_id &&
      record["requester_id"] == actor_id && command["approval_available"] == false &&
      command["dispatch_authorized"] == false &&
      (status == "prepared" || status == "stale_source" || status == "stale_authority" ||
       status == "unmet_conditions" || status == "unavailable_authority")));
  // Recomputes the digest from the record instead of relying on the stated one. Only the record is
  // covered: status, approval_available and dispatch_authorized sit beside it, so a change of
  // status leaves the digest valid.
  const std::string digest = TRY(terminal_runbook::bounded_canonical_sha256(record, 65'536));
  TRY(runbook_conditions_error(command["digest"] == digest));

  const Json& request = record["request"];
  // The request must name the very source the caller passed in. The state and conditions digests
  // are tested for form only; check_runbook_grant_consistency compares their values with the
  // grant.
  TRY(runbook_conditions_error(
      is_integer_in(request["schema_version"], 1, 1) &&
      request["kind"] == terminal_runbook::kRunbookCommandRequestKind &&
      request["tenant_id"] == scope.tenant_id && request["workspace_id"] == scope.workspace_id &&
      json_equal(request["source"], source) && is_sha256_hex(request["source_state_digest"]) &&
      is_sha256_hex(request["conditions_digest"])));

  const Json& diagnostic = request["diagnostic"];
  const Json& selection = diagnostic["selection"];
  // Only a first revision passes: revision 1 with a null previous_digest. The limits are
  // inclusive, 1 to 30 seconds and 1 to 1,048,576 bytes of output. The record's source_ids must
  // equal those of the step context, which lets the caller use them later as the allowed list.
  return runbook_conditions_error(
      is_integer_in(diagnostic["schema_version"], 1, 1) &&
      diagnostic["kind"] == "printf_proposal_request" &&
      diagnostic["tenant_id"] == scope.tenant_id &&
      diagnostic["workspace_id"] == scope.workspace_id &&
      is_canonical_uuid_value(diagnostic["request_id"]) &&
      is_canonical_uuid_value(diagnostic["device_id"]) &&
      is_canonical_uuid_value(diagnostic["session_id"]) &&
      is_canonical_uuid_value(selection["proposal_id"]) &&
      is_integer_in(selection["revision"], 1, 1) && selection["previous_digest"].is_null() &&
      is_integer_in(selection["timeout_seconds"], 1, 30) &&
      is_integer_in(selection["output_limit_bytes"], 1, 1'048'576) &&
      json_equal(record["source_ids"], member_or_null(step_context, "source_ids")));
}

// Requires the order conditions observed, request issued, now (observed_at), with equal times
// allowed.
Result<void> check_times(const Json& record, std::uint64_t observed_at) {
  const Json& request = record["request"];
  const std::uint64_t issued_at =
      TRY(terminal_runbook::read_safe_integer(request["diagnostic"]["issued_at"]));
  const std::uint64_t conditions_at =
      TRY(terminal_runbook::read_safe_integer(request["conditions_observed_at"]));
  // With conditions observed at 1000, a request issued at 1120 passes and one issued at 1121 is
  // refused. The subtraction is reached only when conditions_at is not the larger, so it cannot
  // wrap.
  TRY(runbook_conditions_error(conditions_at <= issued_at && issued_at <= observed_at &&
                               issued_at - conditions_at <= kIssueWindowSeconds));
  // The proposal's creation time is held only against observed_at, not against the request's issue
  // time.
  const Json& created =
      member_or_null(member_or_null(record["diagnostic"], "proposal"), "created_at");
  const std::uint64_t created_at = TRY(terminal_runbook::read_safe_integer(created));
  return runbook_conditions_error(created_at <= observed_at);
}

// The reviewed proposal is exactly the one the signed request describes.
Result<void> check_proposal_binding(const Json& record, std::string_view literal) {
  const Json& request = record["request"];
  const Json& diagnostic_request = request["diagnostic"];
  const Json& selection = diagnostic_request["selection"];
  const Json& diagnostic = record["diagnostic"];
  const Json& proposal = member_or_null(diagnostic, "proposal");
  const Json& argv = member_or_null(proposal, "argv");
  // The literal was derived from the source command, so this ties three places to it: the signed
  // selection, the proposal's argument after the program name, and the source. argv[0] is not
  // compared here; the executable is bound by its digest below.
  TRY(runbook_conditions_error(
      selection["literal"] == literal && argv.is_array() && argv.size() >= 2 &&
      argv[1] == literal &&
      json_equal(member_or_null(diagnostic, "request_id"), diagnostic_request["request_id"])));
  // Taken over the whole request, not just its diagnostic part, so the reviewed diagnostic also
  // depends on the source and conditions named in the request.
  const std::string request_digest =
      TRY(terminal_runbook::bounded_canonical_sha256(request, 65'536));
  const Json& profile = member_or_null(diagnostic, "profile");
  const Json& target = member_or_null(diagnostic, "target");
  const Json& review_policy = member_or_null(diagnostic, "policy");
  const Json& endpoint = member_or_null(target, "endpoint");
  // The diagnostic repeats many request values under its own names, and each pair must agree;
  // otherwise the review could describe another session, target or policy than the request does. A
  // missing member reads as null instead of failing the lookup.
  TRY(runbook_conditions_error(
      member_or_null(diagnostic, "request_digest") == request_digest &&
      member_or_null(diagnostic, "previous_digest").is_null() &&
      json_equal(member_or_null(proposal, "session_id"), diagnostic_request["session_id"]) &&
      json_equal(member_or_null(proposal, "timeout_seconds"), selection["timeout_seconds"]) &&
      json_equal(member_or_null(proposal, "output_limit_bytes"), selection["output_limit_bytes"]) &&
      json_equal(member_or_null(profile, "executable_digest"),
                 diagnostic_request["executable_digest"]) &&
      json_equal(member_or_null(target, "binding_id"), diagnostic_request["target_binding_id"]) &&
      json_equal(member_or_null(target, "accepted_revision_id"),
                 diagnostic_request["accepted_revision_id"]) &&
      json_equal(member_or_null(review_policy, "revision_id"),
                 diagnostic_request["policy_revision_id"]) &&
      json_equal(member_or_null(review_policy, "digest"), diagnostic_request["policy_digest"]) &&
      json_equal(member_or_null(review_policy, "generation"),
                 diagnostic_request["policy_generation"]) &&
      terminal_runbook::is_runbook_identifier(member_or_null(target, "asset_id")) &&
      terminal_runbook::string_within_utf16_units(endpoint, 512)));
  // Taking the string reference is possible only now, after the length check above has proved that
  // endpoint is a string of at most 512 UTF-16 units.
  const std::string& endpoint_text = endpoint.get_ref<const std::string&>();
  return runbook_conditions_error(
      !records::contains_flagged_char(endpoint_text) &&
      terminal::context_network::is_exact_https_endpoint(endpoint_text));
}

// Wraps the bare diagnostic in the envelope that the review reader expects, then runs the printf
// literal check on the typed entry.
Result<void> check_profile(const Json& record, const policy::Scope& scope,
                           std::string_view actor_id) {
  const Json& diagnostic = record["diagnostic"];
  Json entry_value = Json::object();
  entry_value["record"] = diagnostic;
  // This digest is computed here, so its agreement with the diagnostic proves nothing by itself.
  // The diagnostic is bound by the record digest in check_values, which covers it.
  entry_value["digest"] = TRY(terminal_runbook::bounded_canonical_sha256(diagnostic, 32'768));
  entry_value["status"] = "proposed";
  entry_value["approval_available"] = false;
  entry_value["dispatch_authorized"] = false;
  const Result<review::Entry> entry = review::read_review_entry(entry_value);
  // The reader's own error is dropped for the common refusal, unlike errors that TRY passes on.
  if (!entry) return refuse();
  const Json& diagnostic_request = record["request"]["diagnostic"];
  const std::string* device_id = text_of(diagnostic_request["device_id"]);
  const std::string* proposal_id = text_of(diagnostic_request["selection"]["proposal_id"]);
  const std::string* executable_digest = text_of(diagnostic_request["executable_digest"]);
  if (!device_id || !proposal_id || !executable_digest) return refuse();
  // The 1 is the expected revision, the same that check_values demands of the selection.
  return terminal_runbook_authorization::check_printf_literal_proposal(
      *entry, scope, actor_id, *device_id, *proposal_id, 1, entry->digest, *executable_digest);
}

// Shows that the holder of the key in the record signed this request. The key is the record's own,
// so whose key it is remains for the caller to settle with the text that
// review_runbook_command_issuance returns.
Result<void> check_signature(const Json& record) {
  const std::optional<std::vector<std::uint8_t>> key =
      device_bytes(record["device_public_key"], 32);
  const std::optional<std::vector<std::uint8_t>> signature = device_bytes(record["signature"], 64);
  // Both must have decoded before going on: this proves device_public_key is a string for the
  // digest below, and gives the spans their 32 and 64 bytes.
  if (!key || !signature) return refuse();
  // The digest is taken over the key's text, not its decoded bytes.
  TRY(runbook_conditions_error(
      record["device_public_key_digest"] ==
      crypto::sha256_hex(record["device_public_key"].get_ref<const std::string&>())));
  // The signed text is rebuilt from the request, so any change to the way this record is written
  // out would make existing signatures fail.
  const std::string text = TRY(terminal_runbook::runbook_command_request_record(record["request"]));
  return runbook_conditions_error(crypto::ed25519_verify_strict(
      std::span<const std::uint8_t, 32>(key->data(), 32),
      std::span<const std::uint8_t, 64>(signature->data(), 64),
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

// A missing member arrives as null and never matches, not even an empty expected text.
bool text_equals(const Json& value, std::string_view expected) {
  const std::string* text = text_of(value);
  return text && *text == expected;
}

// Zero is refused, so a counter left unset does not pass.
bool is_counter(std::uint64_t value) {
  return value >= 1 && value <= terminal_runbook::kMaxSafeInteger;
}

// Checks the grant on its own, without the command: ranges, lifetime, identifier forms and
// approvals.
bool grant_members_well_formed(const terminal_runbook::runbook::Grant& grant) {
  if (!is_counter(grant.requester_epoch) || !is_counter(grant.policy_generation) ||
      !is_counter(grant.target_generation) || !is_counter(grant.trust_version) ||
      !is_counter(grant.device_epoch))
    return false;
  // The count must match exactly: with 2 required approvers, 3 approvals are refused just as 1 is.
  if (grant.required_approvers < 1 || grant.required_approvers > 16 ||
      grant.required_approvers != grant.approvals.size())
    return false;
  // A grant issued at 1000 may expire from 1001 to 1300; 1000 and 1301 are refused. Bounding
  // expires_at also bounds issued_at, which is smaller.
  if (grant.expires_at <= grant.issued_at ||
      grant.expires_at - grant.issued_at > kMaxGrantSeconds ||
      grant.expires_at > terminal_runbook::kMaxSafeInteger)
    return false;
  if (!is_terminal_identifier(grant.issuer_id) || !uuid::is_canonical_uuid(grant.grant_id) ||
      !uuid::is_canonical_uuid(grant.request_id) || !uuid::is_canonical_uuid(grant.nonce))
    return false;
  for (std::string_view digest :
       {std::string_view(grant.request_digest), std::string_view(grant.authority_digest),
        std::string_view(grant.rules_digest), std::string_view(grant.registry_digest),
        std::string_view(grant.trust_digest)})
    if (!policy::is_hex_digest_64(digest)) return false;
  std::set<std::string_view> vote_ids;
  // A repeated vote_id fails the insert, so one vote cannot fill two approver places. The set
  // holds views into the grant's approvals, which outlive it.
  for (const policy::ApprovalReference& approval : grant.approvals) {
    if (!uuid::is_canonical_uuid(approval.vote_id) || !policy::is_hex_digest_64(approval.digest) ||
        !vote_ids.insert(approval.vote_id).second)
      return false;
  }
  return true;
}

}  // namespace

// Returns the device's public key as text. The view points into command, which must stay alive and
// unchanged while the view is used.
Result<std::string_view> review_runbook_command_issuance(
    const Json& command, const policy::Scope& scope, std::string_view actor_id, const Json& source,
    const Json& step_context, std::uint64_t observed_at) {
  // Run for its failure alone: a command too large in canonical form is refused before its members
  // are examined.
  TRY(terminal_identity::canonical_json_bounded(command, 65'536));
  TRY(check_shape(command));
  TRY(check_values(command, scope, actor_id, source, step_context));
  const Json& record = command["record"];
  TRY(check_times(record, observed_at));

  const Json& command_json = record["source_command_json"];
  const Json& source_command_digest = member_or_null(source, "source_command_digest");
  const Json& source_ids = record["source_ids"];
  // Both values are read as string references below, which would throw for another type.
  TRY(runbook_conditions_error(command_json.is_string() && source_command_digest.is_string()));
  const std::span<const Json> allowed =
      TRY(terminal_runbook::manifest_conditions_error(source_ids, 1, 64));
  // The expected digest comes from the caller's source, not from the record, so the record cannot
  // vouch for its own command text.
  const std::string_view literal = TRY(terminal_runbook::check_runbook_step_command(
      command_json.get_ref<const std::string&>(),
      source_command_digest.get_ref<const std::string&>(), allowed));

  TRY(check_proposal_binding(record, literal));
  TRY(check_profile(record, scope, actor_id));
  TRY(check_signature(record));
  return std::string_view(record["device_public_key"].get_ref<const std::string&>());
}

// Every lookup goes through member_or_null, so a member absent from the command fails its
// comparison instead of breaking the access.
Result<void> check_runbook_grant_consistency(const terminal_runbook::runbook::Grant& grant,
                                             const Json& command, const Json& issuance,
                                             const Json& receipt, const Json& source) {
  const Json& record = member_or_null(command, "record");
  const Json& request = member_or_null(record, "request");
  const Json& diagnostic_request = member_or_null(request, "diagnostic");
  const Json& selection = member_or_null(diagnostic_request, "selection");
  const Json& diagnostic = member_or_null(record, "diagnostic");
  const Json& target = member_or_null(diagnostic, "target");
  const Json& review_policy = member_or_null(diagnostic, "policy");
  TRY(runbook_conditions_error(
      text_equals(member_or_null(record, "tenant_id"), grant.tenant_id) &&
      text_equals(member_or_null(record, "workspace_id"), grant.workspace_id) &&
      text_equals(member_or_null(record, "requester_id"), grant.requester_id) &&
      text_equals(member_or_null(diagnostic_request, "device_id"), grant.device_id) &&
      text_equals(member_or_null(diagnostic_request, "session_id"), grant.session_id) &&
      text_equals(member_or_null(selection, "proposal_id"), grant.proposal_id)));
  // The command's digest is compared as stated, not recomputed; check_values is what proves it
  // against the record.
  TRY(runbook_conditions_error(
      text_equals(member_or_null(command, "digest"), grant.review_digest) &&
      text_equals(member_or_null(diagnostic, "command_digest"), grant.command_digest)));
  TRY(runbook_conditions_error(
      json_equal(policy::serialize_runbook_source(grant.source), source) &&
      text_equals(member_or_null(request, "source_state_digest"), grant.source_state_digest) &&
      text_equals(member_or_null(request, "conditions_digest"), grant.conditions_digest)));
  const Json& generation = member_or_null(review_policy, "generation");
  // The generation is a number, so its type is tested before it is converted; the other values
  // here are compared as text.
  TRY(runbook_conditions_error(
      text_equals(member_or_null(target, "binding_id"), grant.target_binding_id) &&
      text_equals(member_or_null(target, "accepted_revision_id"), grant.accepted_revision_id) &&
      text_equals(member_or_null(review_policy, "revision_id"), grant.policy_revision_id) &&
      text_equals(member_or_null(review_policy, "digest"), grant.policy_digest) &&
      is_unsigned_integer(generation) &&
      generation.get<std::uint64_t>() == grant.policy_generation &&
      text_equals(
          member_or_null(member_or_null(member_or_null(diagnostic, "profile"), "config"), "digest"),
          grant.config_digest)));
  const Json& issued =
      member_or_null(member_or_null(member_or_null(issuance, "proof"), "request"), "issued_at");
  const Json& requested = member_or_null(diagnostic_request, "issued_at");
  // The issuance may not predate the request it answers; the same second is accepted.
  TRY(runbook_conditions_error(terminal_runbook::is_safe_integer(issued) &&
                               terminal_runbook::is_safe_integer(requested) &&
                               issued.get<std::uint64_t>() >= requested.get<std::uint64_t>()));
  const Json& output = member_or_null(
      member_or_null(
          member_or_null(member_or_null(member_or_null(receipt, "receipt"), "proof"), "outcome"),
          "report"),
      "public_output");
  // Output is optional: a null receipt, or one lacking any step of this path, passes. Output that
  // is present must be exactly the selected literal, so even an added newline is refused.
  TRY(runbook_conditions_error(
      output.is_null() ||
      (output.is_string() && json_equal(output, member_or_null(selection, "literal")))));
  return runbook_conditions_error(grant_members_well_formed(grant));
}

}  // namespace tessaline::terminal_runbook_dependencies

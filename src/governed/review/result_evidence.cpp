/*
 * Decides whether the reported result of an earlier command may count, by deriving each later
 * check from what an earlier one verified. The issuance review yields the device key, that key
 * goes into the check of the process receipt, and the verified receipt then supplies the values
 * the grant and the acceptance record must repeat. A failed check is an error, whereas evidence
 * that is sound but no longer current gives false. The functions share no state beyond the
 * constants, and the order in accept_runbook_result_evidence matters because later steps index
 * members whose presence earlier steps established.
 */
#include "src/governed/review/result_evidence.h"

#include <array>
#include <string>

#include "common/json_equality.h"
#include "src/governed/proofs/receipts.h"
#include "src/governed/review/issuance.h"
#include "src/governed/runbook/projections.h"
#include "src/governed/runbook/records.h"
#include "src/governed/runbook/value_rules.h"
#include "src/records/canonical_json.h"
#include "src/records/reader_helpers.h"
#include "src/records/record_reader.h"
#include "src/terminal_identity/identity_records.h"

namespace tessaline::terminal_runbook_dependencies {
namespace {

using terminal_runbook::all_keys_present;
using terminal_runbook::is_integer_in;
using terminal_runbook::member_or_null;
using terminal_runbook::runbook_conditions_error;

// Applies separately to the whole review and to the acceptance record inside it.
constexpr std::uint64_t kEvidenceBound = 98'304;
// The key lists for the review and for the acceptance record below repeat these names, so a change
// here has to be made there too.
constexpr std::array<std::string_view, 4> kWithheld = {
    "independent_process_witness", "procedure_completion_authorized", "execution_retry_authorized",
    "dependency_unlock_authorized"};

std::unexpected<Error> refuse() {
  return fail(std::string(terminal_runbook::kRunbookSourceRefusal));
}

// The pointer looks into the value and lasts no longer than it does; null stands for a value that
// is not a string.
const std::string* text_of(const Json& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

// Ties the hosted review to the command that already passed the issuance review: same workspace,
// actor, source, proposal and digest.
Result<void> check_review(const Json& review, const Json& command, const policy::Scope& scope,
                          std::string_view actor_id, const Json& source,
                          std::uint64_t observed_at) {
  // Must come first, because indexing a const JSON object is allowed only for keys that exist.
  TRY(all_keys_present(review, {"schema_version", "kind", "tenant_id", "workspace_id", "actor_id",
                                "source", "proposal_id", "review_digest", "observed_at",
                                "grant_packet", "process_receipt", "acceptance", "can_accept",
                                "independent_process_witness", "procedure_completion_authorized",
                                "execution_retry_authorized", "dependency_unlock_authorized"}));
  // Walks record, request, diagnostic and selection inside the command; a level that is absent
  // turns the rest of the walk into null instead of throwing.
  const Json& proposal_id = member_or_null(
      member_or_null(member_or_null(member_or_null(member_or_null(command, "record"), "request"),
                                    "diagnostic"),
                     "selection"),
      "proposal_id");
  const Json& observed = review["observed_at"];
  // The observation time must match exactly and not merely lie within a window: with observed_at
  // 1000, a review that says 1001 is refused. The type test precedes get, so a negative or textual
  // time is refused and not converted. A review that still offers acceptance, with can_accept
  // true, is refused too.
  TRY(runbook_conditions_error(
      is_integer_in(review["schema_version"], 1, 1) &&
      review["kind"] == "runbook_result_evidence_review" &&
      review["tenant_id"] == scope.tenant_id && review["workspace_id"] == scope.workspace_id &&
      review["actor_id"] == actor_id && json_equal(review["source"], source) &&
      json_equal(review["proposal_id"], proposal_id) &&
      json_equal(review["review_digest"], member_or_null(command, "digest")) &&
      is_unsigned_integer(observed) && observed.get<std::uint64_t>() == observed_at &&
      review["can_accept"] == false));
  return require_withheld_authorizations(review);
}

// The acceptance record states exactly what the verified receipt shows,
// for a command that succeeded and was accepted between its receipt and
// the observation.
Result<void> check_acceptance_record(const Json& record, const Json& review, const Json& command,
                                     const Json& verified, const policy::Scope& scope,
                                     std::string_view actor_id, const Json& source,
                                     std::uint64_t observed_at) {
  // Taken from the verified result and not from the process_receipt member of the review, so the
  // comparisons below rest on data that was checked.
  const Json& receipt = member_or_null(verified, "receipt");
  const Json& report =
      member_or_null(member_or_null(member_or_null(receipt, "proof"), "outcome"), "report");
  const Json& delegation = record["delegation_id"];
  const std::string* review_id = text_of(record["review_id"]);
  const std::string* request_id = text_of(record["request_id"]);
  const std::string* reviewer = text_of(record["reviewer_id"]);
  // The pointers are tested to the left of their dereference, and the && chain stops there for a
  // member that is not text. The requester must be the actor and the reviewer somebody else, so a
  // record in which "u1" accepts the result of "u1" is refused.
  TRY(runbook_conditions_error(
      is_integer_in(record["schema_version"], 1, 1) &&
      record["kind"] == "terminal_runbook_result_evidence_acceptance" &&
      record["tenant_id"] == scope.tenant_id && record["workspace_id"] == scope.workspace_id &&
      review_id && request_id &&
      records::all_canonical_uuids(std::array<std::string_view, 2>{*review_id, *request_id}) &&
      json_equal(record["source"], source) && record["requester_id"] == actor_id && reviewer &&
      terminal_runbook::is_runbook_identifier(record["reviewer_id"]) && *reviewer != actor_id));
  const std::uint64_t reviewer_epoch =
      TRY(terminal_runbook::read_safe_integer(record["reviewer_epoch"]));
  // An epoch of 0 is refused, while a null delegation is allowed. The outcome must be "succeeded"
  // both in the record and in the device's own report, and the range 0 to 0 admits exit code 0
  // alone.
  TRY(runbook_conditions_error(
      reviewer_epoch != 0 &&
      (delegation.is_null() || terminal_runbook::is_canonical_uuid_value(delegation)) &&
      json_equal(record["proposal_id"], review["proposal_id"]) &&
      json_equal(record["review_digest"], member_or_null(command, "digest")) &&
      json_equal(record["grant_id"], member_or_null(receipt, "grant_id")) &&
      json_equal(record["grant_digest"], member_or_null(receipt, "grant_digest")) &&
      json_equal(record["process_receipt_digest"], member_or_null(verified, "digest")) &&
      json_equal(record["proof_digest"], member_or_null(receipt, "proof_digest")) &&
      json_equal(record["operation_id"], member_or_null(receipt, "operation_id")) &&
      json_equal(record["consumption_id"], member_or_null(receipt, "consumption_id")) &&
      json_equal(record["device_id"], member_or_null(receipt, "device_id")) &&
      record["outcome"] == "succeeded" && record["observation_basis"] == "device_report_only" &&
      member_or_null(report, "outcome") == "succeeded" &&
      is_integer_in(member_or_null(report, "exit_code"), 0, 0)));
  const std::uint64_t accepted_at = TRY(terminal_runbook::read_safe_integer(record["accepted_at"]));
  const std::uint64_t received_at =
      TRY(terminal_runbook::read_safe_integer(member_or_null(receipt, "received_at")));
  // Equal times pass at both ends. With the receipt at 100 and the observation at 160, an
  // acceptance at 100 or at 160 is good, and one at 99 or 161 is refused.
  return runbook_conditions_error(received_at <= accepted_at && accepted_at <= observed_at);
}

}  // namespace

// Applied to the review and again to the acceptance record, since each carries its own four flags.
Result<void> require_withheld_authorizations(const Json& object) {
  return runbook_conditions_error(records::all_flags_false(object, kWithheld));
}

// Each stage uses what the one before it produced, and the status is looked at last. Malformed
// evidence is therefore an error even when its status would have led to false.
Result<bool> accept_runbook_result_evidence(const Json& evidence, const policy::Scope& scope,
                                            std::string_view actor_id, const Json& source,
                                            const Json& step, const Json& devices,
                                            std::uint64_t observed_at) {
  TRY(all_keys_present(evidence, {"command", "issuance", "review"}));
  const Json& command = evidence["command"];
  const Json& issuance = evidence["issuance"];
  const Json& review = evidence["review"];
  // The issuance review returns a view into the command; the copy is then the one key used both to
  // verify the process receipt and to look up the active device.
  const std::string device_key = std::string(
      TRY(review_runbook_command_issuance(command, scope, actor_id, source, step, observed_at)));
  // Run for its limit alone: the canonical text is dropped, and an oversized review ends here
  // before its parts are examined.
  TRY(terminal_identity::canonical_json_bounded(review, kEvidenceBound));
  TRY(check_review(review, command, scope, actor_id, source, observed_at));

  const Json& grant_packet = review["grant_packet"];
  // Yields the receipt together with its digest, the form that the grant check and the acceptance
  // check both expect.
  const Json verified = TRY(terminal_runbook_process_history::verify_process_outcome_receipt(
      review["process_receipt"], issuance, grant_packet, scope, actor_id, source, device_key));
  const std::string* payload =
      text_of(member_or_null(member_or_null(grant_packet, "envelope"), "payload"));
  if (!payload) return refuse();
  // The grant is read from the payload text of the envelope, after the packet has gone through the
  // receipt verification above.
  const Result<terminal_runbook::runbook::Grant> grant =
      records::read_json_text<terminal_runbook::runbook::Grant>(*payload);
  if (!grant) return refuse();
  TRY(check_runbook_grant_consistency(*grant, command, issuance, verified, source));

  const Json& acceptance = review["acceptance"];
  TRY(all_keys_present(acceptance, {"record", "digest", "status"}));
  const Json& record = acceptance["record"];
  // Lists the members that the checks below index directly, so it has to precede them.
  TRY(all_keys_present(record, {"schema_version",
                                "kind",
                                "tenant_id",
                                "workspace_id",
                                "review_id",
                                "request_id",
                                "source",
                                "requester_id",
                                "reviewer_id",
                                "reviewer_epoch",
                                "delegation_id",
                                "proposal_id",
                                "review_digest",
                                "grant_id",
                                "grant_digest",
                                "process_receipt_digest",
                                "proof_digest",
                                "operation_id",
                                "consumption_id",
                                "device_id",
                                "outcome",
                                "observation_basis",
                                "accepted_at",
                                "independent_process_witness",
                                "procedure_completion_authorized",
                                "execution_retry_authorized",
                                "dependency_unlock_authorized"}));
  TRY(require_withheld_authorizations(record));
  TRY(check_acceptance_record(record, review, command, verified, scope, actor_id, source,
                              observed_at));
  // The digest is computed here from the record itself, so the digest delivered beside it counts
  // only when it equals this one.
  const std::string digest =
      TRY(terminal_runbook::bounded_canonical_sha256(record, kEvidenceBound));
  const Json& status = acceptance["status"];
  // A status other than these three is an error and does not count as merely not current.
  TRY(runbook_conditions_error(
      acceptance["digest"] == digest &&
      (status == "current" || status == "stale_source" || status == "unavailable_authority")));
  // Reached only when everything above held, so false means consistent evidence whose acceptance
  // no longer stands. A caller can tell that apart from evidence that failed a check.
  if (status != "current") return false;
  const Json& device_id = member_or_null(member_or_null(verified, "receipt"), "device_id");
  if (!device_id.is_string()) return refuse();
  // The signature shows which key was used at the time; this shows that the key is still active
  // now, for the device named in the verified receipt.
  TRY(terminal_identity::check_active_device_key(
      devices, scope, actor_id, device_id.get_ref<const std::string&>(), device_key,
      terminal_runbook::kRunbookSourceRefusal));
  return true;
}

}  // namespace tessaline::terminal_runbook_dependencies

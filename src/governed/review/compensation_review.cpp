/*
 * Accepts a hosted compensation review only after rebuilding its findings, and converts
 * preparations and requests between the plain and the compensated form. The check works from the
 * outside in: shape, bindings and digest of the snapshot, then command issuance, process receipt,
 * grant and device key, and last the reference derived from those parts. The accepted review then
 * steers the request path: the compensated preparation is reduced to the plain form, the ordinary
 * builder runs on it, and its request is raised to schema 2. Both conversions compare their input
 * with the same review and test its age again.
 */
#include "src/governed/review/compensation_review.h"

#include <array>
#include <utility>

#include "common/identifier.h"
#include "common/json_equality.h"
#include "src/governed/proofs/receipts.h"
#include "src/governed/review/issuance.h"
#include "src/governed/runbook/conditions.h"
#include "src/governed/runbook/projections.h"
#include "src/governed/runbook/records.h"
#include "src/governed/runbook/reference.h"
#include "src/governed/runbook/value_rules.h"
#include "src/records/canonical_json.h"
#include "src/records/reader_helpers.h"
#include "src/records/record_reader.h"
#include "src/records/workspace_scope.h"
#include "src/terminal_identity/identity_records.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal_runbook_compensations {
namespace {

using terminal_runbook::all_keys_present;
using terminal_runbook::is_integer_in;
using terminal_runbook::member_or_null;
using terminal_runbook::runbook_conditions_error;

// 192 * 1024, the one size limit for the whole hosted review, for its snapshot when hashed and for
// the derived conditions record.
constexpr std::uint64_t kCompensationBound = 196'608;
// Flags the snapshot has to state as false. The same names stand in the key list of
// check_snapshot, so a change here needs the same change there.
constexpr std::array<std::string_view, 5> kClaimedAuthority = {
    "independent_process_witness", "execution_retry_authorized", "dependency_unlock_authorized",
    "dispatch_authorized", "rollback_claimed"};

std::unexpected<Error> refuse() {
  return fail(std::string(terminal_runbook::kRunbookSourceRefusal));
}

// Follows the names one level at a time and ends at null when a level is missing, so callers test
// the final value instead of each step. An empty path gives back value itself. The result may
// point into value, which therefore has to outlive it.
const Json& at_path(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* at = &value;
  for (std::string_view name : path) at = &member_or_null(*at, name);
  return *at;
}

// Both ends are inclusive: with the 120 second window, an observation at 1000 passes for now from
// 1000 to 1120 and is refused at 999 and 1121. The order of the two tests matters, since the
// unsigned difference would wrap to a huge number for an observation in the future.
bool within_window(std::uint64_t observed_at, std::uint64_t now) {
  return observed_at <= now && now - observed_at <= terminal_runbook::kObservationWindowSeconds;
}

// Settles the snapshot's form and its ties to the caller's values. The contents of `original` and
// the stated `compensation` are left to review_runbook_compensation, which needs the verified
// execution to judge them.
Result<void> check_snapshot(const Json& review, const CompensationInputs& in) {
  // Presence comes first because operator[] on a const Json requires the key to exist.
  TRY(all_keys_present(review, {"snapshot", "digest"}));
  const Json& snapshot = review["snapshot"];
  TRY(all_keys_present(
      snapshot,
      {"schema_version", "kind", "tenant_id", "workspace_id", "actor_id", "source",
       "source_state_digest", "source_conditions_digest", "compensation", "original", "observed_at",
       "observation_only", "independent_process_witness", "execution_retry_authorized",
       "dependency_unlock_authorized", "dispatch_authorized", "rollback_claimed"}));
  const Json& observed = snapshot["observed_at"];
  // The type test has to stand before get. review_runbook_compensation later reads the same member
  // without testing it again and relies on this line.
  TRY(runbook_conditions_error(is_unsigned_integer(observed) &&
                               within_window(observed.get<std::uint64_t>(), in.now)));
  // The range 1 to 1 demands exactly the integer 1. The source is compared as a JSON value, so
  // what counts is its content and not the text it arrived as.
  TRY(runbook_conditions_error(
      is_integer_in(snapshot["schema_version"], 1, 1) &&
      snapshot["kind"] == "terminal_runbook_compensation_review" &&
      snapshot["tenant_id"] == in.scope.tenant_id &&
      snapshot["workspace_id"] == in.scope.workspace_id && snapshot["actor_id"] == in.actor_id &&
      json_equal(snapshot["source"], in.source) &&
      snapshot["source_state_digest"] == in.source_state_digest &&
      snapshot["source_conditions_digest"] == in.source_conditions_digest &&
      snapshot["observation_only"] == true &&
      records::all_flags_false(snapshot, kClaimedAuthority)));
  // Hashes the snapshot as received, so the digest covers `original` and `compensation` too,
  // although neither has been looked into yet. A match shows that snapshot and digest belong
  // together; what the execution rests on is settled by the issuance, receipt and grant checks.
  const std::string digest =
      TRY(terminal_runbook::bounded_canonical_sha256(snapshot, kCompensationBound));
  return runbook_conditions_error(review["digest"] == digest);
}

// The reference the device derives from the verified execution, each
// value copied as it stands (a missing one null).
Json expected_reference(const Json& command, const terminal_runbook::runbook::Grant& grant,
                        const Json& verified) {
  const Json& receipt = member_or_null(verified, "receipt");
  Json reference = Json::object();
  // This is the source of the command being undone, not the source of the compensation command,
  // which the caller holds as in.source.
  reference["source"] = at_path(command, {"record", "request", "source"});
  reference["proposal_id"] = grant.proposal_id;
  reference["review_digest"] = member_or_null(command, "digest");
  reference["device_id"] = member_or_null(receipt, "device_id");
  reference["grant_id"] = member_or_null(receipt, "grant_id");
  reference["grant_digest"] = member_or_null(receipt, "grant_digest");
  // The receipt's digest sits beside the receipt in the verified value, not inside it like the
  // members around it.
  reference["receipt_digest"] = member_or_null(verified, "digest");
  reference["proof_digest"] = member_or_null(receipt, "proof_digest");
  reference["operation_id"] = member_or_null(receipt, "operation_id");
  reference["consumption_id"] = member_or_null(receipt, "consumption_id");
  // The name occurs twice on the path: the outer `outcome` holds the report, the inner one is the
  // reported result.
  reference["outcome"] = at_path(receipt, {"proof", "outcome", "report", "outcome"});
  return reference;
}

}  // namespace

// Stops at the first check that fails, so a later step may rely on what an earlier one proved. The
// digest it returns is made from a record built here, not taken over from the hosted reply.
Result<CompensationReview> review_runbook_compensation(const CompensationInputs& in) {
  TRY(records::validate_terminal_scope(in.scope.tenant_id, in.scope.workspace_id));
  // These values go into the derived record unchanged, so their form is settled before anything is
  // compared with them.
  TRY(runbook_conditions_error(is_terminal_identifier(in.actor_id) &&
                               policy::is_hex_digest_64(in.source_state_digest) &&
                               policy::is_hex_digest_64(in.source_conditions_digest) &&
                               in.now < terminal_runbook::kSafeIntegerBound));
  // Run for its size limit alone; the canonical text is dropped. It stands first so that an
  // oversized review is refused before its members are read.
  TRY(terminal_identity::canonical_json_bounded(in.compensation, kCompensationBound));
  TRY(check_snapshot(in.compensation, in));
  const Json& snapshot = in.compensation["snapshot"];
  const std::uint64_t observed_at = snapshot["observed_at"].get<std::uint64_t>();

  const Json& original = snapshot["original"];
  TRY(all_keys_present(original, {"command", "issuance", "grant_packet", "process_receipt"}));
  const Json& command = original["command"];
  const Json& compensated_source = at_path(command, {"record", "request", "source"});
  // A compensation never answers for its own command.
  TRY(runbook_conditions_error(!json_equal(compensated_source, in.source)));
  // The context holds nothing but the source ids, taken from the compensated command's own record.
  // The issuance is judged at observed_at rather than now, the moment the snapshot describes. The
  // key that comes back is the one the receipt is verified with and the device list has to hold.
  Json step_context = Json::object();
  step_context["source_ids"] = at_path(command, {"record", "source_ids"});
  const std::string device_key =
      std::string(TRY(terminal_runbook_dependencies::review_runbook_command_issuance(
          command, in.scope, in.actor_id, compensated_source, step_context, observed_at)));
  const Json verified = TRY(terminal_runbook_process_history::verify_process_outcome_receipt(
      original["process_receipt"], original["issuance"], original["grant_packet"], in.scope,
      in.actor_id, compensated_source, device_key));
  // The grant travels as JSON text inside a string, so it has to be parsed a second time. A
  // missing envelope or payload arrives here as null and is refused by the string test.
  const Json& payload = at_path(original["grant_packet"], {"envelope", "payload"});
  if (!payload.is_string()) return refuse();
  const Result<terminal_runbook::runbook::Grant> grant =
      records::read_json_text<terminal_runbook::runbook::Grant>(
          payload.get_ref<const std::string&>());
  if (!grant) return refuse();
  // Ties the parsed grant to the command, issuance and receipt verified above; until this passes,
  // its proposal and device ids are merely what the packet states.
  TRY(terminal_runbook_dependencies::check_runbook_grant_consistency(
      *grant, command, original["issuance"], verified, compensated_source));
  // A snapshot cannot describe a receipt that came after it: with observed_at 1000, a receipt at
  // 1000 passes and one at 1001 is refused.
  const Json& received_at = at_path(verified, {"receipt", "received_at"});
  TRY(runbook_conditions_error(terminal_runbook::is_safe_integer(received_at) &&
                               received_at.get<std::uint64_t>() <= observed_at));
  // Looks up the executing device, named by the grant, in the caller's device list with the key
  // from the issuance.
  TRY(terminal_identity::check_active_device_key(in.devices, in.scope, in.actor_id,
                                                 grant->device_id, device_key,
                                                 terminal_runbook::kRunbookSourceRefusal));

  Json reference = expected_reference(command, *grant, verified);
  // Applied to the derived reference, where a missing member stands as null, and before the
  // snapshot's copy is compared with it. What is stored below is this derived value.
  TRY(read_runbook_compensation_selection(reference));
  TRY(runbook_conditions_error(json_equal(snapshot["compensation"], reference)));

  // The observation time is left out, so two snapshots of the same execution taken at different
  // times give the same digest. The hosted preparation has to carry this digest as its
  // conditions_digest, so adding, renaming or dropping a member here makes
  // serialize_runbook_compensation refuse.
  Json record = Json::object();
  record["kind"] = "runbook_command_compensation_conditions_v1";
  record["tenant_id"] = in.scope.tenant_id;
  record["workspace_id"] = in.scope.workspace_id;
  record["actor_id"] = in.actor_id;
  record["source"] = in.source;
  record["source_state_digest"] = in.source_state_digest;
  record["source_conditions_digest"] = in.source_conditions_digest;
  record["compensation"] = reference;
  record["issuance"] = member_or_null(original["issuance"], "proof");
  std::string digest = TRY(terminal_runbook::bounded_canonical_sha256(record, kCompensationBound));
  // The views are copied into strings because the inputs are borrowed and the review may outlive
  // them. The reference can be moved here since the record took its own copy.
  return CompensationReview{std::move(digest),
                            std::string(in.source_conditions_digest),
                            std::string(in.source_state_digest),
                            in.source,
                            std::move(reference),
                            observed_at};
}

// Works on a copy and leaves the given preparation as it was. Members not rewritten below, such as
// `literal` and `source_ids`, pass through with their values.
Result<Json> serialize_runbook_compensation(const CompensationReview& review,
                                            const Json& preparation, const Json& source,
                                            std::uint64_t now) {
  TRY(all_keys_present(preparation, {"schema_version", "tenant_id", "workspace_id", "actor_id",
                                     "source", "source_ids", "source_command_json", "literal",
                                     "source_state_digest", "conditions_digest", "observed_at",
                                     "approval_available", "dispatch_authorized", "compensation"}));
  // In a schema 2 preparation conditions_digest is the compensation digest, so it is matched
  // against review.digest and not against the step's own conditions digest.
  TRY(runbook_conditions_error(is_integer_in(preparation["schema_version"], 2, 2) &&
                               json_equal(preparation["source"], source) &&
                               json_equal(review.source, source) &&
                               preparation["source_state_digest"] == review.source_state_digest &&
                               preparation["conditions_digest"] == review.digest &&
                               json_equal(preparation["compensation"], review.compensation) &&
                               within_window(review.observed_at, now)));
  // With step digest A and compensation digest B, {schema 2, conditions B, compensation} becomes
  // {schema 1, conditions A}, the shape the ordinary request builder takes.
  Json plain = preparation;
  plain.erase("compensation");
  plain["schema_version"] = 1;
  plain["conditions_digest"] = review.source_conditions_digest;
  return plain;
}

Result<void> build_runbook_compensation_source(const CompensationReview& review, Json& request,
                                               std::uint64_t now) {
  // Members are read through member_or_null because no key check has run on the request; a missing
  // one becomes null and fails its comparison with the review's value. The request's proposal has
  // to differ from the one being compensated.
  TRY(runbook_conditions_error(
      is_integer_in(member_or_null(request, "schema_version"), 1, 1) &&
      json_equal(member_or_null(request, "source"), review.source) &&
      member_or_null(request, "source_state_digest") == review.source_state_digest &&
      member_or_null(request, "conditions_digest") == review.source_conditions_digest &&
      !json_equal(at_path(request, {"diagnostic", "selection", "proposal_id"}),
                  member_or_null(review.compensation, "proposal_id")) &&
      within_window(review.observed_at, now)));
  // Reverses the reduction made by serialize_runbook_compensation: schema 1 with digest A becomes
  // schema 2 with digest B. The writes follow the last check, so a refused call leaves the request
  // untouched.
  request["schema_version"] = 2;
  request["compensation"] = review.compensation;
  request["conditions_digest"] = review.digest;
  return {};
}

Result<Json> build_runbook_command_request(const terminal_runbook::StepRequestInputs& in,
                                           const CompensationReview* compensation) {
  if (!compensation) return terminal_runbook::build_runbook_step_request(in);
  // The typed source is written back to JSON because the preparation and the review are both
  // compared with it in that form.
  const Json source = records::write_json(in.selection.source);
  const Json plain =
      TRY(serialize_runbook_compensation(*compensation, in.preparation, source, in.now));
  // Passes the caller's inputs on with the preparation replaced. A field added to
  // StepRequestInputs has to be added here as well, or compensated requests would be built with
  // its default.
  Json request =
      TRY(terminal_runbook::build_runbook_step_request({.scope = in.scope,
                                                        .actor_id = in.actor_id,
                                                        .device_id = in.device_id,
                                                        .session_id = in.session_id,
                                                        .selection = in.selection,
                                                        .revision_entry = in.revision_entry,
                                                        .preparation = plain,
                                                        .conditions = in.conditions,
                                                        .session_target = in.session_target,
                                                        .policies = in.policies,
                                                        .executable_digest = in.executable_digest,
                                                        .now = in.now,
                                                        .dependency_review = in.dependency_review,
                                                        .random = in.random}));
  // Uses the same in.now as the reduction above, so the review cannot age out between the two
  // conversions.
  TRY(build_runbook_compensation_source(*compensation, request, in.now));
  return request;
}

}  // namespace tessaline::terminal_runbook_compensations

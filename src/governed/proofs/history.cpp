/*
 * Decides whether a retained process record shows one complete dispatch under a given grant.
 * read_runbook_process_history checks shapes first, rebuilds the journal, then hands the report to
 * small predicates that compare it with the grant, the journal entries and the times. That order
 * matters, because the predicates index members and journal positions without testing that they
 * exist. No state is kept between calls, and a predicate that answers false becomes the
 * saved-authorization refusal.
 */
#include "src/governed/proofs/history.h"

#include <array>
#include <cstdint>
#include <limits>
#include <span>

#include "common/json_equality.h"
#include "common/uuid.h"
#include "src/governed/journal/records.h"
#include "src/governed/journal/runbook_audit.h"
#include "src/governed/proofs/report.h"
#include "src/governed/runbook/revision.h"
#include "src/governed/runbook/value_rules.h"
#include "src/records/canonical_json.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal_runbook_process_history {
namespace {

using terminal_runbook::member_or_null;
using terminal_runbook_broker::require_saved_authorization;

// The order carries meaning: the code below reads the consumption at index 2, the dispatch
// boundary at 3 and the finish at 5, so moving a phase here means changing those indexes too.
constexpr std::array<std::string_view, 6> kSixPhases = {
    "received", "consume_pending", "consumed", "dispatch_boundary", "started", "finished"};

bool is_text(const Json& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

bool is_lower_hex_64(const Json& value) {
  return terminal_runbook::is_sha256_hex(value);
}

bool is_i32_or_null(const Json& value) {
  if (value.is_null()) return true;
  // Unsigned values go first because is_number_integer is true for them as well, and reading a
  // large one as int64 would wrap: 18446744073709551615 would become -1 and pass the range check
  // below.
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>() <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  if (!value.is_number_integer()) return false;
  const std::int64_t n = value.get<std::int64_t>();
  return n >= std::numeric_limits<std::int32_t>::min() &&
         n <= std::numeric_limits<std::int32_t>::max();
}

// The index is not checked here; read_runbook_process_history makes sure of six entries before the
// predicates call this.
const Json& entry_data(std::span<const Json> journal, std::size_t index, std::string_view name) {
  return member_or_null(member_or_null(journal[index], "data"), name);
}

// What the report may claim for its outcome beside its code.
bool outcome_claims_fit(const Json& report) {
  const Json& outcome = report["outcome"];
  const Json& code = report["code"];
  if (!outcome.is_string() || !code.is_string()) return false;
  const std::string& outcome_text = outcome.get_ref<const std::string&>();
  if (!terminal_runbook_outcome::code_fits_outcome(outcome_text,
                                                   code.get_ref<const std::string&>()))
    return false;
  const Json& public_output = report["public_output"];
  // Public output belongs to success alone. A "failed" report with code "output_limit" passes with
  // null output and is refused with a string, while a "succeeded" one needs exit code 0 and a
  // string in which the review marker match is not empty.
  if (outcome_text != "succeeded") return public_output.is_null();
  return is_unsigned_integer(report["exit_code"]) &&
         report["exit_code"].get<std::uint64_t>() == 0 && public_output.is_string() &&
         !terminal_runbook::match_review_marker_literal(public_output.get_ref<const std::string&>())
              .empty();
}

// The operation id is held only to its canonical UUID form; it is not compared with the grant.
bool report_names_grant(const Json& report, const policy::runbook::Grant& grant) {
  return terminal_runbook::is_integer_in(report["schema_version"], 1, 1) &&
         is_text(report["kind"], terminal_runbook_outcome::kExecutionReportKind) &&
         is_text(report["tenant_id"], grant.tenant_id) &&
         is_text(report["workspace_id"], grant.workspace_id) &&
         is_text(report["device_id"], grant.device_id) &&
         is_text(report["grant_id"], grant.grant_id) &&
         is_text(report["proposal_id"], grant.proposal_id) &&
         is_text(report["review_digest"], grant.review_digest) &&
         json_equal(report["source"], records::write_json(grant.source)) &&
         report["operation_id"].is_string() &&
         uuid::is_canonical_uuid(report["operation_id"].get_ref<const std::string&>());
}

// The report repeats what the journal's consumed and finished entries
// recorded, and claims nothing beyond them.
bool report_matches_journal(const Json& report, std::span<const Json> journal) {
  const Json& consumption = entry_data(journal, 2, "consumption");
  const Json& outcome = report["outcome"];
  // "unknown" is refused even if the finished entry recorded it. The three claims must be the
  // boolean false, as null or 0 does not compare equal to it.
  return json_equal(report["consumption_id"], member_or_null(consumption, "consumption_id")) &&
         json_equal(outcome, entry_data(journal, 5, "outcome")) && !is_text(outcome, "unknown") &&
         json_equal(report["exit_code"], entry_data(journal, 5, "exit_code")) &&
         is_i32_or_null(report["exit_code"]) &&
         json_equal(report["output_digest"], entry_data(journal, 5, "output_digest")) &&
         is_lower_hex_64(report["output_digest"]) && report["retry_authorized"] == false &&
         report["rollback_claimed"] == false && report["server_outcome_attested"] == false;
}

// The outcome was prepared after the consumption, no later than the
// dispatch boundary and before the dispatch deadline.
bool prepared_inside_window(std::uint64_t prepared_at, std::span<const Json> journal) {
  const Json& consumed_at = entry_data(journal, 2, "at");
  const Json& boundary_at = entry_data(journal, 3, "at");
  const Json& deadline = member_or_null(entry_data(journal, 2, "consumption"), "dispatch_deadline");
  if (!is_unsigned_integer(consumed_at) || !is_unsigned_integer(boundary_at) ||
      !is_unsigned_integer(deadline))
    return false;
  // Both entry times are inclusive, the deadline is not. With consumption at 100, boundary at 120
  // and deadline at 115, the times 100 and 114 pass, while 115 fails although it lies before the
  // boundary.
  return consumed_at.get<std::uint64_t>() <= prepared_at &&
         prepared_at <= boundary_at.get<std::uint64_t>() &&
         prepared_at < deadline.get<std::uint64_t>();
}

}  // namespace

Result<void> require_exact_members(const Json& value,
                                   std::initializer_list<std::string_view> names) {
  return require_saved_authorization(terminal_runbook::has_exactly_members(value, names));
}

std::unexpected<Error> process_proof_durability_error() {
  return fail(std::string(kProcessProofDurability));
}

Result<void> read_runbook_process_history(const RetainedProcessRecord& record,
                                          const terminal_runbook_broker::RunbookGrantView& grant) {
  const Json& proof = record.process_proof;
  // Exact members are proved before any indexing, since operator[] on a const Json must not be
  // given a missing key.
  TRY(require_exact_members(proof, {"outcome", "signature"}));
  TRY(terminal_identity::canonical_json_bounded(proof, kMaxProcessProofBytes));
  const Json& outcome = proof["outcome"];
  TRY(require_exact_members(
      outcome, {"schema_version", "kind", "journal", "prepared_at", "operation_digest", "report",
                "dependency_unlock_authorized"}));

  TRY(require_saved_authorization(record.journal.is_array()));
  // The span borrows the array inside the record, so the entries are not copied and the record
  // must outlive it.
  const auto& entries = record.journal.get_ref<const Json::array_t&>();
  const std::span<const Json> journal(entries.data(), entries.size());
  const terminal_command_journal::State rebuilt =
      TRY(terminal_command_journal::validate_runbook_audit_journal(journal));
  TRY(terminal_command_journal::check_retained_runbook_metadata(
      rebuilt, grant.grant, grant.packet.digest, grant.packet.envelope));
  // Rebuilding soundly is not enough: the journal must also be the full six-phase run. The size
  // test also makes the fixed indexes 2, 3 and 5 valid for the predicates below.
  TRY(require_saved_authorization(
      journal.size() == kSixPhases.size() &&
      terminal_command_journal::event_phases_match(journal, kSixPhases)));

  const Json& report = outcome["report"];
  TRY(require_exact_members(
      report, {"schema_version", "kind", "tenant_id", "workspace_id", "operation_id", "device_id",
               "source", "proposal_id", "review_digest", "grant_id", "consumption_id", "outcome",
               "code", "exit_code", "output_digest", "public_output", "retry_authorized",
               "rollback_claimed", "server_outcome_attested"}));
  const Json& prepared = outcome["prepared_at"];
  // The type is tested before the read because a negative number would convert silently, -1
  // becoming the largest uint64.
  TRY(require_saved_authorization(is_unsigned_integer(prepared)));
  const std::uint64_t prepared_at = prepared.get<std::uint64_t>();

  // The journal copy inside the outcome must equal the retained one, so what the predicates find
  // in the journal holds for both. The exact-member checks above are what allow the direct
  // indexing here.
  TRY(require_saved_authorization(
      terminal_runbook::is_integer_in(outcome["schema_version"], 1, 1) &&
      is_text(outcome["kind"], terminal_runbook_outcome::kProcessOutcomeKind) &&
      json_equal(outcome["journal"], record.journal) &&
      outcome["dependency_unlock_authorized"] == false &&
      prepared_at < terminal_runbook::kSafeIntegerBound &&
      prepared_inside_window(prepared_at, journal) &&
      is_lower_hex_64(outcome["operation_digest"]) && report_names_grant(report, grant.grant) &&
      report_matches_journal(report, journal)));
  return require_saved_authorization(outcome_claims_fit(report));
}

}  // namespace tessaline::terminal_runbook_process_history

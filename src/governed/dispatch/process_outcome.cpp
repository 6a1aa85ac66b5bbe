/*
 * Turns a finished dispatch into an execution report and a signed proof around it. The evaluation
 * reads the completed journal as JSON, checks its phases, times and contents against the token and
 * the adapter's result, and only then builds, signs and retains the proof. Failed checks made here
 * share one error, kObservationUnavailable, while errors from the journal, signing and retention
 * calls pass through. The device key, operation id and account are tested again at several points,
 * because the account counter can change while the work goes on.
 */
#include "src/governed/dispatch/process_outcome.h"

#include <array>
#include <string>
#include <utility>
#include <variant>

#include "common/hex.h"
#include "common/json_equality.h"
#include "common/uuid.h"
#include "src/governed/journal/runbook_audit.h"
#include "src/governed/proofs/history.h"
#include "src/governed/runbook/revision.h"
#include "src/governed/runbook/value_rules.h"
#include "src/records/canonical_json.h"
#include "src/records/enum_vocab.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal_runbook_outcome {
namespace {

using terminal_command_broker::CommandWorkerReport;
using terminal_command_journal::Outcome;
using terminal_runbook::member_or_null;
using terminal_runbook_dispatch::RunbookDispatch;
using terminal_runbook_dispatch::RunbookDispatchToken;

// The order matters beyond the comparison: other functions here read the consumed entry at index
// 2, dispatch_boundary at 3 and finished at 5.
constexpr std::array<std::string_view, 6> kSixPhases = {
    "received", "consume_pending", "consumed", "dispatch_boundary", "started", "finished"};

// The span does not check the index. Callers must know the length first: dispatch_boundary_time
// tests it itself, and the other uses follow the six-phase check.
const Json& entry_data(std::span<const Json> entries, std::size_t index, std::string_view name) {
  return member_or_null(member_or_null(entries[index], "data"), name);
}

// An absent value becomes JSON null, so a result without an exit code matches a journal entry
// whose exit_code is null.
Json optional_json(const auto& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The journal's consumed and finished entries say what the dispatch and the
// adapter say.
bool journal_agrees(std::span<const Json> entries, const RunbookDispatchToken& token,
                    const CommandWorkerReport& result) {
  const Json& consumption = entry_data(entries, 2, "consumption");
  const Json& deadline = member_or_null(consumption, "dispatch_deadline");
  const Json& consumption_id = member_or_null(consumption, "consumption_id");
  // The type tests guard the reads after them, since get_ref throws on a value that is not a
  // string.
  if (!is_unsigned_integer(deadline) || deadline.get<std::uint64_t>() != token.dispatch_deadline ||
      !consumption_id.is_string() ||
      consumption_id.get_ref<const std::string&>() != token.consumption_id)
    return false;
  const Json& output_digest = entry_data(entries, 5, "output_digest");
  // An absent output digest is not accepted as null here: the result and the journal must both
  // carry the same 64 hex digits, whatever the outcome.
  return json_equal(entry_data(entries, 5, "outcome"), Json(records::enum_text(result.outcome))) &&
         json_equal(entry_data(entries, 5, "exit_code"), optional_json(result.exit_code)) &&
         result.output_digest && output_digest.is_string() &&
         output_digest.get_ref<const std::string&>() == *result.output_digest &&
         is_lower_hex_text(*result.output_digest, 64);
}

// The literal the approved command prints: the second of exactly two
// arguments of a command operation, one of the review marker literals.
std::string_view command_literal(const policy::boundary::Request& request) {
  const auto* command = std::get_if<policy::boundary::CommandOperation>(&request.operation);
  // Any other kind of operation, or an argv of one or three elements, gives an empty view, which
  // evaluate_runbook_outcome treats as a refusal.
  if (command == nullptr || command->argv.size() != 2) return {};
  return terminal_runbook::match_review_marker_literal(command->argv[1]);
}

bool result_fits_command(const CommandWorkerReport& result, std::string_view literal) {
  if (!code_fits_outcome(records::enum_text(result.outcome), result.code)) return false;
  // An absent exit code compares unequal to 0, so success needs an explicit 0 and output equal to
  // the literal. Any other outcome must carry no public output at all.
  if (result.outcome == Outcome::succeeded)
    return result.exit_code == 0 && result.public_output == literal;
  return !result.public_output.has_value();
}

Json build_report(std::span<const Json> entries, const CommandWorkerReport& result,
                  std::string_view operation_id) {
  // Identity members come from the journal's first entry and the consumption id from its third,
  // not from the dispatch. The outcome, exit code and output digest come from the result, which
  // journal_agrees has already matched with the last entry.
  const Json& binding = member_or_null(entries[0], "binding");
  const Json& runbook = member_or_null(entries[0], "runbook");
  Json out = Json::object();
  out["schema_version"] = 1;
  out["kind"] = kExecutionReportKind;
  out["tenant_id"] = member_or_null(binding, "tenant_id");
  out["workspace_id"] = member_or_null(binding, "workspace_id");
  out["operation_id"] = operation_id;
  out["device_id"] = member_or_null(binding, "device_id");
  out["source"] = member_or_null(runbook, "source");
  out["proposal_id"] = member_or_null(runbook, "proposal_id");
  out["review_digest"] = member_or_null(binding, "review_digest");
  out["grant_id"] = member_or_null(binding, "grant_id");
  out["consumption_id"] = member_or_null(entry_data(entries, 2, "consumption"), "consumption_id");
  out["outcome"] = records::enum_text(result.outcome);
  out["code"] = result.code;
  out["exit_code"] = optional_json(result.exit_code);
  out["output_digest"] = optional_json(result.output_digest);
  out["public_output"] = optional_json(result.public_output);
  // These three are fixed at false for every outcome, so even a success report grants no retry and
  // claims no rollback or server attestation.
  out["retry_authorized"] = false;
  out["rollback_claimed"] = false;
  out["server_outcome_attested"] = false;
  return out;
}

}  // namespace

// Despite the name, true means that the check passed; false produces the error.
Result<void> observation_unavailable_error(bool flag) {
  if (!flag) return fail(std::string(kObservationUnavailable));
  return {};
}

Result<void> process_observation_unavailable(const RunbookDispatch& dispatch,
                                             const OutcomeObservation& observation) {
  // The key and operation id tests give the same answer for the same input, but the account is
  // loaded anew on each call, which is why the evaluation repeats this check.
  return observation_unavailable_error(
      hex_lower(observation.key.public_key()) == dispatch.device_public_hex &&
      uuid::is_canonical_uuid(observation.operation_id) &&
      observation.account.load() == observation.captured_generation);
}

Result<std::uint64_t> dispatch_boundary_time(std::span<const Json> entries) {
  // Index 3 needs at least four entries. The test stands here because this function can also be
  // called without the six-phase check.
  TRY(observation_unavailable_error(entries.size() > 3));
  const Json& at = entry_data(entries, 3, "at");
  TRY(observation_unavailable_error(is_unsigned_integer(at)));
  return at.get<std::uint64_t>();
}

Result<ProcessOutcome> evaluate_runbook_outcome(
    const RunbookDispatch& dispatch, const RunbookDispatchToken& token, CommandWorkerReport result,
    const OutcomeObservation& observation,
    const terminal_runbook_process_retention::ProcessProofRetention& retention) {
  TRY(process_observation_unavailable(dispatch, observation));
  Json journal = TRY(terminal_command_journal::require_completed_source_journal(dispatch.journal));
  const auto& items = journal.get_ref<const Json::array_t&>();
  // A view into the array owned by journal, so everything that reads entries, build_report
  // included, has to run before journal is moved into the outcome.
  const std::span<const Json> entries(items.data(), items.size());
  TRY(terminal_command_journal::validate_runbook_audit_journal(entries));
  TRY(observation_unavailable_error(
      entries.size() == kSixPhases.size() &&
      terminal_command_journal::event_phases_match(entries, kSixPhases)));

  const Json& consumed_at = entry_data(entries, 2, "at");
  TRY(observation_unavailable_error(is_unsigned_integer(consumed_at)));
  const std::uint64_t boundary_at = TRY(dispatch_boundary_time(entries));
  const std::uint64_t prepared_at = token.prepared_at;
  // The token must have been prepared between consumption and dispatch boundary, and before the
  // deadline. With consumed at 100, boundary at 105 and deadline at 110, prepared_at may be 100 to
  // 105; 99 and 106 are refused.
  TRY(observation_unavailable_error(consumed_at.get<std::uint64_t>() <= prepared_at &&
                                    prepared_at <= boundary_at &&
                                    prepared_at < token.dispatch_deadline));
  TRY(observation_unavailable_error(journal_agrees(entries, token, result)));
  const std::string_view literal = command_literal(dispatch.operation_request);
  // The literal is required for failed commands too, so a command without a recognised marker gets
  // no report whatever its outcome.
  TRY(observation_unavailable_error(!literal.empty() && result_fits_command(result, literal)));

  Json report = build_report(entries, result, observation.operation_id);
  const std::optional<std::string> operation_digest =
      policy::digest_boundary_request(dispatch.operation_request);
  TRY(observation_unavailable_error(operation_digest.has_value()));
  Json outcome = Json::object();
  outcome["schema_version"] = 1;
  outcome["kind"] = kProcessOutcomeKind;
  outcome["journal"] = std::move(journal);
  outcome["prepared_at"] = prepared_at;
  outcome["operation_digest"] = *operation_digest;
  // Copied, because the caller also receives the report on its own; both therefore hold the same
  // content.
  outcome["report"] = report;
  outcome["dependency_unlock_authorized"] = false;

  const std::string canonical = TRY(terminal_identity::canonical_json_bounded(
      outcome, terminal_runbook_process_history::kMaxProcessProofBytes));
  // Tested once more directly before the key is used, so an account change noticed here prevents
  // the signature.
  TRY(process_observation_unavailable(dispatch, observation));
  std::string signing_text(kProcessOutcomeTag);
  signing_text.push_back('\n');
  signing_text.append(canonical);
  std::string signature = TRY(observation.key.sign_text(signing_text));

  Json process_proof = Json::object();
  process_proof["outcome"] = std::move(outcome);
  process_proof["signature"] = std::move(signature);
  // The signature and the wrapper add to the size, so an outcome that just fitted the limit can
  // still fail here. Only the check matters; the text is discarded.
  TRY(terminal_identity::canonical_json_bounded(
      process_proof, terminal_runbook_process_history::kMaxProcessProofBytes));
  TRY(process_observation_unavailable(dispatch, observation));
  // Retention comes before the return, so a proof that could not be retained is not handed out. If
  // the account changes during retention, the next check withholds the result although retain has
  // already succeeded.
  TRY(retention.retain(dispatch, token, process_proof));
  TRY(process_observation_unavailable(dispatch, observation));
  return ProcessOutcome{std::move(report), std::move(process_proof)};
}

}  // namespace tessaline::terminal_runbook_outcome

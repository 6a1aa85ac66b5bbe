/*
 * Builds the reply record of a governed command and writes it as text. The builder fills the
 * identity members first and then either copies the worker's report or passes the record through
 * the uncertain form, so both kinds of reply carry the same identity.
 */
#include "src/governed/command_broker/execution_reply.h"

namespace tessaline::terminal_command_broker {

CommandExecutionResult uncertain_execution_result(CommandExecutionResult identity,
                                                  std::string_view reason) {
  // Clears whatever outcome members the argument carried, so a partly filled result cannot keep an
  // exit code or output beside "unknown".
  identity.outcome = Outcome::unknown;
  identity.code = std::string(reason);
  identity.exit_code.reset();
  identity.output_digest.reset();
  identity.public_output.reset();
  identity.retry_authorized = false;
  return identity;
}

CommandExecutionResult build_command_execution_result(const policy::Scope& scope,
                                                      const Selection& selection,
                                                      std::string grant_id,
                                                      std::optional<std::string> consumption_id,
                                                      std::optional<CommandWorkerReport> report,
                                                      std::string_view reason) {
  CommandExecutionResult result;
  result.tenant_id = scope.tenant_id;
  result.workspace_id = scope.workspace_id;
  result.operation_id = selection.operation_id;
  result.proposal_id = selection.proposal_id;
  result.revision = selection.revision;
  result.review_digest = selection.review_digest;
  result.grant_id = std::move(grant_id);
  result.consumption_id = std::move(consumption_id);
  // The identity is complete by now, and reason is used on this path only; with a report, the code
  // comes from the report.
  if (!report) return uncertain_execution_result(std::move(result), reason);
  result.outcome = report->outcome;
  result.code = std::move(report->code);
  result.exit_code = report->exit_code;
  result.output_digest = std::move(report->output_digest);
  result.public_output = std::move(report->public_output);
  result.retry_authorized = false;
  return result;
}

std::string execution_result_text(const CommandExecutionResult& result) {
  return records::write_compact_text(result);
}

}  // namespace tessaline::terminal_command_broker

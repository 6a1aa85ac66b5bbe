// The reply of terminal_command_execute (`CommandExecutionResult`, written
// as compact text, all fifteen members always present) and its builder from
// the command worker's report. The review entry
// the broker reads before it executes is `review::Entry`
// (src/review/records.h).
//
// Plain data and stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "src/governed/command_broker/command_adapter.h"
#include "src/governed/command_broker/selection.h"
#include "src/records/compact_text.h"
#include "src/records/enum_vocab.h"
#include "src/records/record_reader.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal_command_broker {

using terminal_command_journal::Outcome;

inline constexpr std::string_view kDispatchOutcomeUncertain = "dispatch_outcome_uncertain";
inline constexpr std::string_view kConsumptionOrFinalAuthorityUncertain =
    "consumption_or_final_authority_uncertain";

struct CommandExecutionResult {
  std::uint32_t schema_version = 1;
  std::string tenant_id;
  std::string workspace_id;
  std::string operation_id;
  std::string proposal_id;
  std::uint64_t revision = 0;
  std::string review_digest;
  std::string grant_id;
  std::optional<std::string> consumption_id;
  Outcome outcome = Outcome::unknown;
  std::string code;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> output_digest;
  std::optional<std::string> public_output;
  bool retry_authorized = false;

  friend bool operator==(const CommandExecutionResult&, const CommandExecutionResult&) = default;
};

constexpr auto describe_record(records::RecordTag<CommandExecutionResult>) {
  using records::field;
  using R = CommandExecutionResult;
  return records::record<R>(
      "CommandExecutionResult", field("schema_version", &R::schema_version),
      field("tenant_id", &R::tenant_id), field("workspace_id", &R::workspace_id),
      field("operation_id", &R::operation_id), field("proposal_id", &R::proposal_id),
      field("revision", &R::revision), field("review_digest", &R::review_digest),
      field("grant_id", &R::grant_id), field("consumption_id", &R::consumption_id),
      field("outcome", &R::outcome), field("code", &R::code), field("exit_code", &R::exit_code),
      field("output_digest", &R::output_digest), field("public_output", &R::public_output),
      field("retry_authorized", &R::retry_authorized));
}

// An uncertain result: the identity members (the consumption id among
// them, when one was recorded) and the reason; outcome "unknown", no exit
// code, output digest or output, no retry. `reason` is
// kDispatchOutcomeUncertain or kConsumptionOrFinalAuthorityUncertain.
CommandExecutionResult uncertain_execution_result(CommandExecutionResult identity,
                                                  std::string_view reason);

// The reply of one governed command: the scope's and the selection's
// identity, the grant and its consumption; the outcome, code, exit code and
// output from the worker's report. Without a report the result never claims
// success: it is uncertain_execution_result with `reason` as its code.
// retry_authorized is always false.
CommandExecutionResult build_command_execution_result(const policy::Scope& scope,
                                                      const Selection& selection,
                                                      std::string grant_id,
                                                      std::optional<std::string> consumption_id,
                                                      std::optional<CommandWorkerReport> report,
                                                      std::string_view reason);

// The reply text: compact, members in declaration order, absent values null.
std::string execution_result_text(const CommandExecutionResult& result);

}  // namespace tessaline::terminal_command_broker

/*
 * Builds the reply for an execution whose outcome is uncertain and writes replies as compact text.
 */
#include "src/terminal_command_broker/execution_reply.h"

namespace tessaline::terminal_command_broker {

CommandExecutionResult uncertain_execution_result(CommandExecutionResult identity,
                                                  std::string_view reason) {
  // Whatever would claim a result is cleared; fields not touched here keep the caller's values.
  identity.consumption_id.reset();
  identity.outcome = Outcome::unknown;
  identity.code = std::string(reason);
  identity.exit_code.reset();
  identity.output_digest.reset();
  identity.public_output.reset();
  // The command may already have run, so a repeat is not authorised.
  identity.retry_authorized = false;
  return identity;
}

std::string execution_result_text(const CommandExecutionResult& result) {
  return records::write_compact_text(result);
}

}  // namespace tessaline::terminal_command_broker

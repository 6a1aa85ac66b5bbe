/*
 * Reads the two batch command arguments by giving the shared argument reader a target type and a
 * fixed name; its result, error included, is returned unchanged.
 */
#include "src/terminal_batch_broker/selection.h"

#include "src/records/argument_readers.h"

namespace tessaline::terminal_batch_broker {

Result<Selection> batch_review_command_arg(const shell::InvokePayload& payload,
                                           std::string_view command) {
  return records::read_argument<Selection>(payload, command, "selection");
}

Result<Control> read_batch_control_arg(const shell::InvokePayload& payload,
                                       std::string_view command) {
  // The name must match the member that callers send.
  return records::read_argument<Control>(payload, command, "control");
}

}  // namespace tessaline::terminal_batch_broker

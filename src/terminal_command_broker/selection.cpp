/*
 * Reads the selection through the shared argument reader, which receives the type and the argument
 * name and whose result is returned unchanged.
 */
#include "src/terminal_command_broker/selection.h"

#include "src/records/argument_readers.h"

namespace tessaline::terminal_command_broker {

Result<Selection> read_command_reference_arg(const shell::InvokePayload& payload,
                                             std::string_view command) {
  return records::read_argument<Selection>(payload, command, "selection");
}

}  // namespace tessaline::terminal_command_broker

/*
 * Reads a broker command's "selection" argument as this namespace's own Selection record, passing
 * a read error on to the caller.
 */
#include "src/terminal_runbook_broker/selection.h"

#include "src/records/argument_readers.h"

namespace tessaline::terminal_runbook_broker {

Result<Selection> read_grant_operation_ref_arg(const shell::InvokePayload& payload,
                                               std::string_view command) {
  return records::read_argument<Selection>(payload, command, "selection");
}

}  // namespace tessaline::terminal_runbook_broker

/*
 * Reads a command's `selection` argument into a Selection; ranges and the literal are left to
 * check_finite_diagnostic_proposal, which preparation runs first.
 */
#include "src/terminal_proposal/selection.h"

#include "src/records/argument_readers.h"

namespace tessaline::terminal_proposal {

Result<Selection> read_literal_command_selection_arg(const shell::InvokePayload& payload,
                                                     std::string_view command) {
  return records::read_argument<Selection>(payload, command, "selection");
}

}  // namespace tessaline::terminal_proposal

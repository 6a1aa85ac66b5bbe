/*
 * Reads the selection argument of runbook commands from the invoke payload. Each reader hands the
 * payload and command name to records::read_argument and differs from the others only in the
 * record type it asks for and, in one case, the argument's name. A failed read comes back to the
 * caller as the Result's error.
 */
#include "src/terminal_runbook/selection.h"

#include "src/records/argument_readers.h"

namespace tessaline::terminal_runbook {

Result<Selection> read_runbook_selection_arg(const shell::InvokePayload& payload,
                                             std::string_view command) {
  return records::read_argument<Selection>(payload, command, "selection");
}

Result<GrantSelection> read_proposal_source_ref_arg(const shell::InvokePayload& payload,
                                                    std::string_view command) {
  // The record read here is a GrantSelection, although the function is named after a proposal
  // source.
  return records::read_argument<GrantSelection>(payload, command, "selection");
}

Result<HistorySelection> read_history_selection_arg(const shell::InvokePayload& payload,
                                                    std::string_view command) {
  return records::read_argument<HistorySelection>(payload, command, "selection");
}

Result<CompensationSelection> read_compensation_selection_arg(const shell::InvokePayload& payload,
                                                              std::string_view command) {
  // This argument is named "compensation", not "selection" as for the other readers, so a caller
  // must send it under that name.
  return records::read_argument<CompensationSelection>(payload, command, "compensation");
}

Result<CommitSelection> read_commit_selection_arg(const shell::InvokePayload& payload,
                                                  std::string_view command) {
  return records::read_argument<CommitSelection>(payload, command, "selection");
}

Result<AckCommitSelection> read_ack_commit_selection_arg(const shell::InvokePayload& payload,
                                                         std::string_view command) {
  return records::read_argument<AckCommitSelection>(payload, command, "selection");
}

}  // namespace tessaline::terminal_runbook

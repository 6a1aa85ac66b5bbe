/*
 * Hands the payload to the shared argument reader, which yields the `selection` argument as a
 * typed record or a failure.
 */
#include "src/terminal_batch/selection.h"

#include "src/records/argument_readers.h"

namespace tessaline::terminal_batch {

Result<Selection> read_batch_selection_arg(const shell::InvokePayload& payload,
                                           std::string_view command) {
  return records::read_argument<Selection>(payload, command, "selection");
}

}  // namespace tessaline::terminal_batch

/*
 * Reads the `stream` argument of an audit command through the shared argument reader, passing the
 * command's name along.
 */
#include "src/terminal_audit/stream.h"

#include "src/records/argument_readers.h"

namespace tessaline::terminal_audit {

Result<Stream> read_audit_stream_arg(const shell::InvokePayload& payload,
                                     std::string_view command) {
  return records::read_argument<Stream>(payload, command, "stream");
}

}  // namespace tessaline::terminal_audit

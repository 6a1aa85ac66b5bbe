/*
 * Reads a command's session reference argument by handing the value, command and key to the shared
 * record reader, whose result is returned unchanged.
 */
#include "src/terminal/reference_args.h"

#include "src/records/argument_readers.h"

namespace tessaline::terminal {

Result<session::SessionReference> read_session_reference_arg(const Json& value,
                                                             std::string_view command,
                                                             std::string_view key) {
  return records::read_argument<session::SessionReference>(value, command, key);
}

}  // namespace tessaline::terminal

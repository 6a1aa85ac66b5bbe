/*
 * Reads command arguments into typed values through one shared reader. The command and key travel
 * with the value, and a refusal comes back as the reader's own error.
 */
#include "src/terminal/control_args.h"

#include "src/records/argument_readers.h"

namespace tessaline::terminal {

Result<Control> read_control_arg(const Json& value, std::string_view command,
                                 std::string_view key) {
  return records::read_argument<Control>(value, command, key);
}

Result<Dimensions> read_terminal_size_arg(const Json& value, std::string_view command,
                                          std::string_view key) {
  return records::read_argument<Dimensions>(value, command, key);
}

}  // namespace tessaline::terminal

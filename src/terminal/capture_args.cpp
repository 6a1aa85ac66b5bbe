/*
 * Reads two kinds of action from a command's JSON arguments through records::read_argument; the
 * command and key are passed along unchanged, and its result, error included, is returned as it
 * stands.
 */
#include "src/terminal/capture_args.h"

#include "src/records/argument_readers.h"

namespace tessaline::terminal {

Result<CaptureAction> read_capture_action_arg(const Json& value, std::string_view command,
                                              std::string_view key) {
  return records::read_argument<CaptureAction>(value, command, key);
}

Result<StorageAction> read_storage_action_arg(const Json& value, std::string_view command,
                                              std::string_view key) {
  return records::read_argument<StorageAction>(value, command, key);
}

}  // namespace tessaline::terminal

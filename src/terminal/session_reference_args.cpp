#include "src/terminal/session_reference_args.h"

#include "src/records/argument_readers.h"

namespace tessaline::terminal::session {

Result<SessionReference> read_session_reference(const Json& value) {
  return records::read_json_value<SessionReference>(value);
}

Result<SessionReference> read_session_reference_arg(std::string_view command,
                                                    const shell::InvokePayload& payload) {
  return records::read_argument<SessionReference>(payload, command, "reference");
}

}  // namespace tessaline::terminal::session

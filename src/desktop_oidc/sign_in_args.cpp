/*
 * Turns the JSON `action` argument into an `Action` through the shared record reader, leaving
 * errors to it.
 */
#include "src/desktop_oidc/sign_in_args.h"

#include "src/records/argument_readers.h"

namespace tessaline::desktop_oidc {

Result<Action> read_organization_sign_in_action_arg(const Json& value, std::string_view command,
                                                    std::string_view key) {
  return records::read_argument<Action>(value, command, key);
}

}  // namespace tessaline::desktop_oidc

/*
 * Reads an optional remote profile argument.
 */
#include "src/terminal/remote_args.h"

#include "src/records/argument_readers.h"

namespace tessaline::terminal::remote {

Result<std::optional<Profile>> read_remote_profile_arg(const std::optional<Json>& value,
                                                       std::string_view command,
                                                       std::string_view key) {
  // Absent and JSON null both succeed with an empty optional; a value that is present but
  // unreadable is an error, so callers can tell the two apart.
  if (!value || value->is_null()) return std::optional<Profile>();
  auto profile = records::read_argument<Profile>(*value, command, key);
  if (!profile) return fail(std::move(profile.error()));
  return std::optional<Profile>(std::move(*profile));
}

}  // namespace tessaline::terminal::remote

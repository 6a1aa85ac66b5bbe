#include "src/service_connections/records.h"

#include "src/records/argument_readers.h"

namespace tessaline::service_connections {

Result<Configuration> read_service_configuration_arg(const shell::InvokePayload& payload,
                                                     std::string_view command) {
  return records::read_argument<Configuration>(payload, command, "configuration");
}

Result<std::optional<Mutation>> read_service_mutation_arg(const shell::InvokePayload& payload,
                                                          std::string_view command) {
  auto found = shell::find_arg(payload, command, "payload");
  if (!found) return fail(shell::invalid_args(command, "payload", found.error().message));
  if (!*found || **found == "null") return std::optional<Mutation>();
  auto mutation = records::read_argument<Mutation>(payload, command, "payload");
  if (!mutation) return fail(std::move(mutation.error()));
  return std::optional<Mutation>(std::move(*mutation));
}

}  // namespace tessaline::service_connections

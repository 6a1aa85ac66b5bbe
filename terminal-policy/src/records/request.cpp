#include "terminal-policy/src/records/request.h"

#include "terminal-policy/src/record_writer.h"

namespace tessaline::policy::boundary {

Json serialize_stdin(const Stdin& input) {
  if (std::holds_alternative<ClosedStdin>(input))
    return ObjectWriter(1).add("mode", "closed").take();
  const BoundedStdin& bounded = std::get<BoundedStdin>(input);
  return ObjectWriter(3)
      .add("mode", "bounded")
      .add("digest", bounded.digest)
      .add("bytes", bounded.bytes)
      .take();
}

Json serialize_operation(const Operation& operation) {
  if (const auto* command = std::get_if<CommandOperation>(&operation)) {
    return ObjectWriter(7)
        .add("kind", "command")
        .add("adapter", serialize_adapter(command->adapter))
        .add("argv", text_list_json(command->argv))
        .add("target", serialize_boundary_target(command->target))
        .add("stdin", serialize_stdin(command->standard_input))
        .add("timeout_seconds", command->timeout_seconds)
        .add("output_limit_bytes", command->output_limit_bytes)
        .take();
  }
  const ProviderOperation& provider = std::get<ProviderOperation>(operation);
  return ObjectWriter(9)
      .add("kind", "provider")
      .add("provider_id", provider.provider_id)
      .add("model_id", provider.model_id)
      .add("endpoint", provider.endpoint)
      .add("upstream", provider.upstream)
      .add("redirects", text_list_json(provider.redirects))
      .add("classification", provider.classification)
      .add("redacted_content_digest", provider.redacted_content_digest)
      .add("fallback", provider.fallback)
      .take();
}

Json serialize_boundary_request(const Request& request) {
  return ObjectWriter(3)
      .add("schema_version", request.schema_version)
      .add("operation", serialize_operation(request.operation))
      .add("prior_digest", optional_text_json(request.prior_digest))
      .take();
}

}  // namespace tessaline::policy::boundary

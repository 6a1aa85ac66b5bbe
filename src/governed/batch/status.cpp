#include "src/governed/batch/status.h"

#include "src/records/compact_text.h"
#include "terminal-policy/src/record_writer.h"

namespace tessaline::terminal_batch {

Json to_json(const BatchObservation& observation) {
  Json pending = Json::array();
  for (const bool flag : observation.grant_request_pending) pending.push_back(flag);
  return policy::ObjectWriter(5)
      .add("state_sequence", observation.state_sequence)
      .add("snapshot", policy::batch::to_json(observation.snapshot))
      .add("recovered", observation.recovered)
      .add("continuation_available", observation.continuation_available)
      .add("grant_request_pending", std::move(pending))
      .take();
}

Json to_json(const BatchStatus& status) {
  return policy::ObjectWriter(9)
      .add("schema_version", status.schema_version)
      .add("tenant_id", status.tenant_id)
      .add("workspace_id", status.workspace_id)
      .add("actor_id", status.actor_id)
      .add("device_id", status.device_id)
      .add("batch_id", status.batch_id)
      .add("review_digest", status.review_digest)
      .add("plan", policy::batch::to_json(status.plan))
      .add("observation", to_json(status.observation))
      .take();
}

std::string batch_status_text(const BatchStatus& status) {
  return records::compact_text(to_json(status));
}

std::string batch_status_reply(const std::optional<BatchStatus>& status) {
  return status ? batch_status_text(*status) : std::string("null");
}

}  // namespace tessaline::terminal_batch

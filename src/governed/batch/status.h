// The batch status that terminal_batch_execute, terminal_batch_control and
// terminal_batch_status return: `BatchObservation` (what the device
// observes of one batch) and `BatchStatus` (the reply), written as compact
// text with the plan and snapshot in the policy library's value forms.
// Written only; nothing reads them back.
//
// Plain data and stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "terminal-policy/src/records/batch.h"

namespace tessaline::terminal_batch {

struct BatchObservation {
  std::uint64_t state_sequence = 0;  // last journal event's sequence; 0 without events
  policy::batch::Snapshot snapshot;
  bool recovered = false;
  bool continuation_available = false;
  std::vector<bool> grant_request_pending;  // one per plan target, in plan order

  friend bool operator==(const BatchObservation&, const BatchObservation&) = default;
};

struct BatchStatus {
  std::uint32_t schema_version = 1;
  std::string tenant_id;
  std::string workspace_id;
  std::string actor_id;
  std::string device_id;
  std::string batch_id;
  std::string review_digest;
  policy::batch::Plan plan;
  BatchObservation observation;

  friend bool operator==(const BatchStatus&, const BatchStatus&) = default;
};

Json to_json(const BatchObservation& observation);
Json to_json(const BatchStatus& status);

// The reply text of the batch commands: the status's compact text, or the
// literal null when there is no status to give.
std::string batch_status_text(const BatchStatus& status);
std::string batch_status_reply(const std::optional<BatchStatus>& status);

}  // namespace tessaline::terminal_batch

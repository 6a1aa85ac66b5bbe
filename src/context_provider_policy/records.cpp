/*
 * Converts policy records to and from JSON through the shared records templates, where the record
 * type alone selects the conversion; no state is kept between calls.
 */
#include "src/context_provider_policy/records.h"

#include "src/records/tagged_enum.h"

namespace tessaline::context_provider_policy {

// The explicit template argument fixes the expected shape, and any read error reaches the caller
// through the Result.
Result<RemoteTargetSnapshot> read_remote_target_snapshot(const Json& value) {
  return records::read_json_value<RemoteTargetSnapshot>(value);
}

Result<LocalTargetSnapshot> read_local_target_snapshot_value(const Json& value) {
  return records::read_json_value<LocalTargetSnapshot>(value);
}

Result<Preflight> read_preflight(const Json& value) {
  return records::read_json_value<Preflight>(value);
}

// Unlike the readers, the writers return bare Json, so they have no error Result to pass on.
Json serialize_target_binding(const TargetBinding& binding) {
  return records::write_json(binding);
}

Json serialize_local_binding(const LocalBinding& binding) {
  return records::write_json(binding);
}

Json serialize_target_snapshot(const TargetSnapshot& snapshot) {
  return records::write_json(snapshot);
}

}  // namespace tessaline::context_provider_policy

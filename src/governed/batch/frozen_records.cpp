/*
 * Converts the frozen batch records between JSON and their structs, and gives canonical bytes and
 * digests for the request and the frozen record. The work is done by the shared record templates,
 * driven by the describe_record tables in the header. A change to a table therefore alters
 * reading, writing and the signed or digested bytes together.
 */
#include "src/governed/batch/frozen_records.h"

#include "src/records/canonical_bytes.h"

namespace tessaline::terminal_batch {

Result<BatchRequest> read_batch_request_value(const Json& value) {
  return records::read_json_value<BatchRequest>(value);
}

Result<FrozenRecord> read_frozen_record_value(const Json& value) {
  return records::read_json_value<FrozenRecord>(value);
}

Result<FrozenEntry> read_frozen_entry_value(const Json& value) {
  return records::read_json_value<FrozenEntry>(value);
}

Result<Response> read_batch_response(const Json& value) {
  return records::read_json_value<Response>(value);
}

Json serialize_batch_request(const BatchRequest& request) {
  return records::write_json(request);
}

Json serialize_frozen_record(const FrozenRecord& record) {
  return records::write_json(record);
}

// frozen_batch_signing_text puts the domain tag before these bytes, so they must equal the
// encoding of the JSON request that was signed.
std::optional<std::string> canonical_bytes_batch_request(const BatchRequest& request) {
  return records::canonical_bytes_of(request);
}

std::optional<std::string> canonical_digest_batch_request(const BatchRequest& request) {
  return records::canonical_digest_of(request);
}

std::optional<std::string> canonical_bytes_frozen_record(const FrozenRecord& record) {
  return records::canonical_bytes_of(record);
}

std::optional<std::string> canonical_digest_frozen_record(const FrozenRecord& record) {
  return records::canonical_digest_of(record);
}

}  // namespace tessaline::terminal_batch

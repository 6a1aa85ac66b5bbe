/*
 * Reads the two delivery packets through the shared record reader, which reports a malformed value
 * as a failed result.
 */
#include "src/governed/batch/grant_records.h"

namespace tessaline::terminal_batch {

Result<GrantPacket> read_grant_packet(const Json& value) {
  return records::read_json_value<GrantPacket>(value);
}

Result<ConsumptionPacket> read_consumption_packet(const Json& value) {
  return records::read_json_value<ConsumptionPacket>(value);
}

}  // namespace tessaline::terminal_batch

// How a signed grant and a signed consumption arrive from the maker's
// service: GrantPacket {envelope, trust, digest} and ConsumptionPacket
// {envelope, trust, digest, replayed}: the record's envelope, the grant
// trust document that vouches for its signer, the digest the service states
// and, for a consumption, the service's replay mark. Types only; the
// boundary verifies them.
//
// Field order (array form, writer order): as declared below.
// Plain values; the functions keep no state and are safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "terminal-policy/src/payload_reader.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::policy {

struct GrantPacket {
  Envelope envelope;
  Envelope trust;
  std::string digest;

  friend bool operator==(const GrantPacket&, const GrantPacket&) = default;
};

struct ConsumptionPacket {
  Envelope envelope;
  Envelope trust;
  std::string digest;
  bool replayed = false;

  friend bool operator==(const ConsumptionPacket&, const ConsumptionPacket&) = default;
};

Result<void> read_value(PayloadReader& in, GrantPacket& out);
Result<void> read_value(PayloadReader& in, ConsumptionPacket& out);

Result<std::size_t> match_grant_packet_field(std::string_view name);
Result<std::size_t> match_consumption_packet_field(std::string_view name);

Json serialize_grant_packet(const GrantPacket& packet);
Json serialize_consumption_packet(const ConsumptionPacket& packet);

inline Json to_json(const GrantPacket& packet) {
  return serialize_grant_packet(packet);
}
inline Json to_json(const ConsumptionPacket& packet) {
  return serialize_consumption_packet(packet);
}

}  // namespace tessaline::policy

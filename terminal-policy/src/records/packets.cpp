#include "terminal-policy/src/records/packets.h"

#include "terminal-policy/src/record_writer.h"

namespace tessaline::policy {

Json to_json(const GrantPacket& packet) {
  return ObjectWriter(3)
      .add("envelope", serialize_envelope(packet.envelope))
      .add("trust", serialize_envelope(packet.trust))
      .add("digest", packet.digest)
      .take();
}

Json to_json(const ConsumptionPacket& packet) {
  return ObjectWriter(4)
      .add("envelope", serialize_envelope(packet.envelope))
      .add("trust", serialize_envelope(packet.trust))
      .add("digest", packet.digest)
      .add("replayed", packet.replayed)
      .take();
}

}  // namespace tessaline::policy

#include "terminal-policy/src/records/packets.h"

#include "terminal-policy/src/record_writer.h"

namespace tessaline::policy {

namespace {

constexpr std::array kGrantPacketFields = {
    field<&GrantPacket::envelope>("envelope"),
    field<&GrantPacket::trust>("trust"),
    field<&GrantPacket::digest>("digest"),
};
constexpr auto kGrantPacketNames = field_names(kGrantPacketFields);

constexpr std::array kConsumptionPacketFields = {
    field<&ConsumptionPacket::envelope>("envelope"),
    field<&ConsumptionPacket::trust>("trust"),
    field<&ConsumptionPacket::digest>("digest"),
    field<&ConsumptionPacket::replayed>("replayed"),
};
constexpr auto kConsumptionPacketNames = field_names(kConsumptionPacketFields);

}  // namespace

Result<void> read_value(PayloadReader& in, GrantPacket& out) {
  return read_record(in, out, kGrantPacketFields, kGrantPacketNames, "GrantPacket");
}

Result<void> read_value(PayloadReader& in, ConsumptionPacket& out) {
  return read_record(in, out, kConsumptionPacketFields, kConsumptionPacketNames,
                     "ConsumptionPacket");
}

Result<std::size_t> match_grant_packet_field(std::string_view name) {
  return match_field(name, kGrantPacketNames, "GrantPacket");
}

Result<std::size_t> match_consumption_packet_field(std::string_view name) {
  return match_field(name, kConsumptionPacketNames, "ConsumptionPacket");
}

Json serialize_grant_packet(const GrantPacket& packet) {
  return write_record(packet, kGrantPacketFields);
}

Json serialize_consumption_packet(const ConsumptionPacket& packet) {
  return write_record(packet, kConsumptionPacketFields);
}

}  // namespace tessaline::policy

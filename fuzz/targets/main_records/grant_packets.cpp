// Grant and consumption packets as the batch commands read them from the
// hosted service's replies, with the batch reference they carry and the
// grant and consumption facts bound to a target.
#include "fuzz/targets/main_records/families.h"
#include "src/governed/batch/grant_records.h"

namespace tessaline::fuzz::main_records {

void read_grant_packets(const Parsed& input) {
  using namespace terminal_batch;
  check_record<BatchReference>(input);
  check_record<GrantPacket>(input);
  check_reader<GrantPacket>(input, read_grant_packet);
  check_record<GrantBinding>(input);
  check_record<ConsumptionBinding>(input);
  check_record<ConsumptionPacket>(input);
  check_reader<ConsumptionPacket>(input, read_consumption_packet);
  if (auto packet = records::read_json_text<ConsumptionPacket>(input.text)) {
    auto again = read_consumption_packet(policy::serialize_consumption_packet(*packet));
    require(again && *again == *packet, "written consumption packet reads back");
  }
}

}  // namespace tessaline::fuzz::main_records

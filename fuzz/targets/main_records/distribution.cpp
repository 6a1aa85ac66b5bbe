// Policy distribution: the synchronisation reply's packet and receipt, the
// durable distribution state and the usable-policy receipt.
#include "fuzz/targets/main_records/families.h"
#include "src/terminal_distribution/records.h"

namespace tessaline::fuzz::main_records {

// The record checks and the two named readers run on every input. The blocks below run only when
// the input reads as their record, and take it through the distribution code's own writers.
void read_distribution(const Parsed& input) {
  using namespace terminal_distribution;
  check_record<ServerReceipt>(input);
  check_record<Packet>(input);
  check_record<UsablePolicyReceipt>(input);
  check_record<State>(input);
  check_record<GrantTrustState>(input);
  check_reader<Packet>(input, read_policy_packet);
  check_reader<ServerReceipt>(input, read_server_receipt);
  // One state is written in two forms, as text and as a value, and each must give back an equal
  // state. The text returns through read_distribution_state, the value through the record table,
  // so both ways of reading are held to the same result.
  if (auto state = read_distribution_state(input.text)) {
    auto again = read_distribution_state(distribution_state_text(*state));
    require(again && *again == *state, "written distribution state reads back");
    auto value = records::read_json_value<State>(serialize_distribution_state(*state));
    require(value && *value == *state, "distribution state value reads back");
  }
  if (auto trust = records::read_json_text<GrantTrustState>(input.text)) {
    auto again = records::read_json_value<GrantTrustState>(serialize_trust_state(*trust));
    require(again && *again == *trust, "written trust state reads back");
  }
  // This writer's result is read as text, unlike the trust state's above, which is read as a
  // value.
  if (auto receipt = records::read_json_text<UsablePolicyReceipt>(input.text)) {
    auto again = records::read_json_text<UsablePolicyReceipt>(serialize_policy_receipt(*receipt));
    require(again && *again == *receipt, "written policy receipt reads back");
  }
}

}  // namespace tessaline::fuzz::main_records

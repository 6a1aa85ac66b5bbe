/*
 * Converts the synchronisation records to and from JSON by handing them to the generic record
 * reader and writer or to the policy library's serialisers.
 */
#include "src/terminal_distribution/records.h"

#include <utility>

#include "src/records/compact_text.h"

namespace tessaline::terminal_distribution {

// Only the scope is set; the other members keep their defaults, which held_state uses as the base
// for a first synchronisation.
State fresh_state(policy::Scope scope) {
  State state;
  state.scope = std::move(scope);
  return state;
}

Json serialize_trust_manifest(const policy::TrustManifest& manifest) {
  return policy::serialize_trust_manifest_value(manifest);
}

Json serialize_policy_bundle(const policy::Bundle& bundle) {
  return policy::serialize_policy_bundle_value(bundle);
}

Json serialize_distribution_state(const State& state) {
  return records::write_json(state);
}

// Must stay readable by read_distribution_state, since the next run parses this text from the
// credential store.
std::string distribution_state_text(const State& state) {
  return records::write_compact_text(state);
}

Json serialize_trust_state(const GrantTrustState& state) {
  return records::write_json(state);
}

std::string serialize_policy_receipt(const UsablePolicyReceipt& receipt) {
  return records::write_compact_text(receipt);
}

// The nested server receipt is read along with the packet, through the field list of its own
// record.
Result<Packet> read_policy_packet(const Json& value) {
  return records::read_json_value<Packet>(value);
}

Result<ServerReceipt> read_server_receipt(const Json& value) {
  return records::read_json_value<ServerReceipt>(value);
}

Result<State> read_distribution_state(std::string_view text) {
  return records::read_json_text<State>(text);
}

}  // namespace tessaline::terminal_distribution

// The records of the policy synchronisation: the hosted API's `Packet`
// (signed trust document, optional bundle, signed sync record, the
// service's `ServerReceipt`), the accepted workspace `State` kept as the
// high-water mark, the grant-trust state and the `UsablePolicyReceipt`
// that terminal_policy_sync answers. The signed documents themselves
// (TrustManifest, Bundle, Sync) are the policy library's records.
//
// The digests the states hold are taken over the values these writers
// produce, so member names, set and types are part of the contract.
//
// Plain data and stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/records/policy_records.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal_distribution {

using State = policy::boundary::State;
using GrantTrustState = policy::GrantTrustState;

struct ServerReceipt {
  std::string code;
  bool usable_policy = false;
  std::uint64_t expires_at = 0;

  friend bool operator==(const ServerReceipt&, const ServerReceipt&) = default;
};

struct Packet {
  policy::Envelope trust;
  std::optional<policy::Envelope> bundle;
  policy::Envelope sync;
  ServerReceipt server;

  friend bool operator==(const Packet&, const Packet&) = default;
};

struct UsablePolicyReceipt {
  std::string code;
  std::uint64_t revision = 0;
  std::uint64_t trust_version = 0;
  std::optional<std::string> bundle_digest;
  std::uint64_t expires_at = 0;
  bool usable_policy = false;
  bool dispatch_authorized = false;  // always false

  friend bool operator==(const UsablePolicyReceipt&, const UsablePolicyReceipt&) = default;
};

constexpr auto describe_record(records::RecordTag<ServerReceipt>) {
  using records::field;
  return records::record<ServerReceipt>("ServerReceipt", field("code", &ServerReceipt::code),
                                        field("usable_policy", &ServerReceipt::usable_policy),
                                        field("expires_at", &ServerReceipt::expires_at));
}

constexpr auto describe_record(records::RecordTag<Packet>) {
  using records::field;
  return records::record<Packet>("Packet", field("trust", &Packet::trust),
                                 field("bundle", &Packet::bundle), field("sync", &Packet::sync),
                                 field("server", &Packet::server));
}

constexpr auto describe_record(records::RecordTag<UsablePolicyReceipt>) {
  using records::field;
  using U = UsablePolicyReceipt;
  return records::record<U>(
      "UsablePolicyReceipt", field("code", &U::code), field("revision", &U::revision),
      field("trust_version", &U::trust_version), field("bundle_digest", &U::bundle_digest),
      field("expires_at", &U::expires_at), field("usable_policy", &U::usable_policy),
      field("dispatch_authorized", &U::dispatch_authorized));
}

// A workspace with no accepted policy yet: its scope, zeros, no digests.
State fresh_state(policy::Scope scope);

// Values whose canonical digests the states keep and compare.
Json serialize_trust_manifest(const policy::TrustManifest& manifest);
Json serialize_policy_bundle(const policy::Bundle& bundle);
// The state as the cache document's "state" member.
Json serialize_distribution_state(const State& state);
// The state as compact text: the credential store's high-water entry.
std::string distribution_state_text(const State& state);
Json serialize_trust_state(const GrantTrustState& state);
// Compact text: the reply of terminal_policy_sync.
std::string serialize_policy_receipt(const UsablePolicyReceipt& receipt);

// Either form, from the parsed reply of the synchronisation route.
Result<Packet> read_policy_packet(const Json& value);
Result<ServerReceipt> read_server_receipt(const Json& value);
// The credential store's entry: one state, only blanks after it.
Result<State> read_distribution_state(std::string_view text);

}  // namespace tessaline::terminal_distribution

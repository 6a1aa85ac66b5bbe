// The delivery packets of signed grants and consumptions: `GrantPacket`
// {envelope, trust, digest} and `ConsumptionPacket` {envelope, trust,
// digest, replayed}, each the signed record and the grant-trust manifest it
// is checked under, as envelopes whose payloads stay text. Types and
// writers; the boundary verifies the envelopes.
//
// Field order (writer order): as declared below.
// Plain values; the functions keep no state and are safe from any thread.
#pragma once

#include <string>

#include "common/json.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::policy {

struct GrantPacket {
  Envelope envelope;  // the signed grant
  Envelope trust;     // the signed grant-trust manifest
  std::string digest;

  friend bool operator==(const GrantPacket&, const GrantPacket&) = default;
};

struct ConsumptionPacket {
  Envelope envelope;  // the signed consumption
  Envelope trust;     // the signed grant-trust manifest
  std::string digest;
  bool replayed = false;  // set by the service on a consumption it saw before

  friend bool operator==(const ConsumptionPacket&, const ConsumptionPacket&) = default;
};

Json to_json(const GrantPacket& packet);
Json to_json(const ConsumptionPacket& packet);

}  // namespace tessaline::policy

// The consent records the consent steps hand on: `ConsentProof` (the
// signed consent intent) and `ConsentOutcome` (one consent step's outcome).
// Only written; members in declaration order, absent optionals as null.
//
// Plain data and stateless writers; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "src/records/record_reader.h"

namespace tessaline::context_consent {

struct ConsentProof {
  Json intent;  // copied unchanged
  std::string signature;
};

struct ConsentOutcome {
  std::string review_id;
  std::uint64_t generation = 0;
  std::string state;
  std::optional<std::string> consent_id;
  std::optional<std::uint64_t> expires_at;
  bool egress_authorized = false;
  bool upstream_verified = false;
};

constexpr auto describe_record(records::RecordTag<ConsentProof>) {
  using records::field;
  return records::record<ConsentProof>("ConsentProof", field("intent", &ConsentProof::intent),
                                       field("signature", &ConsentProof::signature));
}

constexpr auto describe_record(records::RecordTag<ConsentOutcome>) {
  using records::field;
  using O = ConsentOutcome;
  return records::record<O>(
      "ConsentOutcome", field("review_id", &O::review_id), field("generation", &O::generation),
      field("state", &O::state), field("consent_id", &O::consent_id),
      field("expires_at", &O::expires_at), field("egress_authorized", &O::egress_authorized),
      field("upstream_verified", &O::upstream_verified));
}

inline Json serialize_consent_proof(const ConsentProof& proof) {
  return records::write_json(proof);
}
inline Json serialize_consent_outcome(const ConsentOutcome& outcome) {
  return records::write_json(outcome);
}

}  // namespace tessaline::context_consent

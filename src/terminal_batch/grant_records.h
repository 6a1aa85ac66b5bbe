// Batch grant binding and packet records as the main library uses them:
// `BatchReference` (the four identifiers that name one target of one
// batch, written into a target's grant request), and the readers of
// `ConsumptionPacket` (the hosted service's reply to a consume request).
// `GrantBinding`, `ConsumptionBinding`, `BatchContext`, `ApprovalReference`
// and `GrantPacket` are the policy library's types and writers.
//
// Plain data and stateless functions; safe from any thread.
#pragma once

#include <string>

#include "common/json.h"
#include "common/result.h"
#include "src/records/policy_records.h"
#include "src/records/record_reader.h"
#include "terminal-policy/src/records/batch.h"
#include "terminal-policy/src/records/packets.h"

namespace tessaline::terminal_batch {

using policy::ConsumptionBinding;
using policy::ConsumptionPacket;
using policy::GrantBinding;
using policy::GrantPacket;

struct BatchReference {
  std::string batch_id;
  std::string review_digest;
  std::string plan_digest;
  std::string target_id;

  friend bool operator==(const BatchReference&, const BatchReference&) = default;
};

constexpr auto describe_record(records::RecordTag<BatchReference>) {
  using records::field;
  using R = BatchReference;
  return records::record<R>(
      "BatchReference", field("batch_id", &R::batch_id), field("review_digest", &R::review_digest),
      field("plan_digest", &R::plan_digest), field("target_id", &R::target_id));
}

inline Json to_json(const BatchReference& reference) {
  return records::write_json(reference);
}

// The consume reply: all four members required, names matched exactly,
// `envelope` and `trust` as envelopes, `replayed` a JSON boolean.
Result<ConsumptionPacket> read_consumption_packet(const Json& value);

}  // namespace tessaline::terminal_batch

// Batch grant binding and packet records as the main library uses them:
// `BatchReference` (the four identifiers that name one target of one
// batch, written into a target's grant request), the tables of the grant
// and consumption facts bound to a target (`GrantBinding`,
// `ConsumptionBinding`, as the batch journal holds them), and the readers
// of the two delivery packets (`GrantPacket`, the grant in the hosted
// service's answers; `ConsumptionPacket`, its reply to a consume request).
// The types, `BatchContext` and `ApprovalReference` are the policy
// library's, and so are the writers the journal's bytes come from; the
// tables here write the same values.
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

// The grant answer: all three members required, names matched exactly,
// `envelope` and `trust` as envelopes in either form, `digest` a string.
Result<GrantPacket> read_grant_packet(const Json& value);

// The consume reply: all four members required, names matched exactly,
// `envelope` and `trust` as envelopes, `replayed` a JSON boolean.
Result<ConsumptionPacket> read_consumption_packet(const Json& value);

}  // namespace tessaline::terminal_batch

namespace tessaline::records {

// `batch` is null when the grant names no batch target.
constexpr auto describe_record(RecordTag<policy::GrantBinding>) {
  using B = policy::GrantBinding;
  return record<B>(
      "GrantBinding", field("batch", &B::batch), field("tenant_id", &B::tenant_id),
      field("workspace_id", &B::workspace_id), field("requester_id", &B::requester_id),
      field("device_id", &B::device_id), field("session_id", &B::session_id),
      field("grant_id", &B::grant_id), field("grant_digest", &B::grant_digest),
      field("proposal_id", &B::proposal_id), field("revision", &B::revision),
      field("review_digest", &B::review_digest), field("command_digest", &B::command_digest),
      field("binding_id", &B::binding_id), field("accepted_revision_id", &B::accepted_revision_id),
      field("target_generation", &B::target_generation), field("expires_at", &B::expires_at));
}

constexpr auto describe_record(RecordTag<policy::ConsumptionBinding>) {
  using B = policy::ConsumptionBinding;
  return record<B>("ConsumptionBinding", field("batch", &B::batch),
                   field("tenant_id", &B::tenant_id), field("workspace_id", &B::workspace_id),
                   field("requester_id", &B::requester_id), field("device_id", &B::device_id),
                   field("grant_id", &B::grant_id), field("grant_digest", &B::grant_digest),
                   field("command_digest", &B::command_digest),
                   field("consumption_id", &B::consumption_id), field("digest", &B::digest),
                   field("dispatch_deadline", &B::dispatch_deadline));
}

}  // namespace tessaline::records

// The main library's readers of the signed record types that the policy
// library owns (runbook step `Source`, `ApprovalReference`, `BatchContext`,
// `runbook::Grant`, `Envelope`, `ConsumptionPacket`): their record tables for the toolkit of
// src/records/record_reader.h, so hosted API replies, journals and IPC
// arguments read into the very types the boundary verifies.
//
// The tables list the members in the policy library's declaration order, so
// records::write_json writes the same value as the policy library's
// writers; tests hold the two writers to identical canonical bytes.
//
// Stateless; safe from any thread.
#pragma once

#include "src/records/record_reader.h"
#include "terminal-policy/src/records/approval.h"
#include "terminal-policy/src/records/batch_context.h"
#include "terminal-policy/src/records/grant.h"
#include "terminal-policy/src/records/packets.h"
#include "terminal-policy/src/records/scope.h"
#include "terminal-policy/src/records/source.h"

namespace tessaline::policy {

constexpr auto describe_record(records::RecordTag<Source>) {
  using records::field;
  return records::record<Source>(
      "Source", field("runbook_id", &Source::runbook_id),
      field("runbook_revision", &Source::runbook_revision),
      field("manifest_digest", &Source::manifest_digest), field("plan_id", &Source::plan_id),
      field("plan_digest", &Source::plan_digest), field("step_id", &Source::step_id),
      field("step_digest", &Source::step_digest), field("command_index", &Source::command_index),
      field("source_command_digest", &Source::source_command_digest));
}

constexpr auto describe_record(records::RecordTag<ApprovalReference>) {
  using records::field;
  return records::record<ApprovalReference>("ApprovalReference",
                                            field("vote_id", &ApprovalReference::vote_id),
                                            field("digest", &ApprovalReference::digest));
}

constexpr auto describe_record(records::RecordTag<BatchContext>) {
  using records::field;
  return records::record<BatchContext>(
      "BatchContext", field("batch_id", &BatchContext::batch_id),
      field("review_digest", &BatchContext::review_digest),
      field("plan_digest", &BatchContext::plan_digest),
      field("target_id", &BatchContext::target_id),
      field("authority_digest", &BatchContext::authority_digest),
      field("required_approvers", &BatchContext::required_approvers),
      field("approvals", &BatchContext::approvals), field("expires_at", &BatchContext::expires_at));
}

constexpr auto describe_record(records::RecordTag<Envelope>) {
  using records::field;
  return records::record<Envelope>("Envelope", field("key_id", &Envelope::key_id),
                                   field("payload", &Envelope::payload),
                                   field("signature", &Envelope::signature));
}

constexpr auto describe_record(records::RecordTag<ConsumptionPacket>) {
  using records::field;
  using P = ConsumptionPacket;
  return records::record<P>("ConsumptionPacket", field("envelope", &P::envelope),
                            field("trust", &P::trust), field("digest", &P::digest),
                            field("replayed", &P::replayed));
}

namespace runbook {

#define TESSALINE_RUNBOOK_GRANT_FIELD(type, name) records::field(#name, &Grant::name),

constexpr auto describe_record(records::RecordTag<Grant>) {
  return records::record<Grant>("Grant",
                                TESSALINE_GRANT_SHARED_FIELDS(TESSALINE_RUNBOOK_GRANT_FIELD)
                                    records::field("source", &Grant::source),
                                records::field("source_state_digest", &Grant::source_state_digest),
                                records::field("conditions_digest", &Grant::conditions_digest));
}

#undef TESSALINE_RUNBOOK_GRANT_FIELD

}  // namespace runbook

}  // namespace tessaline::policy

// The main library's tables for the policy library's record types, so that
// the records the policy library reads strictly from signed payload text
// are read here, from parsed values and text, with the same C++ types: the
// object and array forms and the writers follow from the tables below. The
// writers emit the members in the policy library's order, so both libraries
// produce identical canonical bytes for one record.
//
// Stateless; safe from any thread.
#pragma once

#include "src/records/map_codec.h"
#include "src/records/record_reader.h"
#include "src/records/tagged_enum.h"
#include "terminal-policy/src/grant_trust.h"
#include "terminal-policy/src/policy_trust.h"
#include "terminal-policy/src/records/adapter.h"
#include "terminal-policy/src/records/approval.h"
#include "terminal-policy/src/records/authority.h"
#include "terminal-policy/src/records/batch_context.h"
#include "terminal-policy/src/records/grant.h"
#include "terminal-policy/src/records/packets.h"
#include "terminal-policy/src/records/policy_documents.h"
#include "terminal-policy/src/records/receipt.h"
#include "terminal-policy/src/records/request.h"
#include "terminal-policy/src/records/scope.h"
#include "terminal-policy/src/records/source.h"
#include "terminal-policy/src/records/targets.h"

namespace tessaline::records {

constexpr auto describe_record(RecordTag<policy::Scope>) {
  using S = policy::Scope;
  return record<S>("Scope", field("tenant_id", &S::tenant_id),
                   field("workspace_id", &S::workspace_id));
}

constexpr auto describe_record(RecordTag<policy::Envelope>) {
  using E = policy::Envelope;
  return record<E>("Envelope", field("key_id", &E::key_id), field("payload", &E::payload),
                   field("signature", &E::signature));
}

constexpr auto describe_record(RecordTag<policy::TrustManifest>) {
  using T = policy::TrustManifest;
  return record<T>("TrustManifest", field("kind", &T::kind), field("scope", &T::scope),
                   field("version", &T::version), field("issued_at", &T::issued_at),
                   field("activates_at", &T::activates_at), field("expires_at", &T::expires_at),
                   field("keys", &T::keys));
}

constexpr auto describe_record(RecordTag<policy::Bundle>) {
  using B = policy::Bundle;
  return record<B>("Bundle", field("kind", &B::kind), field("scope", &B::scope),
                   field("revision", &B::revision), field("publication_id", &B::publication_id),
                   field("candidate_digest", &B::candidate_digest),
                   field("evaluator", &B::evaluator), field("schema", &B::schema),
                   field("normalization_version", &B::normalization_version),
                   field("policy_source", &B::policy_source), field("issued_at", &B::issued_at),
                   field("activates_at", &B::activates_at), field("expires_at", &B::expires_at));
}

// The accepted policy state of a workspace (terminal_distribution::State).
constexpr auto describe_record(RecordTag<policy::boundary::State>) {
  using S = policy::boundary::State;
  return record<S>("State", field("scope", &S::scope), field("trust_version", &S::trust_version),
                   field("trust_digest", &S::trust_digest), field("revision", &S::revision),
                   field("bundle_digest", &S::bundle_digest),
                   field("revoked_through", &S::revoked_through),
                   field("last_server_time", &S::last_server_time));
}

constexpr auto describe_record(RecordTag<policy::GrantTrustState>) {
  using S = policy::GrantTrustState;
  return record<S>("State", field("scope", &S::scope), field("trust_version", &S::trust_version),
                   field("trust_digest", &S::trust_digest),
                   field("last_server_time", &S::last_server_time));
}

// The runbook step binding, with the codec of `command_index`: the sites
// that read it differ only in the integer's name in their failures.
template <class IndexCodec>
constexpr auto runbook_source_table() {
  using S = policy::Source;
  return record<S>("Source", field("runbook_id", &S::runbook_id),
                   field("runbook_revision", &S::runbook_revision),
                   field("manifest_digest", &S::manifest_digest), field("plan_id", &S::plan_id),
                   field("plan_digest", &S::plan_digest), field("step_id", &S::step_id),
                   field("step_digest", &S::step_digest),
                   field_with<IndexCodec>("command_index", &S::command_index),
                   field("source_command_digest", &S::source_command_digest));
}

// Read on its own and inside a GrantSelection or a RunbookContext:
// `command_index` is a u64.
constexpr auto describe_record(RecordTag<policy::Source>) {
  return runbook_source_table<Codec<std::uint64_t>>();
}

// The same record where the step command to prepare names it (the `source`
// of terminal_runbook::Selection, the step bindings of a dependency reply):
// `command_index` is a usize there, so its failures say "usize". Use it with
// field_with<UsizeIndexSource>.
struct UsizeIndexSourceTable {
  static constexpr auto describe() { return runbook_source_table<AsUsize>(); }
};
using UsizeIndexSource = TableCodec<policy::Source, UsizeIndexSourceTable>;

// --- Targets, adapter, providers, consent and the authority.

constexpr auto describe_record(RecordTag<policy::boundary::Target>) {
  using T = policy::boundary::Target;
  return record<T>("Target", field("scope", &T::scope), field("revision_id", &T::revision_id),
                   field("asset_id", &T::asset_id), field("endpoint", &T::endpoint),
                   field("accepted", &T::accepted), field("classification", &T::classification));
}

constexpr auto describe_record(RecordTag<policy::LocalTarget>) {
  using T = policy::LocalTarget;
  return record<T>("LocalTarget", field("schema_version", &T::schema_version),
                   field("kind", &T::kind), field("scope", &T::scope),
                   field("binding_id", &T::binding_id), field("generation", &T::generation),
                   field("actor_id", &T::actor_id), field("device_id", &T::device_id),
                   field("session_id", &T::session_id),
                   field("classification", &T::classification));
}

// Untagged: boundary::Target first, then LocalTarget; each refuses the
// other's members, so no value reads as both.
constexpr auto describe_untagged(UntaggedTag<policy::AuthorityTarget>) {
  return untagged<policy::AuthorityTarget>("AuthorityTarget");
}

constexpr auto describe_record(RecordTag<policy::Adapter>) {
  using A = policy::Adapter;
  return record<A>("Adapter", field("id", &A::id), field("executable", &A::executable),
                   field("executable_digest", &A::executable_digest), field("cwd", &A::cwd),
                   field("environment", &A::environment), field("config_path", &A::config_path),
                   field("config_digest", &A::config_digest), field("config_mode", &A::config_mode),
                   field("credential_handle", &A::credential_handle));
}

constexpr auto describe_record(RecordTag<policy::ProviderRule>) {
  using P = policy::ProviderRule;
  return record<P>("ProviderRule", field("provider_id", &P::provider_id),
                   field("model_id", &P::model_id), field("endpoint", &P::endpoint),
                   field("upstream", &P::upstream), field("redirects", &P::redirects),
                   field("classifications", &P::classifications));
}

constexpr auto describe_record(RecordTag<policy::Consent>) {
  using C = policy::Consent;
  return record<C>("Consent", field("operation_digest", &C::operation_digest),
                   field("redacted_content_digest", &C::redacted_content_digest),
                   field("expires_at", &C::expires_at));
}

constexpr auto describe_record(RecordTag<policy::Authority>) {
  using A = policy::Authority;
  return record<A>(
      "Authority", field("schema", &A::schema), field("evaluator", &A::evaluator),
      field("normalization_version", &A::normalization_version), field("scope", &A::scope),
      field("actor_id", &A::actor_id), field("device_id", &A::device_id),
      field("membership_expires_at", &A::membership_expires_at),
      field("device_status", &A::device_status), field("issued_at", &A::issued_at),
      field("expires_at", &A::expires_at), field("policy_revision", &A::policy_revision),
      field("policy_source", &A::policy_source), field("target", &A::target),
      field("adapter", &A::adapter), field("providers", &A::providers),
      field("consent", &A::consent));
}

// --- The boundary's request: Operation tagged by "kind", Stdin by "mode".

// "closed" has no fields and takes no notice of members beside its tag.
constexpr auto describe_record(RecordTag<policy::boundary::ClosedStdin>) {
  return record<policy::boundary::ClosedStdin>("Stdin::Closed", UnknownKeys::ignore);
}

constexpr auto describe_record(RecordTag<policy::boundary::BoundedStdin>) {
  using B = policy::boundary::BoundedStdin;
  return variant_body<B>("Stdin::Bounded", field("digest", &B::digest), field("bytes", &B::bytes));
}

constexpr auto describe_tagged(TaggedTag<policy::boundary::Stdin>) {
  return tagged_enum<policy::boundary::Stdin>("Stdin", "mode", {"closed", "bounded"});
}

constexpr auto describe_record(RecordTag<policy::boundary::CommandOperation>) {
  using C = policy::boundary::CommandOperation;
  return variant_body<C>("Operation::Command", field("adapter", &C::adapter),
                         field("argv", &C::argv), field("target", &C::target),
                         field("stdin", &C::standard_input),
                         field("timeout_seconds", &C::timeout_seconds),
                         field("output_limit_bytes", &C::output_limit_bytes));
}

constexpr auto describe_record(RecordTag<policy::boundary::ProviderOperation>) {
  using P = policy::boundary::ProviderOperation;
  return variant_body<P>("Operation::Provider", field("provider_id", &P::provider_id),
                         field("model_id", &P::model_id), field("endpoint", &P::endpoint),
                         field("upstream", &P::upstream), field("redirects", &P::redirects),
                         field("classification", &P::classification),
                         field("redacted_content_digest", &P::redacted_content_digest),
                         field("fallback", &P::fallback));
}

constexpr auto describe_tagged(TaggedTag<policy::boundary::Operation>) {
  return tagged_enum<policy::boundary::Operation>("Operation", "kind", {"command", "provider"});
}

constexpr auto describe_record(RecordTag<policy::boundary::Request>) {
  using R = policy::boundary::Request;
  return record<R>("Request", field("schema_version", &R::schema_version),
                   field("operation", &R::operation), field("prior_digest", &R::prior_digest));
}

// --- The decision receipt, read inside the provider preflight.

constexpr auto describe_record(RecordTag<policy::CedarResult>) {
  using C = policy::CedarResult;
  return record<C>("CedarResult", field("decision", &C::decision), field("reasons", &C::reasons),
                   field("errors", &C::errors));
}

constexpr auto describe_record(RecordTag<policy::Receipt>) {
  using R = policy::Receipt;
  return record<R>("Receipt", field("evaluator", &R::evaluator), field("schema", &R::schema),
                   field("application_decision", &R::application_decision), field("code", &R::code),
                   field("input_digest", &R::input_digest), field("risk", &R::risk),
                   field("cedar", &R::cedar), field("obligations", &R::obligations),
                   field("fallback_authorized", &R::fallback_authorized));
}

// The approvals, the batch facts, the runbook grant (37 members) and the
// consume reply, as journals, replies and arguments carry them.
constexpr auto describe_record(RecordTag<policy::ApprovalReference>) {
  using A = policy::ApprovalReference;
  return record<A>("ApprovalReference", field("vote_id", &A::vote_id), field("digest", &A::digest));
}

constexpr auto describe_record(RecordTag<policy::BatchContext>) {
  using B = policy::BatchContext;
  return record<B>("BatchContext", field("batch_id", &B::batch_id),
                   field("review_digest", &B::review_digest), field("plan_digest", &B::plan_digest),
                   field("target_id", &B::target_id),
                   field("authority_digest", &B::authority_digest),
                   field("required_approvers", &B::required_approvers),
                   field("approvals", &B::approvals), field("expires_at", &B::expires_at));
}

#define TESSALINE_RUNBOOK_GRANT_FIELD(type, name) field(#name, &policy::runbook::Grant::name),

constexpr auto describe_record(RecordTag<policy::runbook::Grant>) {
  using G = policy::runbook::Grant;
  return record<G>("Grant",
                   TESSALINE_GRANT_SHARED_FIELDS(TESSALINE_RUNBOOK_GRANT_FIELD)
                       field("source", &G::source),
                   field("source_state_digest", &G::source_state_digest),
                   field("conditions_digest", &G::conditions_digest));
}

#undef TESSALINE_RUNBOOK_GRANT_FIELD

// The grant as the hosted service delivers it.
constexpr auto describe_record(RecordTag<policy::GrantPacket>) {
  using P = policy::GrantPacket;
  return record<P>("GrantPacket", field("envelope", &P::envelope), field("trust", &P::trust),
                   field("digest", &P::digest));
}

// The consume reply of the hosted service.
constexpr auto describe_record(RecordTag<policy::ConsumptionPacket>) {
  using P = policy::ConsumptionPacket;
  return record<P>("ConsumptionPacket", field("envelope", &P::envelope), field("trust", &P::trust),
                   field("digest", &P::digest), field("replayed", &P::replayed));
}

// A policy-library record held by a main-library record: read through its
// table here, written by the policy library's own writer, so that the bytes
// the two libraries digest or sign for the outer record come from one
// writer. Use it with field_with<WrittenByPolicy<T>>.
template <class T>
struct WrittenByPolicy : Codec<T> {
  static Json write(const T& value) { return to_json(value); }
};

}  // namespace tessaline::records

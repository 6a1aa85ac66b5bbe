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
#include "terminal-policy/src/grant_trust.h"
#include "terminal-policy/src/policy_trust.h"
#include "terminal-policy/src/records/policy_documents.h"
#include "terminal-policy/src/records/scope.h"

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

}  // namespace tessaline::records

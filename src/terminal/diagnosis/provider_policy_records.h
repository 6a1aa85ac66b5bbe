// The records the context provider policy reads before context goes to an
// AI provider: the session's target bindings (`TargetBinding` to a remote
// asset revision, `LocalBinding` to the device's own shell) wrapped with the
// policy's view of the target in `RemoteTargetSnapshot` and
// `LocalTargetSnapshot`, the `Configuration` reference and the provider
// `Preflight`, and the `PolicyOutcome` receipt shown to the user. Reading
// checks JSON types only; the consent path judges the values. A snapshot
// written and read back is the same record.
//
// Plain data and stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.h"
#include "common/result.h"
#include "src/records/policy_records.h"
#include "src/records/record_reader.h"

namespace tessaline::context_provider_policy {

struct TargetBinding {
  std::uint32_t schema_version = 0;
  std::string tenant_id;
  std::string workspace_id;
  std::string binding_id;
  std::string session_id;
  std::string device_id;
  std::string owner_id;
  std::uint64_t generation = 0;
  std::string accepted_revision_id;
  std::string asset_id;
  std::string endpoint;
  std::uint64_t created_at = 0;

  friend bool operator==(const TargetBinding&, const TargetBinding&) = default;
};

struct LocalBinding {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string tenant_id;
  std::string workspace_id;
  std::string binding_id;
  std::string session_id;
  std::string device_id;
  std::string owner_id;
  std::uint64_t generation = 0;
  std::uint64_t created_at = 0;

  friend bool operator==(const LocalBinding&, const LocalBinding&) = default;
};

struct RemoteTargetSnapshot {
  TargetBinding binding;
  policy::boundary::Target target;
  std::string status;  // "current" for a binding in force

  friend bool operator==(const RemoteTargetSnapshot&, const RemoteTargetSnapshot&) = default;
};

struct LocalTargetSnapshot {
  LocalBinding binding;
  policy::LocalTarget target;
  std::string status;

  friend bool operator==(const LocalTargetSnapshot&, const LocalTargetSnapshot&) = default;
};

// Either snapshot, written as its own object with no tag.
using TargetSnapshot = std::variant<RemoteTargetSnapshot, LocalTargetSnapshot>;

struct Configuration {
  std::uint64_t version = 0;
  std::string digest;

  friend bool operator==(const Configuration&, const Configuration&) = default;
};

// The policy check made for one provider request; only read.
struct Preflight {
  std::optional<Json> consent;  // uninterpreted
  std::optional<policy::boundary::Request> request;
  std::optional<policy::Envelope> authority;
  std::optional<policy::Envelope> trust;
  policy::Receipt receipt;
  std::optional<Configuration> configuration;
  std::optional<std::uint64_t> expires_at;
  bool egress_authorized = false;
  bool upstream_verified = false;

  friend bool operator==(const Preflight&, const Preflight&) = default;
};

// The policy receipt of a retained local request review that the user is
// shown; only written. Both flags are false in every outcome the policy
// check builds: a receipt never authorizes egress by itself.
struct PolicyOutcome {
  std::string review_id;
  std::uint64_t generation = 0;
  std::string consent_id;                   // the retained consent's "consent_id" text, or empty
  std::string state;                        // "allow" or "deny"
  std::optional<std::uint64_t> expires_at;  // the preflight's expiry for "allow"; null for "deny"
  bool egress_authorized = false;
  bool upstream_verified = false;

  friend bool operator==(const PolicyOutcome&, const PolicyOutcome&) = default;
};

enum class PolicyDecision { allow, deny };

constexpr auto describe_record(records::RecordTag<TargetBinding>) {
  using records::field;
  using B = TargetBinding;
  return records::record<B>(
      "TargetBinding", field("schema_version", &B::schema_version),
      field("tenant_id", &B::tenant_id), field("workspace_id", &B::workspace_id),
      field("binding_id", &B::binding_id), field("session_id", &B::session_id),
      field("device_id", &B::device_id), field("owner_id", &B::owner_id),
      field("generation", &B::generation), field("accepted_revision_id", &B::accepted_revision_id),
      field("asset_id", &B::asset_id), field("endpoint", &B::endpoint),
      field("created_at", &B::created_at));
}

constexpr auto describe_record(records::RecordTag<LocalBinding>) {
  using records::field;
  using B = LocalBinding;
  return records::record<B>(
      "LocalBinding", field("schema_version", &B::schema_version), field("kind", &B::kind),
      field("tenant_id", &B::tenant_id), field("workspace_id", &B::workspace_id),
      field("binding_id", &B::binding_id), field("session_id", &B::session_id),
      field("device_id", &B::device_id), field("owner_id", &B::owner_id),
      field("generation", &B::generation), field("created_at", &B::created_at));
}

constexpr auto describe_record(records::RecordTag<RemoteTargetSnapshot>) {
  using records::field;
  using S = RemoteTargetSnapshot;
  return records::record<S>("RemoteTargetSnapshot", field("binding", &S::binding),
                            field("target", &S::target), field("status", &S::status));
}

constexpr auto describe_record(records::RecordTag<LocalTargetSnapshot>) {
  using records::field;
  using S = LocalTargetSnapshot;
  return records::record<S>("LocalTargetSnapshot", field("binding", &S::binding),
                            field("target", &S::target), field("status", &S::status));
}

constexpr auto describe_untagged(records::UntaggedTag<TargetSnapshot>) {
  return records::untagged<TargetSnapshot>("TargetSnapshot");
}

constexpr auto describe_record(records::RecordTag<Configuration>) {
  using records::field;
  return records::record<Configuration>("Configuration", field("version", &Configuration::version),
                                        field("digest", &Configuration::digest));
}

constexpr auto describe_record(records::RecordTag<Preflight>) {
  using records::field;
  using P = Preflight;
  return records::record<P>(
      "Preflight", field("consent", &P::consent), field("request", &P::request),
      field("authority", &P::authority), field("trust", &P::trust), field("receipt", &P::receipt),
      field("configuration", &P::configuration), field("expires_at", &P::expires_at),
      field("egress_authorized", &P::egress_authorized),
      field("upstream_verified", &P::upstream_verified));
}

constexpr auto describe_record(records::RecordTag<PolicyOutcome>) {
  using records::field;
  using O = PolicyOutcome;
  return records::record<O>(
      "PolicyOutcome", field("review_id", &O::review_id), field("generation", &O::generation),
      field("consent_id", &O::consent_id), field("state", &O::state),
      field("expires_at", &O::expires_at), field("egress_authorized", &O::egress_authorized),
      field("upstream_verified", &O::upstream_verified));
}

Result<RemoteTargetSnapshot> read_remote_target_snapshot_value(const Json& value);
Result<LocalTargetSnapshot> read_local_target_snapshot_value(const Json& value);
Result<Preflight> read_preflight(const Json& value);

Json serialize_target_binding(const TargetBinding& binding);
Json serialize_local_binding(const LocalBinding& binding);
Json serialize_target_snapshot(const TargetSnapshot& snapshot);
Json serialize_policy_outcome(const PolicyOutcome& outcome);

// The receipt for the retained review's ticket (review id and generation)
// and its retained consent object: "deny" carries no expiry whatever
// `expires_at` says; "allow" carries the preflight's.
PolicyOutcome make_policy_outcome(std::string_view review_id, std::uint64_t generation,
                                  const Json& consent, PolicyDecision decision,
                                  std::optional<std::uint64_t> expires_at = std::nullopt);

}  // namespace tessaline::context_provider_policy

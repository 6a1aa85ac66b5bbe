// The signed policy documents of a workspace: TrustManifest (the policy or
// grant trust document: a versioned, time-bounded map of key ids to Ed25519
// public keys in hex), Bundle (the published Cedar policy with its evaluator,
// schema, normalization and window) and Sync (the service's answer to one
// device's synchronisation). Types only; the boundary checks the values.
//
// Field order (array form, writer order): as declared below. The Sync writer
// writes `bundle_digest` as null when none.
// Plain values; the functions keep no state and are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "terminal-policy/src/payload_reader.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::policy {

struct TrustManifest {
  std::string kind;  // "policy_trust" or "command_grant_trust"
  Scope scope;
  std::uint64_t version = 0;
  std::uint64_t issued_at = 0;
  std::uint64_t activates_at = 0;
  std::uint64_t expires_at = 0;
  std::map<std::string, std::string> keys;  // key id -> public key hex, byte order

  friend bool operator==(const TrustManifest&, const TrustManifest&) = default;
};

struct Bundle {
  std::string kind;
  Scope scope;
  std::uint64_t revision = 0;
  std::string publication_id;
  std::string candidate_digest;
  std::string evaluator;
  std::string schema;
  std::uint32_t normalization_version = 0;
  std::string policy_source;
  std::uint64_t issued_at = 0;
  std::uint64_t activates_at = 0;
  std::uint64_t expires_at = 0;

  friend bool operator==(const Bundle&, const Bundle&) = default;
};

struct Sync {
  std::string kind;
  Scope scope;
  std::string actor_id;
  std::string device_id;
  std::string nonce;
  std::uint64_t trust_version = 0;
  std::uint64_t revision = 0;
  std::optional<std::string> bundle_digest;  // the empty text is present, not none
  std::string device_status;
  std::string policy_status;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;

  friend bool operator==(const Sync&, const Sync&) = default;
};

Result<void> read_value(PayloadReader& in, TrustManifest& out);  // read_trust_manifest_fields
Result<void> read_value(PayloadReader& in, Bundle& out);         // read_policy_bundle_fields
Result<void> read_value(PayloadReader& in, Sync& out);           // read_policy_sync_fields

Result<std::size_t> match_trust_manifest_field(std::string_view name);
Result<std::size_t> match_policy_bundle_field(std::string_view name);
Result<std::size_t> match_policy_sync_field(std::string_view name);

Json serialize_trust_manifest_value(const TrustManifest& manifest);
Json serialize_policy_bundle_value(const Bundle& bundle);
Json serialize_policy_sync_value(const Sync& sync);

inline Json to_json(const TrustManifest& manifest) {
  return serialize_trust_manifest_value(manifest);
}
inline Json to_json(const Bundle& bundle) {
  return serialize_policy_bundle_value(bundle);
}
inline Json to_json(const Sync& sync) {
  return serialize_policy_sync_value(sync);
}

}  // namespace tessaline::policy

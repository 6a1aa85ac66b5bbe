// Verification of one workspace policy synchronisation against the held
// policy state: the policy trust document (under the build's policy roots),
// the sync record and the policy bundle (under the trust document's keys),
// in a fixed order, refusing rollbacks and conflicting documents, and the
// next held state with the policy code that says whether a usable policy
// exists.
//
// Pure functions of their arguments (the caller passes the held state and
// the clock and stores what it accepts); safe from any thread. Serialising
// the synchronisations of one workspace is the caller's duty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "terminal-policy/src/envelope.h"
#include "terminal-policy/src/policy_receipt.h"

namespace tessaline::policy {

namespace boundary {

// The held policy state of one workspace; the empty state is its scope with
// zero numbers and no digests.
struct State {
  Scope scope;
  std::uint64_t trust_version = 0;
  std::optional<std::string> trust_digest{};
  std::uint64_t revision = 0;
  std::optional<std::string> bundle_digest{};
  std::uint64_t revoked_through = 0;
  std::uint64_t last_server_time = 0;  // high-water mark of the service's clock

  friend bool operator==(const State&, const State&) = default;
};

}  // namespace boundary

struct SyncOutcome {
  boundary::State state;  // the next held state, to be stored by the caller
  std::string code;       // the policy code of the accepted answer
  std::optional<Bundle> bundle;
  std::uint64_t expires_at = 0;
  bool usable_policy = false;  // only with "policy_current"
};

inline constexpr std::size_t kMaxTrustKeys = 16;
inline constexpr std::size_t kMaxTrustKeyIdBytes = 128;
inline constexpr std::size_t kTrustKeyHexLength = 64;
inline constexpr std::uint64_t kMaxDocumentWindowSeconds = 31'536'000;
inline constexpr std::uint64_t kMaxSyncWindowSeconds = 60;
inline constexpr std::size_t kMaxPolicySourceBytes = 16'384;

// The policy trust document under the policy roots; the error is its reason
// code ("invalid_trust", "trust_rollback", "trust_conflict" or an envelope
// code).
Result<TrustManifest> check_trust_manifest(const TrustedKeys& policy_roots,
                                           const boundary::State& held, std::uint64_t now,
                                           const Envelope& trust_envelope);

// A bundle under a verified trust document's keys, and whether this library
// can evaluate it ("incompatible_bundle" or an envelope code).
Result<Bundle> verify_policy_bundle(const TrustManifest& trust, const Envelope& bundle_envelope);

// The whole acceptance of one synchronisation answer. An error refuses the
// answer (the held state stays); an outcome always carries the next state.
Result<SyncOutcome> verify_policy_sync(const TrustedKeys& policy_roots, const boundary::State& held,
                                       std::string_view actor_id, std::string_view device_id,
                                       std::string_view nonce, std::uint64_t now,
                                       const Envelope& trust_envelope,
                                       const std::optional<Envelope>& bundle_envelope,
                                       const Envelope& sync_envelope);

}  // namespace tessaline::policy

// Verification of a command consumption just before dispatch: the replay
// mark, the grant trust document of the grant, the consumption's signature,
// its binding to the grant and to the consume request, its dispatch window,
// and the policy authority it carries, which must be the policy the device
// holds and the grant names, and whose decision on the device must agree
// with the service's receipt on "Allow".
//
// Pure over their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "terminal-policy/src/command_grant.h"
#include "terminal-policy/src/policy_trust.h"

namespace tessaline::policy {

inline constexpr std::string_view kCommandConsumedKind = "terminal_command_consumed";
inline constexpr std::uint64_t kMaxDispatchWindowSeconds = 15;

// The device's synchronised workspace policy.
struct SyncedPolicy {
  TrustedKeys policy_roots;  // the build's policy roots it was accepted under
  boundary::State state;
  Bundle bundle;
};

struct VerifiedConsumption {
  command::Consumed consumed;
  Receipt receipt;              // the reconciled receipt ("Allow")
  GrantTrustState trust_state;  // the grant's, last_server_time = now
  std::string consumption_digest;
};

// The error is one reason code; a replayed packet is "consumption_replayed"
// before anything else is looked at.
Result<VerifiedConsumption> verify_command_consumption(
    const GrantTrustContext& context, const VerifiedGrant& grant, std::string_view request_id,
    std::string_view request_digest, std::uint64_t now, const SyncedPolicy& policy,
    const boundary::Request& request, const ConsumptionPacket& packet);

// The steps every consumption runs before its own envelope: the replay mark
// (which outranks every other finding), the grant trust document under the
// grant's trust state, and that document being exactly the grant's.
Result<TrustManifest> verify_consumption_trust(const GrantTrustContext& context,
                                               const GrantTrustState& grant_state,
                                               std::string_view grant_trust_digest,
                                               std::uint64_t grant_trust_version, std::uint64_t now,
                                               const ConsumptionPacket& packet);

// The dispatch window: issued no later than now and no earlier than the
// grant, at most 15 seconds long, ending after now and within the grant.
bool dispatch_window_holds(std::uint64_t now, std::uint64_t issued_at,
                           std::uint64_t dispatch_deadline, std::uint64_t grant_issued_at,
                           std::uint64_t grant_expires_at);

// The reconciled "Allow" receipt, or the policy trust and envelope codes,
// "invalid_policy_trust", "invalid_policy_bundle", "stale_consumption_policy",
// "native_server_policy_disagreement". Only the context's policy_trust_keys
// is read.
Result<Receipt> verify_policy_authority(const GrantTrustContext& context,
                                        const command::Grant& grant, std::uint64_t now,
                                        const SyncedPolicy& policy,
                                        const boundary::Request& request, const Envelope& trust,
                                        const Envelope& authority, const Receipt& server_receipt);

}  // namespace tessaline::policy

// Verification of a command grant packet: the grant trust document, the
// grant's signature under one of its keys, and the binding of the grant to
// exactly what the device asked for (request, proposal, review, command,
// identities, batch) with every field's form and range and the grant's
// window. check_grant_binding is shared with the runbook grant verification,
// check_batch_context with the batch state machine.
//
// Pure over their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "terminal-policy/src/envelope.h"
#include "terminal-policy/src/grant_trust.h"

namespace tessaline::policy {

inline constexpr std::string_view kCommandGrantKind = "terminal_command_grant";
inline constexpr std::string_view kRunbookGrantKind = "terminal_runbook_command_grant";
inline constexpr std::uint64_t kMaxGrantWindowSeconds = 300;
inline constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991;  // 2^53 - 1

// The four texts of a batch context that a grant's batch is compared on.
struct BatchBinding {
  std::string batch_id;
  std::string review_digest;
  std::string plan_digest;
  std::string target_id;
};

// What the caller expects the grant to carry.
struct GrantExpectation {
  Scope scope;
  std::string requester_id;
  std::string device_id;
  std::string request_id;
  std::string request_digest;
  std::string proposal_id;
  std::string review_digest;
  std::string command_digest;
  std::uint64_t revision = 0;
  std::optional<BatchBinding> batch;
};

struct VerifiedGrant {
  command::Grant grant;
  TrustManifest trust;          // the grant trust document it was verified under
  GrantTrustState trust_state;  // the state the caller holds next
  std::string grant_digest;
};

// The error is one reason code: those of verify_grant_trust and the envelope,
// "invalid_grant", "grant_binding_mismatch", "expired_grant".
Result<VerifiedGrant> verify_command_grant(const GrantTrustContext& context,
                                           const GrantTrustState& held,
                                           const GrantExpectation& expect, std::uint64_t now,
                                           const GrantPacket& packet);

// The binding, form and time rules of a verified grant; the next held state
// (last_server_time = now) or "invalid_grant_trust", "grant_binding_mismatch",
// "invalid_grant", "expired_grant".
Result<GrantTrustState> check_grant_binding(const GrantTrustState& held,
                                            const GrantExpectation& expect, std::uint64_t now,
                                            const GrantPacket& packet, const TrustManifest& trust,
                                            const command::Grant& grant,
                                            std::string_view grant_digest, std::string_view kind);

// The batch section's own rules; its expires_at lies from the grant's
// expires_at to start + 300 (saturating).
bool check_batch_context(const BatchContext& context, std::uint64_t start,
                         std::uint64_t grant_expires_at);

}  // namespace tessaline::policy

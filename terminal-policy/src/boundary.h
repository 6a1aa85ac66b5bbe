// The boundary evaluation: one governed request (a command under an adapter
// against a target, or a provider request) decided on the device under a
// signed Authority. The authority envelope is verified here on every call,
// checked against what the caller expects, the decided input digested, the
// operation classified or its egress checked, and the authority's Cedar
// policy run over the request's context. Never fails: every refusal is a
// receipt that denies with a code.
//
// PolicyBoundary is the managed state start-up registers for the boundary;
// it holds no fields and is never looked up.
//
// Pure over its arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"
#include "terminal-policy/src/envelope.h"
#include "terminal-policy/src/records/records.h"

namespace tessaline::policy {

struct PolicyBoundary {};

// What the caller expects of the signed Authority.
struct BoundaryTrust {
  Scope scope;
  std::string actor_id;
  std::string device_id;
  std::uint64_t now = 0;
  std::uint64_t minimum_policy_revision = 0;
  TrustedKeys keys;  // the verified policy trust document's keys
};

inline constexpr std::size_t kMaxAuthorityProviders = 16;
inline constexpr std::uint64_t kMaxAuthorityWindowSeconds = 300;

Receipt evaluate_boundary(const BoundaryTrust& trust, const Envelope& authority,
                          const boundary::Request& request);

// The Cedar context of an accepted request: the members every request
// carries, then the target's, then the operation's (a later member of the
// same name replaces the earlier value in its place).
Json boundary_cedar_context(const Authority& authority, const boundary::Operation& operation,
                            std::string_view risk, std::string_view input_digest);

}  // namespace tessaline::policy

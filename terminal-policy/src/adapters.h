// The two decisions the boundary makes before any Cedar policy runs: whether
// a command has one of the two command shapes the policy library knows (the
// literal printf shape and the static-credential kubectl shape) and which
// capability class it has, and whether a provider request may leave the
// device (the local model profile, the signed provider rules, the endpoint
// rule and the consent bound to the exact operation). Every comparison is
// byte for byte: nothing is trimmed, case-folded or normalised.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "terminal-policy/src/records/authority.h"
#include "terminal-policy/src/records/request.h"

namespace tessaline::policy {

inline constexpr std::string_view kUnsupportedCapability = "unsupported_capability";
inline constexpr std::string_view kEgressDenied = "egress_denied";
inline constexpr std::string_view kConsentRequired = "consent_required";
inline constexpr std::string_view kInvalidInput = "invalid_input";

inline constexpr std::string_view kLocalProviderId = "tessaline-local-ollama";
inline constexpr std::string_view kLocalModelId = "qwen2.5:14b-instruct";
inline constexpr std::string_view kLocalEndpoint = "http://127.0.0.1:11435/v1";
inline constexpr std::uint64_t kMaxLocalAuthorityWindowSeconds = 60;

// "observational", "mutating" or "destructive"; else "unsupported_capability".
Result<std::string_view> classify_command_capability(const Authority& authority,
                                                     const boundary::Operation& operation);

// Nothing, or "egress_denied", "consent_required", "invalid_input".
Result<void> check_provider_egress(const Authority& authority, const boundary::Operation& operation,
                                   std::uint64_t now);

// An absolute URL already in its serialised form, without user name,
// password, query or fragment: https to any host, http only to loopback.
bool is_allowed_endpoint(std::string_view text);
bool is_clean_absolute_path(std::string_view text);
bool is_resource_name(std::string_view text);
bool is_credential_handle(std::string_view text);

}  // namespace tessaline::policy

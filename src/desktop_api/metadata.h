// The native core's JSON calls to the hosted API: the signed-in identity
// ("/api/auth/me") and the terminal routes under "/api/terminal/". Each call
// runs through the bridge executor, so it carries the session cookie and
// follows its session rules; a 2xx reply yields its JSON value and any other
// status "Terminal metadata request denied (N).", whose kind is not_found for
// a 404.
//
// Blocking; no state of its own; any number may run at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/desktop_api.h"

namespace tessaline::desktop_api {

inline constexpr std::size_t kMaxMetadataLimit = 2'097'152;
inline constexpr std::size_t kProofAndConsentLimit = 65'536;

Result<Json> terminal_metadata_request(DesktopApiClient& client, std::string_view base,
                                       std::string_view route, const std::optional<Json>& body,
                                       std::optional<std::size_t> limit);

// A GET bounded by `limit` (1 to 2 MiB).
Result<Json> terminal_metadata_request_limited(DesktopApiClient& client, std::string_view base,
                                               std::string_view route, std::size_t limit);

// A native command grant ("/command-grants") or consumption
// ("/command-grants/{id}/consume") proof, checked before it is sent.
Result<Json> parse_native_command_proof_request(DesktopApiClient& client, std::string_view base,
                                                std::string_view route, const Json& body);

// A provider consent or its revocation, checked before it is sent.
Result<Json> request_provider_consent_metadata(DesktopApiClient& client, std::string_view base,
                                               std::string_view route, const Json& body);

}  // namespace tessaline::desktop_api

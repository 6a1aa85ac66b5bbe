// The "oauth" operation: the Google sign-in of a Drive connection through
// the user's own Desktop OAuth client. The downloaded client file is read
// (a private file of the user), its client ID held to Google's Desktop
// rule, and the authorization request prepared: a loopback listener on
// 127.0.0.1 with a system-chosen port, a PKCE verifier and state of 43
// URL-safe characters each, the S256 challenge and the nine query
// parameters in their fixed order. This platform has no browser sign-in
// for service connections, so the call then ends with a fixed sentence:
// the URL is not opened, the listener accepts nothing and nothing is
// stored.
//
// Blocking (the file dialog); runs on the blocking pool with the connection
// guard held by the caller and the process's one sign-in flag held for the
// sign-in. The client secret, the verifier, the state and the file's bytes
// are wiped and the listener closed on every path.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "common/secret.h"
#include "src/desktop_google/callback.h"
#include "src/service_connections/operation.h"

namespace tessaline::service_connections {

inline constexpr std::string_view kGoogleAuthorizationEndpoint =
    "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view kDriveReadOnlyScope =
    "https://www.googleapis.com/auth/drive.readonly";
inline constexpr std::string_view kDriveScope = "https://www.googleapis.com/auth/drive";

// The client ID and secret of a downloaded Desktop OAuth client file.
struct DesktopOAuthClient {
  std::string client_id;
  SecretString client_secret;
};

// The client of the file's bytes: JSON with an "installed" member, a
// Desktop client ID and a secret of 1 to 255 bytes; otherwise the sentence
// of the first rule it breaks. The parsed document is wiped.
Result<DesktopOAuthClient> read_desktop_oauth_client(std::span<const std::uint8_t> bytes);

// Read-only Drive when every allowed action is read, full Drive otherwise.
std::string_view google_drive_scope(const std::vector<records::Permission>& permissions);

// The authorization request of one sign-in, held only for the call.
struct PreparedAuthorization {
  desktop_google::CallbackListener listener;  // non-blocking, on 127.0.0.1
  std::string redirect_uri;
  SecretString verifier;
  SecretString state;
  std::string challenge;
  std::string_view scope;
  SecretString url;
};

// "OAuth loopback unavailable." or "OAuth randomness unavailable." when
// the listener or the random source fails.
Result<PreparedAuthorization> prepare_google_authorization(
    std::string_view client_id, const std::vector<records::Permission>& permissions,
    RandomSource& random = system_random());

Result<ServiceConnectionResult> google_oauth_sign_in(const OperationCall& call);

}  // namespace tessaline::service_connections

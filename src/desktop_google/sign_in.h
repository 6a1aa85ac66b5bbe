// Google sign-in: the body of "desktop_google_sign_in" with its four
// actions. A build with desktop Google sign-in runs the start flow: the
// hosted API's "status" and "start", the check of the authorization URL
// (Google's exact https host and path, the nine expected parameters), the
// system browser, the loopback callback, "complete", and the session
// commit under the attempt lock. This build answers "start" as the Windows
// build does unless the client's sign-in platform switches it on.
//
// Thread-safety: the calls block and run on the blocking pool; any number
// may run at once. No lock is held across a wait.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/url_opener.h"
#include "src/desktop_google/attempt.h"
#include "src/desktop_google/sign_in_args.h"

namespace tessaline::desktop_api {
class DesktopApiClient;
}

namespace tessaline::desktop_google {

inline constexpr std::string_view kAuthorizationHost = "accounts.google.com";
inline constexpr std::string_view kAuthorizationPath = "/o/oauth2/v2/auth";
inline constexpr std::string_view kClientIdSuffix = ".apps.googleusercontent.com";

Result<Json> google_sign_in(desktop_api::DesktopApiClient& client, const Action& action);

// The authorization URL's normalised text, or the preserved-account sentence.
Result<std::string> verify_google_authorization_url(const Json& value, std::string_view client_id,
                                                    std::string_view redirect_uri,
                                                    std::string_view state, std::string_view nonce,
                                                    std::string_view verifier);

// A client ID Google issued to a Desktop OAuth client: 27 to 255 bytes that
// end with the suffix (the suffix alone passes). Both Google sign-ins and
// the Drive connection's sign-in hold client IDs to it.
bool is_google_desktop_client_id(std::string_view text);

std::optional<std::string> checked_google_client_id(const std::optional<std::string>& text);

Result<std::string> google_api_origin(const desktop_api::DesktopApiClient& client);

// Opens the URL in the system browser and waits at most 3 s for its
// opener to succeed, checking the attempt all along.
Result<void> browser_open_worker(platform::UrlOpener& opener, std::string_view url,
                                 const GoogleSignInAttempt& attempt);

}  // namespace tessaline::desktop_google

// The Google sign-in loopback callback: a TCP listener on 127.0.0.1 with a
// port the system picks, and the blocking loop that waits for the browser's
// one GET of "/google/callback", judges it strictly (request line, exactly
// one Host naming the listener, unique query names, the expected state, no
// "error", Google's issuer if "iss" is given, a printable code), answers a
// short plain-text page and returns the authorization code. Up to seven
// rejected requests (a page icon, a stray probe) are survived.
//
// Thread-safety: a listener and its loop belong to one thread; the loop
// shares only the attempt's counters.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "platform/unique_fd.h"
#include "src/desktop_google/attempt.h"

namespace tessaline::desktop_google {

inline constexpr char kListenerUnavailable[] = "Google callback listener unavailable.";
inline constexpr std::string_view kCallbackPath = "/google/callback";
inline constexpr std::string_view kGoogleIssuer = "https://accounts.google.com";

struct CallbackListener {
  platform::UniqueFd socket;  // non-blocking
  std::uint16_t port = 0;
};

// Binds 127.0.0.1:0, switches to non-blocking mode and reads the port;
// "Google callback listener unavailable." when binding fails, the
// preserved-account sentence for the other two steps.
Result<CallbackListener> bind_google_callback_listener();

// The code of an accepted request B for a listener on `port`, or nothing.
std::optional<SecretString> judge_google_callback(std::string_view request, std::uint16_t port,
                                                  std::string_view expected_state);

// Blocking; closes the listener and wipes the expected state on return.
Result<SecretString> serve_google_callback(CallbackListener listener, SecretString expected_state,
                                           GoogleSignInAttempt attempt);

}  // namespace tessaline::desktop_google

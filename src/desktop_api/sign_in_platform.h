// What the native sign-ins need of the platform, fixed when the program is
// built: whether native organization sign-in and desktop Google sign-in are
// capabilities of this build (neither is, as in the Windows build), the URL
// opener of the system browser, the hosted API base the Google sign-in uses
// (unchanged, with no loopback fallback) and the lifetimes of a pending
// sign-in. Tests switch the capabilities on and put their own opener in.
//
// Plain settings, immutable once the client holds them; open_sign_in_url
// blocks its caller's thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/url_opener.h"
#include "src/desktop_api/saved_sign_in.h"

namespace tessaline::desktop_api {

struct SignInPlatform {
  bool native_organization_sign_in = false;
  bool desktop_google_sign_in = false;
  std::shared_ptr<platform::UrlOpener> url_opener = platform::make_spawn_url_opener();
  std::string google_api_base_url = configured_api_base_url();
  std::chrono::milliseconds org_transaction_lifetime{300'000};
  std::chrono::milliseconds org_status_limit{10'000};
  std::chrono::milliseconds google_attempt_lifetime{300'000};
};

inline constexpr char kBrowserUnavailable[] = "Unable to open your system browser.";

// Opens the authorization URL with the platform's opener and waits for it:
// "Unable to open your system browser." when it cannot be started,
// `failure` when it fails, runs too long or the sign-in stops being wanted.
Result<void> open_sign_in_url(platform::UrlOpener& opener, std::string_view url,
                              const std::function<bool()>& still_wanted, std::string_view failure);

}  // namespace tessaline::desktop_api

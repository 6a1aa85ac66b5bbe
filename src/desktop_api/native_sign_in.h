// The native sign-in requests: one operation ("start", "complete",
// "status", "unlink") of the organization family ("/api/auth/oidc/native/")
// or the Google family ("/api/auth/google/native/") sent to the hosted API
// with the held session cookie, on an HTTP client built for that one
// request (no proxy, no redirect, no retry, 3 s to connect, 10 s in all).
// The reply is checked strictly (status, JSON type, at most one session
// cookie with fixed attributes and only on "complete", size, UTF-8) before
// its body and new cookie are handed back; the held session is never
// changed here.
//
// Also the reply parser both sign-in flows read their replies with.
//
// Thread-safety: stateless; calls may run concurrently from any thread. The
// session lock is taken only to copy the held cookie.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"

namespace tessaline::desktop_api {

class DesktopApiClient;

enum class NativeSignInFamily { organization, google };

struct NativeSignInReply {
  SecretString body;                           // valid UTF-8, at most 65,536 bytes
  std::optional<SecretString> session_cookie;  // "quarrymint_session=<value>", "complete" only
};

inline constexpr std::size_t kNativeSignInBodyLimit = 8'192;
inline constexpr std::size_t kNativeSignInReplyLimit = 65'536;

// `abandon` is asked while the request runs; true gives it up (the caller's
// own check then says why). The body is borrowed (a secret buffer of the caller) and sent
// unchanged.
Result<NativeSignInReply> post_native_sign_in(DesktopApiClient& client, std::string_view api_base,
                                              std::string_view operation,
                                              std::optional<std::string_view> body,
                                              std::function<bool()> abandon = {});
Result<NativeSignInReply> post_native_google_sign_in(DesktopApiClient& client,
                                                     std::string_view api_base,
                                                     std::string_view operation,
                                                     std::optional<std::string_view> body,
                                                     std::function<bool()> abandon = {});
Result<NativeSignInReply> exchange_native_sign_in(DesktopApiClient& client,
                                                  std::string_view address,
                                                  std::string_view operation,
                                                  std::optional<std::string_view> body,
                                                  NativeSignInFamily family,
                                                  std::function<bool()> abandon = {});

// Exactly one JSON value with only spaces, tabs, CR and LF around it.
Result<Json> parse_org_sign_in_response(std::string_view body);

// Whether two JSON values differ, members compared by name in any order
// (the value model keeps member order, which a reply need not share).
bool json_values_differ(const Json& a, const Json& b);

bool is_json_content_type(const std::optional<std::string>& value);
std::vector<std::string> split_cookie_attributes(std::string_view set_cookie);

}  // namespace tessaline::desktop_api

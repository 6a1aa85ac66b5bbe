// The bridge executor: the one routine that carries a request to the hosted
// API for the front end ("desktop_api_request") and for the native terminal
// metadata requests, and keeps the signed-in session in step with what the
// API answers (logout, Set-Cookie, 401, password sign-in). The session cookie
// goes only to the configured API origin, and only that origin's replies may
// set or clear it.
//
// Blocking: runs on the calling task's thread; any number may run at once.
// It holds no client lock across the network wait.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "common/url.h"
#include "src/desktop_api.h"
#include "src/desktop_api/records.h"

namespace tessaline::desktop_api {

// A body read without a caller's limit is still capped here, so a peer can
// never make the program hold an unbounded reply.
inline constexpr std::size_t kUnboundedBodyCap = 64u << 20;

// `url` has passed check_bridge_url. A `limit` selects the bounded mode:
// 30-second total time limit, at most `limit` body bytes, strict UTF-8.
Result<DesktopApiResponse> desktop_api_bridge_request(DesktopApiClient& client,
                                                      const DesktopApiRequest& request,
                                                      const url::Url& url,
                                                      std::optional<std::size_t> limit);

// The body of the IPC command "desktop_api_request" over its "request"
// argument: checks the URL and the native-owned consent routes, runs the
// executor and answers the response's JSON text.
Result<std::string> desktop_api_request_command(DesktopApiClient& client,
                                                const DesktopApiRequest& request);

}  // namespace tessaline::desktop_api

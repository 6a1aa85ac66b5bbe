// A fresh Google access token for one call of a Drive connection made
// through Google sign-in: the refresh grant at Google's token endpoint with
// the user's own Desktop OAuth client. Nothing of the answer is stored or
// cached; the stored connection keeps its old token.
//
// Blocking (one request); safe from any thread. The caller holds the
// connection lock, so two renewals of one connection never overlap.
#pragma once

#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "src/service_connections/http.h"
#include "src/service_connections/records.h"

namespace tessaline::service_connections {

inline constexpr std::string_view kGoogleTokenEndpoint = "https://oauth2.googleapis.com/token";

// The access token (the caller wipes it after its one call) or the
// renewal's sentence.
Result<SecretString> renew_google_access_token(const ServiceReach& reach, const Refresh& refresh);

}  // namespace tessaline::service_connections

// The PKCE pieces both native sign-ins share: the S256 challenge of a text
// and the 43-character URL-safe random tokens (state, nonce, verifier,
// transaction secret) of one sign-in.
//
// Pure functions over an injected random source; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "common/secret.h"

namespace tessaline::desktop_api {

inline constexpr std::size_t kSignInTokenLength = 43;

// Base64url without padding of SHA-256 over the text's bytes: 43 characters.
std::string pkce_s256_challenge(std::string_view text);

// 32 random bytes as base64url without padding. Fails (with no text of its
// own; each flow answers its own sentence) when the source fails. The raw
// bytes are wiped before they are released.
Result<SecretString> random_sign_in_token(RandomSource& random = system_random());

}  // namespace tessaline::desktop_api

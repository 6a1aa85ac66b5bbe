// The PKCE pieces both native sign-ins share: the S256 challenge of a text,
// the 43-character URL-safe random tokens (state, nonce, verifier,
// transaction secret) of one sign-in, the form of a returned code, and the
// read-back of the challenge an authorization URL carries.
//
// Pure functions over an injected random source; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// An authorization code as both sign-ins accept it from a redirect: 1 to
// 4,096 bytes, every byte visible ASCII (0x21 to 0x7E).
bool is_acceptable_authorization_code(std::string_view code);

using QueryPair = std::pair<std::string, std::string>;

// The first form-urlencoded pair of `query` whose decoded name is
// "code_challenge", decoded; nothing when there is none.
std::optional<QueryPair> find_code_challenge_pair(std::string_view query);

// True when the pair's value differs from `expected` in length or bytes.
bool query_value_differs(const QueryPair& pair, std::string_view expected);

}  // namespace tessaline::desktop_api

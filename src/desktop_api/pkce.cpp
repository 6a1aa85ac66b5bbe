/*
 * Makes and checks the PKCE values of a sign-in. Random tokens come from an injected source and
 * move into a wiping buffer, and a challenge is the encoded hash of such a text. The query reader
 * and the comparison let a caller confirm which challenge a URL carries.
 */
#include "src/desktop_api/pkce.h"

#include <openssl/crypto.h>

#include <array>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/url.h"

namespace tessaline::desktop_api {

std::string pkce_s256_challenge(std::string_view text) {
  const crypto::Sha256Digest digest = crypto::sha256(text);
  return base64url_encode(digest);
}

Result<SecretString> random_sign_in_token(RandomSource& random) {
  std::array<std::uint8_t, 32> bytes{};
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters unpadded.
  std::array<char, kSignInTokenLength> text{};
  auto filled = random.fill(bytes);
  if (filled) base64url_encode_to(bytes, text.data());
  // Wiped before the failure test, so a partly filled buffer is cleared on that path too.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!filled) return fail("random source unavailable");
  SecretString token(std::string_view(text.data(), text.size()));
  OPENSSL_cleanse(text.data(), text.size());
  return token;
}

bool is_acceptable_authorization_code(std::string_view code) {
  if (code.empty() || code.size() > 4'096) return false;
  for (char c : code) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

std::optional<QueryPair> find_code_challenge_pair(std::string_view query) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // Advancing before the tests lets continue move on; the empty piece in "a=1&&b=2" is skipped.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    // Form-urlencoded: "+" is a space, "%XX" a byte.
    std::string name = url::percent_decode(piece.substr(0, eq), true);
    if (name != "code_challenge") continue;
    std::string value = eq == std::string_view::npos
                            ? std::string()
                            : url::percent_decode(piece.substr(eq + 1), true);
    return QueryPair{std::move(name), std::move(value)};
  }
  return std::nullopt;
}

bool query_value_differs(const QueryPair& pair, std::string_view expected) {
  return pair.second.size() != expected.size() || pair.second != expected;
}

}  // namespace tessaline::desktop_api

/*
 * Walks a query string pair by pair until a decoded name matches, and separately compares a pair's
 * value with an expected one.
 */
#include "src/lib/helpers.h"

#include "common/url.h"

namespace tessaline::lib {
namespace {

// form-urlencoded decoding: "+" is a space, "%XX" a byte.
std::string form_decode(std::string_view text) {
  return url::percent_decode(text, true);
}

}  // namespace

std::optional<QueryPair> find_code_challenge_pair(std::string_view query) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // Advances before the continues below, so skipped pieces cannot stall the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    // Names are compared after decoding, so "code%5Fchallenge=a%2Bb" matches and yields "a+b"; a
    // piece without "=" is all name.
    std::string name = form_decode(piece.substr(0, eq));
    if (name != "code_challenge") continue;
    std::string value =
        eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    return QueryPair{std::move(name), std::move(value)};
  }
  return std::nullopt;
}

bool query_value_differs(const QueryPair& pair, std::string_view expected) {
  return pair.second.size() != expected.size() || pair.second != expected;
}

}  // namespace tessaline::lib

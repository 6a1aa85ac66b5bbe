// The exact https endpoint text: only the parser's own serialisation of an
// https URL without user information, query or fragment passes.
#include "src/terminal/context_network.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tessaline::terminal::context_network {
namespace {

// Feeds is_exact_https_endpoint a table of texts with the answer expected for each, where another
// spelling of an acceptable endpoint is refused and not normalised.
TEST(ContextNetwork, ExactHttpsEndpointTable) {
  // Many refused rows parse well but would be written back differently: a missing root slash is
  // added, the default port 443 is dropped, 08443 loses its zero, dot segments are resolved, and
  // short or hexadecimal IPv4 hosts become four decimal parts. A bare question mark or hash needs
  // a rule of its own, because an empty query or fragment can survive serialisation unchanged.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"https://edge.example.com/", true},
      {"https://edge.example.com:8443/", true},
      {"https://edge.example.com/a/B/", true},
      {"https://edge.example.com/a/b", true},
      {"https://192.168.0.1/", true},
      {"https://[2001:db8::1]/", true},
      {"https://edge.example.com", false},
      {"https://edge.example.com:443/", false},
      {"https://edge.example.com:08443/", false},
      {"HTTPS://edge.example.com/", false},
      {"https://Edge.example.com/", false},
      {"http://edge.example.com/", false},
      {"https://user@edge.example.com/", false},
      {"https://user:pw@edge.example.com/", false},
      {"https://edge.example.com/?", false},
      {"https://edge.example.com/#", false},
      {"https://edge.example.com/?q=1", false},
      {"https://edge.example.com/./a", false},
      {"https://edge.example.com/a/../b", false},
      {"https://edge.example.com/a b", false},
      {"https://edge.example.com\\a", false},
      {" https://edge.example.com/", false},
      {"https://192.168.1/", false},
      {"https://0x7f.0.0.1/", false},
      {"https://[2001:DB8::1]/", false},
      {"https://[2001:db8:0:0:0:0:0:1]/", false},
      {"https://xn--nxasmq6b.example/", false},  // IDNA hosts are refused by our parser
      {"", false},
      {"/path", false},
      {"https:///", false},
  };
  // The text is printed on failure because the loop's line number is the same for all rows.
  for (const auto& [text, passes] : cases) EXPECT_EQ(is_exact_https_endpoint(text), passes) << text;
}

}  // namespace
}  // namespace tessaline::terminal::context_network

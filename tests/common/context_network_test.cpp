// The exact https endpoint text: only the parser's own serialisation of an
// https URL without user information, query or fragment passes.
#include "common/context_network.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tessaline::terminal::context_network {
namespace {
namespace context_network_test {

TEST(CanonicalTextChecks, ExactHttpsEndpointTable) {
  // The rows for http, for a user name and for "?q=1" would survive a round trip unchanged, so
  // they hold the refusals that comparing texts alone would miss. The host with raw UTF-8 bytes is
  // split into two literals because "\xBC" followed directly by "c" would be read as one longer
  // hexadecimal escape.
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
      {"https://edge.example.com/A/b/", true},
      {"https://127.0.0.1/", true},
      {"https://0177.0.0.1/", false},
      {"https://127.1/", false},
      {"https://ex%61mple.com/", false},
      {"https://b\xC3\xBC"
       "cher.example/",
       false},
      {"https://edge.example.com/\n", false},
      {"https://edge.example.com/a\tb", false},
      {"https://edge.example.com/\x01", false},
      {"https://[::ffff:127.0.0.1]/", false},
      {"https://[::ffff:7f00:1]/", true},
      // Our parser refuses every IDNA host, so even the ASCII-compatible
      // form written as such fails here.
      {"https://xn--nxasmq6b.example/", false},
      {"", false},
      {"/path", false},
      {"https:///", false},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports each failing row by its text.
  for (const auto& [text, passes] : cases) EXPECT_EQ(is_exact_https_endpoint(text), passes) << text;
}

}  // namespace context_network_test
}  // namespace
}  // namespace tessaline::terminal::context_network

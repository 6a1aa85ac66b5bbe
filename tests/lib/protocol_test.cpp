// The protocol handler over the packed fixture: path rules and fallbacks,
// content types, and the per-page policy with its hashes and fresh nonces.
#include "src/lib/protocol.h"

#include <gtest/gtest.h>

#include <set>

#include "src/lib/app_context.h"
#include "tests/lib/fixture.h"

namespace tessaline::lib {
namespace {
namespace protocol_test {

using testing::bytes_of;
using testing::fixture_dir;
using testing::packed_fixture;
using testing::read_file;

// Hands out 0x0000000000000001, 0x0000000000000002, ... so nonces are
// predictable in tests.
class CountingRandom final : public RandomSource {
 public:
  // Each call advances the counter once and writes it with the lowest byte last. An eight-byte
  // buffer on the first call gets seven zeros and then 1; a longer one gets more leading zeros.
  Result<void> fill(std::span<std::uint8_t> out) override {
    ++counter_;
    std::uint64_t value = counter_;
    for (std::size_t i = out.size(); i-- > 0;) {
      out[i] = static_cast<std::uint8_t>(value);
      value >>= 8;
    }
    return {};
  }

 private:
  std::uint64_t counter_ = 0;
};

// A source that fails on each call, for the path where no nonce can be made.
class BrokenRandom final : public RandomSource {
 public:
  Result<void> fill(std::span<std::uint8_t>) override { return fail("no entropy"); }
};

std::string file_text(const char* relative) {
  return read_file(fixture_dir() / relative);
}

std::string body_text(const ProtocolResponse& response) {
  return std::string(response.body.begin(), response.body.end());
}

// The page as stored: every decimal style nonce put back as the marker.
std::string restore_style_markers(std::string page) {
  const std::string opening = "<style nonce=\"";
  std::size_t at = 0;
  while ((at = page.find(opening, at)) != std::string::npos) {
    const std::size_t digits = at + opening.size();
    std::size_t end = digits;
    while (end < page.size() && page[end] >= '0' && page[end] <= '9') ++end;
    // Needs at least one digit and a closing quote right after the digits, so a nonce of any other
    // form stays as it is and makes the comparison with the file fail. In nonce="17" the two
    // digits are replaced by the marker.
    if (end > digits && end < page.size() && page[end] == '"') {
      page.replace(digits, end - digits, kStyleNonceMarker);
    }
    // Goes on from the start of the value, which lies past the opening just found, so the search
    // moves forward whether or not something was replaced.
    at = digits;
  }
  return page;
}

// The sources of one directive of a served policy.
std::vector<std::string> directive(std::string_view policy, std::string_view name) {
  std::vector<std::string> sources;
  std::size_t at = 0;
  while (at < policy.size()) {
    std::size_t end = policy.find("; ", at);
    // The last directive has no separator after it and runs to the end; the step of two below then
    // ends the loop.
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(at, end - at);
    // The space after the name keeps "script-src" from matching a longer name that begins the same
    // way.
    if (part.starts_with(std::string(name) + " ")) {
      std::size_t word = name.size() + 1;
      // For "script-src 'self' 'nonce-1'" the first word starts at 11 and stops at 17, giving
      // 'self', and the next starts at 18. A directive with the same name later in the policy
      // would add its sources to the same list.
      while (word < part.size()) {
        std::size_t stop = part.find(' ', word);
        if (stop == std::string_view::npos) stop = part.size();
        sources.emplace_back(part.substr(word, stop - word));
        word = stop + 1;
      }
    }
    at = end + 2;
  }
  return sources;
}

TEST(Protocol, RequestKeys) {
  // The root stands for the index page. A query or fragment is cut off, escapes are decoded, empty
  // and "." segments vanish and a trailing slash is dropped; an escape that can't be decoded stays
  // as written.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html/", "/index.html"},
      {"/twin/viewer?project=p1&plan=2", "/twin/viewer"},
      {"/twin/viewer.html#top", "/twin/viewer.html"},
      {"/assets/app%2Ejs", "/assets/app.js"},
      {"/a//b/./c", "/a/b/c"},
      {"/%zz", "/%zz"},
      {"/guide/", "/guide"},
  };
  for (const auto& [request, key] : cases) EXPECT_EQ(request_key(request), key) << request;
}

TEST(Protocol, PathsAndFallbacks) {
  const StoredFrontEnd assets = packed_fixture().view();
  const std::string policy = content_security_policy();
  // A key without a stored file is tried with ".html" and as a directory's index page, and ends at
  // the main index page, still with status 200. Names are case-sensitive, so "/ASSETS/app.js" gets
  // the index page and not the script, while "/%61ssets/app.css" decodes to a real path.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html/", "index.html"},
      {"/twin/viewer", "twin/viewer.html"},
      {"/twin/viewer?project=p1&plan=7", "twin/viewer.html"},
      {"/guide", "guide/index.html"},
      {"/assets/app%2Ejs", "assets/app.js"},
      {"/%61ssets/app.css", "assets/app.css"},
      {"/Index.html", "index.html"},
      {"/ASSETS/app.js", "index.html"},
      {"/projects/42/runbook", "index.html"},
      {"/_headers", "_headers"},
  };
  for (const auto& [request, file] : cases) {
    // A new source for each case, so the numbers start at 1 again and no case depends on the one
    // before.
    CountingRandom random;
    const ProtocolResponse response = serve_front_end(assets, request, policy, random);
    EXPECT_EQ(response.status, 200) << request;
    // Served pages carry fresh numbers where the markers stood.
    const std::string served = restore_style_markers(body_text(response));
    EXPECT_EQ(served, file_text(file)) << request;
  }
}

TEST(Protocol, ContentTypesAndHeaders) {
  const StoredFrontEnd assets = packed_fixture().view();
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/app.js", "text/javascript"},
      {"/assets/app.css", "text/css"},
      {"/fonts/mono.woff2", "font/woff2"},
      {"/licenses/notice.txt", "text/plain"},
      {"/_headers", "text/plain"},
      {"/fonts/blob", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    const ProtocolResponse response = serve_front_end(assets, path, content_security_policy());
    EXPECT_EQ(response.header("Content-Type"), type) << path;
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), kFrontEndOrigin) << path;
    // Both sides are booleans: the policy header must be missing exactly when the type is not
    // HTML. The other two headers are expected on each file.
    EXPECT_EQ(response.header("Content-Security-Policy").empty(),
              !std::string_view(type).starts_with("text/html"))
        << path;
  }
}

TEST(Protocol, IndexPolicyGainsTheScriptHashesOnly) {
  const StoredFrontEnd assets = packed_fixture().view();
  const ProtocolResponse response = serve_front_end(assets, "/", content_security_policy());
  const std::string_view policy = response.header("Content-Security-Policy");
  // The policy's own sources come first and the page's hashes follow in stored order. The
  // comparison is of whole lists, so a nonce or a doubled 'self' would fail it.
  std::vector<std::string> expected_script = {"'self'", "'wasm-unsafe-eval'"};
  for (const CspHashSource& hash : assets.csp_hashes("/index.html")) {
    expected_script.emplace_back(hash.source);
  }
  EXPECT_EQ(directive(policy, "script-src"), expected_script);
  EXPECT_EQ(directive(policy, "style-src"),
            (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  EXPECT_EQ(directive(policy, "object-src"), std::vector<std::string>{"'none'"});
  // Counting the separators catches a directive that was added or lost while the hashes were put
  // in.
  EXPECT_EQ(std::count(policy.begin(), policy.end(), ';'), 10);
}

TEST(Protocol, PageNoncesAreFreshWhileHashesStay) {
  const StoredFrontEnd assets = packed_fixture().view();
  const ProtocolResponse first = serve_front_end(assets, "/twin/viewer", content_security_policy());
  const ProtocolResponse second =
      serve_front_end(assets, "/twin/viewer", content_security_policy());
  auto nonces = [](const ProtocolResponse& response) {
    std::vector<std::string> found;
    for (const std::string& source :
         directive(response.header("Content-Security-Policy"), "style-src")) {
      // The prefix with its opening quote is 7 characters and the closing quote is one more:
      // 'nonce-42' has 10, so two characters from position 7 give 42.
      if (source.starts_with("'nonce-")) found.push_back(source.substr(7, source.size() - 8));
    }
    return found;
  };
  const auto a = nonces(first);
  const auto b = nonces(second);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_NE(a[0], a[1]);
  // Neither nonce of the second answer may occur among those of the first.
  EXPECT_EQ(std::set<std::string>(a.begin(), a.end()).count(b[0]) +
                std::set<std::string>(a.begin(), a.end()).count(b[1]),
            0u);
  for (const auto& [response, list] : {std::pair{&first, &a}, std::pair{&second, &b}}) {
    const std::string body = body_text(*response);
    EXPECT_EQ(body.find(kStyleNonceMarker), std::string::npos);
    for (const std::string& nonce : *list) {
      // A browser applies a nonced style when the tag and the policy carry the same value, so each
      // number in the header must also stand in the page it came with.
      EXPECT_NE(body.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
    }
  }
  // Hashes depend on the stored scripts alone, so they don't change between requests; the 2 below
  // stands for 'self' and 'wasm-unsafe-eval'.
  EXPECT_EQ(directive(first.header("Content-Security-Policy"), "script-src"),
            directive(second.header("Content-Security-Policy"), "script-src"));
  EXPECT_EQ(directive(first.header("Content-Security-Policy"), "script-src").size(),
            2 + assets.csp_hashes("/twin/viewer.html").size());
}

TEST(Protocol, NoncesComeFromTheRandomSourceInDecimal) {
  const StoredFrontEnd assets = packed_fixture().view();
  CountingRandom random;
  const ProtocolResponse response =
      serve_front_end(assets, "/twin/viewer.html", content_security_policy(), random);
  const auto style = directive(response.header("Content-Security-Policy"), "style-src");
  // The nonces follow the sources the policy already had, in the order they were drawn.
  EXPECT_EQ(style,
            (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-1'", "'nonce-2'"}));

  // Without random bytes the page is refused with a 500 rather than sent out with its markers
  // still in place.
  BrokenRandom broken;
  EXPECT_EQ(serve_front_end(assets, "/twin/viewer.html", content_security_policy(), broken).status,
            500);
  // Files without markers need no randomness.
  EXPECT_EQ(serve_front_end(assets, "/assets/app.js", content_security_policy(), broken).status,
            200);
}

TEST(Protocol, ScriptNonceMarkersJoinScriptSrc) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto root =
      std::filesystem::temp_directory_path() / ("tessaline-protocol-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  {
    // The stream is a temporary, so the file is flushed and closed at the semicolon, before the
    // packing reads it.
    std::ofstream(root / "index.html")
        << "<script nonce=\"" << kScriptNonceMarker << "\">go()</script>";
  }
  auto result = pack_front_end(root);
  // Removed before the assertion, so a failed packing leaves nothing behind; the page served below
  // therefore comes from the packed data and not from the disk.
  std::filesystem::remove_all(root);
  ASSERT_TRUE(result);
  CountingRandom random;
  const ProtocolResponse response =
      serve_front_end(result->view(), "/", "default-src 'none'; script-src 'none'", random);
  // 'self' joins a directive that didn't have it, ahead of the nonce and the hash. The hash covers
  // the text between the tags, so the changing nonce attribute has no effect on it.
  EXPECT_EQ(directive(response.header("Content-Security-Policy"), "script-src"),
            (std::vector<std::string>{"'none'", "'self'", "'nonce-1'",
                                      std::string(csp_hash_source("go()"))}));
  EXPECT_EQ(body_text(response), "<script nonce=\"1\">go()</script>");
}

// With an empty store even the last fallback, the index page, is missing; this is where a 404
// comes from, and it carries no policy.
TEST(Protocol, NothingStoredIsNotFound) {
  const StoredFrontEnd empty{};
  const ProtocolResponse response = serve_front_end(empty, "/", content_security_policy());
  EXPECT_EQ(response.status, 404);
  EXPECT_TRUE(response.header("Content-Security-Policy").empty());
}

TEST(Protocol, BuiltInFrontEndServesItsPage) {
  const ProtocolResponse response =
      serve_front_end(stored_front_end_tables(), "/", content_security_policy());
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(body_text(response),
            read_file(tessaline::test_support::source_path("frontend/index.html")));
  const auto script = directive(response.header("Content-Security-Policy"), "script-src");
  // The policy itself brings two sources, so a third shows that the built-in page added at least
  // one of its own.
  EXPECT_GT(script.size(), 2u);
}

}  // namespace protocol_test
}  // namespace
}  // namespace tessaline::lib

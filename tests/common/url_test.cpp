// The URL parser against node's built-in URL over the checked-in corpus
// (regenerate with: node tests/oracle/url_corpus.js).
#include "common/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "common/json.h"
#include "tests/support/process.h"

namespace tessaline::url {
namespace {
namespace url_test {

// A file that cannot be opened leaves the stream empty, so the parser is handed an empty text,
// which is not valid JSON.
Json load_fixture(const std::string& name) {
  std::ifstream in(test_support::source_path("tests/fixtures/url/" + name));
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

std::string search_of(const Url& url) {
  return url.query && !url.query->empty() ? "?" + *url.query : "";
}
std::string hash_of(const Url& url) {
  return url.fragment && !url.fragment->empty() ? "#" + *url.fragment : "";
}

TEST(WhatwgUrl, CorpusMatchesNode) {
  const Json expected = load_fixture("corpus_expected.json");
  const Json inputs = load_fixture("corpus_inputs.json");
  // Only the counts are compared. Each expected entry carries its own input, so the loop does not
  // depend on both files having the same order.
  ASSERT_EQ(expected.size(), inputs.size())
      << "fixture out of date: rerun tests/oracle/url_corpus.js";
  int mismatches = 0;
  for (const auto& entry : expected) {
    const std::string input = entry["input"].get<std::string>();
    auto parsed = parse(input);
    // For a refused input the fixture holds no parts to compare, so agreement means only that our
    // parser refuses it too.
    if (entry.contains("failure")) {
      if (parsed) {
        ++mismatches;
        ADD_FAILURE() << "node refuses " << Json(input).dump() << ", we gave " << parsed->href();
      }
      continue;
    }
    // This has to come before the comparison below, which reads the parsed value.
    if (!parsed) {
      ++mismatches;
      ADD_FAILURE() << "node accepts " << Json(input).dump() << " as " << entry["href"];
      continue;
    }
    // The members are those of a JavaScript URL object, with its conventions: the scheme gets its
    // colon back, and a missing host or port becomes an empty text rather than null.
    const Json ours = {
        {"input", input},
        {"href", parsed->href()},
        {"origin", parsed->origin()},
        {"protocol", parsed->scheme + ":"},
        {"username", parsed->username},
        {"password", parsed->password},
        {"host", parsed->host_and_port()},
        {"hostname", parsed->host.value_or("")},
        {"port", parsed->port ? std::to_string(*parsed->port) : ""},
        {"pathname", parsed->pathname()},
        {"search", search_of(*parsed)},
        {"hash", hash_of(*parsed)},
    };
    // Whole objects are compared, so a member that is extra or absent on either side counts as a
    // mismatch as well.
    if (ours != entry) {
      ++mismatches;
      ADD_FAILURE() << "node: " << entry.dump() << "\nours: " << ours.dump();
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(WhatwgUrl, InternationalisedHostsAreRefused) {
  // The same kind of host in three spellings: raw UTF-8, the ASCII-compatible form, and percent
  // escapes that decode to a non-ASCII letter.
  for (const char* input : {"https://caf\u00e9.example/", "https://xn--caf-dma.example/",
                            "https://ex%C3%A4mple.com/"}) {
    EXPECT_FALSE(parse(input)) << input;
  }
}

// Agrees with the parser itself: a path it keeps comes back unchanged, one
// it refuses comes back as another path.
TEST(WhatwgUrl, KeptPathSegmentsMatchTheParser) {
  struct Case {
    const char* path;
    bool kept;
  };
  // Only a segment of one or two dots is special, and "%2e" counts as a dot in either case. So
  // "..." and "%2e%2e%2e" are kept, while "/api/terminal/tenants/../workspaces/w" comes back as
  // "/api/terminal/workspaces/w". The backslash row changes because an http URL treats it as a
  // slash.
  const Case cases[] = {
      {"/api/terminal/tenants/t1/workspaces/w1/devices", true},
      {"/api/terminal/tenants/.../workspaces/w", true},
      {"/api/terminal/tenants/.a/workspaces/a.", true},
      {"/api/terminal/tenants/%2e%2e%2e/workspaces/w", true},
      {"/api/terminal/tenants/../workspaces/w", false},
      {"/api/terminal/tenants/./workspaces/w", false},
      {"/api/terminal/tenants/t/workspaces/..", false},
      {"/api/terminal/tenants/t/workspaces/.", false},
      {"/api/terminal/tenants/%2E%2e/workspaces/w", false},
      {"/api/terminal/tenants/.%2E/workspaces/w", false},
      {"/api/terminal/tenants/%2e./workspaces/w", false},
      {"/api/terminal/tenants/%2E/workspaces/w", false},
      {"/api/terminal/tenants/a\\b/workspaces/w", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keeps_path_segments(c.path), c.kept) << c.path;
    const auto parsed = parse(std::string("http://h") + c.path);
    ASSERT_TRUE(parsed) << c.path;
    // The comparison works both ways: a path marked as not kept must really come back changed.
    EXPECT_EQ(parsed->pathname() == c.path, c.kept) << c.path << " -> " << parsed->pathname();
  }
}

TEST(PercentDecode, LenientStrictAndFormTable) {
  struct Case {
    std::string_view input;
    std::string_view lenient;
    std::string_view form;                   // with "+" as a space
    std::optional<std::string_view> strict;  // nothing: a bad escape is refused
  };
  // A "%" without two hexadecimal digits after it stays as it is, and reading resumes at the next
  // character: "%%41" keeps the first "%" and decodes "%41", giving "%A". In the form column a
  // literal "+" becomes a space but a decoded one does not, so "a+b%2B" ends as "a b+". Texts with
  // a NUL carry an explicit length.
  const Case cases[] = {
      {"", "", "", ""},
      {"plain", "plain", "plain", "plain"},
      {"a%41%4a%zz%4", "aAJ%zz%4", "aAJ%zz%4", std::nullopt},
      {"%2F%2f", "//", "//", "//"},
      {"%", "%", "%", std::nullopt},
      {"a%4", "a%4", "a%4", std::nullopt},
      {"%%41", "%A", "%A", std::nullopt},
      {"%41%", "A%", "A%", std::nullopt},
      {"a+b%2B", "a+b+", "a b+", "a+b+"},
      {"%+1", "%+1", "% 1", std::nullopt},
      {"%00%ff%FF", std::string_view("\0\xff\xff", 3), std::string_view("\0\xff\xff", 3),
       std::string_view("\0\xff\xff", 3)},
      {"%E2%98%83", "\u2603", "\u2603", "\u2603"},
      {"%2541", "%41", "%41", "%41"},  // decoded once, never twice
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.input), c.lenient) << c.input;
    EXPECT_EQ(percent_decode(c.input, true), c.form) << c.input;
    EXPECT_EQ(percent_decode_strict(c.input), c.strict) << c.input;
  }
}

TEST(WhatwgUrl, FormDecoding) {
  auto pairs = parse_form_urlencoded("code=a%20b&state=c+d&&flag&x=%E2%98%83");
  // Four pairs, not five: the empty piece between the two "&" is skipped, while "flag" without "="
  // counts with an empty value.
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"code", "a b"}));
  EXPECT_EQ(pairs[1].second, "c d");
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(pairs[3].second, "\u2603");
}

TEST(GoogleTokenRenewalFormBody, EncodesAsTheUrlencodedSerializer) {
  using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;
  struct Case {
    Pairs pairs;
    const char* encoded;
  };
  // A space becomes "+", and only "*", "-", "." and "_" stay unescaped among the punctuation
  // tried, so "~" turns into "%7E". Pairs keep the order given: "z" stays ahead of "a".
  const Case cases[] = {
      {{}, ""},
      {{{"grant_type", "refresh_token"}}, "grant_type=refresh_token"},
      {{{"a", "x y"}}, "a=x+y"},
      {{{"a", "b&c=d"}}, "a=b%26c%3Dd"},
      {{{"name", "\u00e9"}}, "name=%C3%A9"},
      {{{"k", "*-._~!+/"}}, "k=*-._%7E%21%2B%2F"},
      {{{"z", ""}, {"a", "1"}}, "z=&a=1"},
      {{{"sp ace", "%"}}, "sp+ace=%25"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_form_body(c.pairs).view(), c.encoded) << c.encoded;

  // Every byte value, against node's URLSearchParams.
  std::string all;
  // Bytes from 128 up are not valid UTF-8 on their own, so whole characters of two, three and four
  // bytes are appended after the loop instead.
  for (int b = 1; b < 128; ++b) all.push_back(static_cast<char>(b));
  all += "\u00e9\u2603\U0001F600";
  // The pairs only view the text, so it must stay alive and unchanged until the last comparison.
  const Pairs pairs = {{"all", all}, {"second", "v"}};
  const Json input = Json::array({Json::array({"all", all}), Json::array({"second", "v"})});
  // Needs a node program to run. The script reads the pairs as JSON from standard input and writes
  // its answer without a trailing newline, so the outputs can be compared byte for byte.
  const test_support::ProcessOutput node = test_support::run_program(
      {"node", "-e",
       "let t='';process.stdin.on('data',d=>t+=d).on('end',()=>process.stdout.write("
       "new URLSearchParams(JSON.parse(t)).toString()))"},
      input.dump());
  ASSERT_EQ(node.exit_code, 0) << node.err;
  EXPECT_EQ(encode_form_body(pairs).view(), node.out);
}

}  // namespace url_test
}  // namespace
}  // namespace tessaline::url

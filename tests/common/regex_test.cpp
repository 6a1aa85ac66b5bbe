// The PCRE2 wrapper: searches from an offset with lookbehind into the text
// before it, capture groups that did not take part, and limits that end a
// search as their own outcome instead of "no match".
#include "common/regex.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaline::regex {
namespace {
namespace regex_test {

TEST(RegexSearch, OffsetsGroupsAndLookbehind) {
  const Result<Pattern> pattern = Pattern::compile("(?<!x)(a)(b)?");
  ASSERT_TRUE(pattern);
  EXPECT_EQ(pattern->capture_count(), 2u);
  Searcher searcher(2, Searcher::Limits{});
  ASSERT_EQ(searcher.find(*pattern, "xa a", 1), SearchOutcome::found);
  // The "a" after "x" is passed over: the text before the offset counts.
  EXPECT_EQ(searcher.match().start, 3u);
  EXPECT_EQ(searcher.group(1)->start, 3u);
  EXPECT_FALSE(searcher.group(2));
  EXPECT_EQ(searcher.find(*pattern, "xa a", 4), SearchOutcome::none);
}

TEST(RegexSearch, UnicodeTextAndEndOnlyDollar) {
  const Result<Pattern> dollar = Pattern::compile("a$");
  Searcher searcher(0, Searcher::Limits{});
  EXPECT_EQ(searcher.find(*dollar, "a\n", 0), SearchOutcome::none);
  EXPECT_EQ(searcher.find(*dollar, "a", 0), SearchOutcome::found);
  const Result<Pattern> caseless = Pattern::compile("(?i)k+");
  ASSERT_EQ(searcher.find(*caseless, "\xE2\x84\xAAk", 0), SearchOutcome::found);
  EXPECT_EQ(searcher.match().end, 4u);  // the Kelvin sign folds to k
}

TEST(RegexSearch, LimitsAreTheirOwnOutcome) {
  const Result<Pattern> nested = Pattern::compile("^(a+)+$");
  ASSERT_TRUE(nested);
  const std::string text = std::string(40, 'a') + "b";
  Searcher::Limits tight;
  tight.match_limit = 1000;
  Searcher limited(1, tight);
  EXPECT_EQ(limited.find(*nested, text, 0), SearchOutcome::limit_exceeded);
  // A searcher with fewer groups than the pattern never answers.
  Searcher narrow(0, Searcher::Limits{});
  EXPECT_EQ(narrow.find(*nested, "aa", 0), SearchOutcome::limit_exceeded);
}

TEST(RegexSearch, CompileFailureNamesTheOffset) {
  const Result<Pattern> broken = Pattern::compile("a(b");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find("at offset 3"), std::string::npos);
}

}  // namespace regex_test
}  // namespace
}  // namespace tessaline::regex

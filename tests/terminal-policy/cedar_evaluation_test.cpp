// The policy library's Cedar evaluation: the fixed request, the folding of
// every pre-evaluation failure into "invalid_cedar_input", sorted reasons
// and errors, and the JSON form of the result.
#include "terminal-policy/src/cedar_evaluation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/cedar/parser.h"

namespace tessaline::policy {
namespace {
namespace cedar_evaluation_test {

// The one result shared by all failures before evaluation. Tests compare against all of it, so a
// stray reason or a more detailed message would fail them.
const CedarResult kInvalid{"Deny", {}, {"invalid_cedar_input"}};

// Empty text is a valid set of no policies. Nothing permits the request, so it is denied, but
// without the error that unreadable text would give.
TEST(CedarEvaluation, EmptyTextDeniesWithoutErrors) {
  EXPECT_EQ(evaluate_cedar_boundary("", Json::object()), (CedarResult{"Deny", {}, {}}));
}

TEST(CedarEvaluation, FailuresBeforeEvaluationFoldIntoOneError) {
  struct Case {
    const char* policies;
    Json context;
  };
  // Covers broken policy text, a context that is not an object, values Cedar cannot represent
  // (null, a fraction, and 9223372036854775808, one past the largest signed 64-bit integer), a
  // malformed IP address, and a template whose slot is never filled.
  const Case cases[] = {
      {"permit(principal", Json::object()},
      {"permit(principal, action, resource);", Json::array()},
      {"permit(principal, action, resource);", Json{{"x", nullptr}}},
      {"permit(principal, action, resource);", Json{{"x", 1.5}}},
      {"permit(principal, action, resource);", Json{{"x", 9223372036854775808ull}}},
      {"permit(principal, action, resource);",
       Json{{"x", {{"__extn", {{"fn", "ip"}, {"arg", "bad"}}}}}}},
      {"permit(principal == ?principal, action, resource);", Json::object()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(evaluate_cedar_boundary(c.policies, c.context), kInvalid) << c.policies;
}

TEST(CedarEvaluation, FixedRequestAllowsMatchingScope) {
  // Spells out the principal, action and resource used for every evaluation. Only the policy text
  // and the context vary between calls, so a policy naming any other entity in these places would
  // not match.
  const auto result = evaluate_cedar_boundary(
      R"(permit(principal == Principal::"authenticated", action == Action::"evaluate", resource == Resource::"bound")
         when { context.kind == "command" };)",
      Json{{"kind", "command"}});
  EXPECT_EQ(result, (CedarResult{"Allow", {"policy0"}, {}}));
}

TEST(CedarEvaluation, ReasonsAndErrorsSortByBytes) {
  std::string text;
  // Eleven matching permits become policy0 to policy10, enough for byte order to differ from
  // numeric order: policy10 sorts directly after policy1.
  for (int i = 0; i < 11; ++i) text += "permit(principal, action, resource);\n";
  // The two failing policies become policy11 and policy12, one for a missing context member and
  // one for an attribute the principal does not have. They add errors without cancelling the
  // Allow; evaluate_boundary is what turns such a result into a denial.
  text += "permit(principal, action, resource) when { context.missing };\n";
  text += "permit(principal, action, resource) when { principal.role == 1 };\n";
  const auto result = evaluate_cedar_boundary(text, Json::object());
  ASSERT_EQ(result.decision, "Allow");
  ASSERT_EQ(result.reasons.size(), 11u);
  EXPECT_EQ(result.reasons[0], "policy0");
  EXPECT_EQ(result.reasons[1], "policy1");
  EXPECT_EQ(result.reasons[2], "policy10");
  ASSERT_EQ(result.errors.size(), 2u);
  EXPECT_TRUE(std::is_sorted(result.errors.begin(), result.errors.end()));
  EXPECT_NE(result.errors[0].find("policy11"), std::string::npos);
  EXPECT_NE(result.errors[1].find("policy12"), std::string::npos);
}

// Both policies match, but the reasons name only those that settled the outcome, so the overridden
// permit, policy0, is not listed.
TEST(CedarEvaluation, ForbidDeterminesTheDenial) {
  const auto result = evaluate_cedar_boundary(
      "permit(principal, action, resource);\nforbid(principal, action, resource) when { "
      "context.prod };",
      Json{{"prod", true}});
  EXPECT_EQ(result, (CedarResult{"Deny", {"policy1"}, {}}));
}

TEST(CedarEvaluation, ResultJsonKeepsMemberOrder) {
  const CedarResult result{"Allow", {"policy0", "policy1"}, {}};
  // Empty lists are written as [] and not dropped, so a reader finds the same three members in the
  // same order every time.
  EXPECT_EQ(serialize_cedar_result(result).dump(),
            R"({"decision":"Allow","reasons":["policy0","policy1"],"errors":[]})");
}

TEST(CedarEvaluation, LongsOfTheFullRangeComeFromContext) {
  // The reference's JavaScript wrapper cannot carry these, so they are
  // checked here rather than in the oracle corpus.
  const auto result = evaluate_cedar_boundary(
      "permit(principal, action, resource) when { context.max == 9223372036854775807 && "
      "context.min == -9223372036854775808 };\n"
      "permit(principal, action, resource) when { context.max + 1 > 0 };",
      Json{{"max", INT64_MAX}, {"min", INT64_MIN}});
  // The second policy adds 1 to the largest 64-bit value. That is an evaluation error and not a
  // wrap to a negative number, so only policy0 is a reason.
  EXPECT_EQ(result.reasons, std::vector<std::string>{"policy0"});
  EXPECT_EQ(result.errors.size(), 1u);
}

// Four threads evaluate the same text 200 times each with different contexts, so state leaking
// between calls would show up as a wrong decision: n of 0 or 1 must deny, and 2 to 199 must allow.
TEST(CedarEvaluation, ConcurrentCallsAgree) {
  const std::string text = "permit(principal, action, resource) when { context.n > 1 };";
  std::vector<std::thread> threads;
  // Atomic because all the threads may count at once. The check comes after the joins, when no
  // thread can still add to it.
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (evaluate_cedar_boundary(text, Json{{"n", i}}).decision != (i > 1 ? "Allow" : "Deny"))
          ++wrong;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST(CedarParser, ErrorsCarryLineAndColumn) {
  const auto set = cedar::parse_policy_set(
      "permit(principal, action, resource);\npermit(principal, action, nope);");
  ASSERT_FALSE(set);
  // Both numbers count from one: "nope" begins at column 27 of the second line. Searching
  // backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(set.error().message.rfind("2:27:", 0), 0u) << set.error().message;
}

TEST(CedarParser, DeepNestingIsRefusedNotRecursed) {
  // Wraps a single true in the given number of parenthesis pairs, so depth is the only thing that
  // changes between the two calls.
  auto nested = [](int depth) {
    return "permit(principal, action, resource) when { " + std::string(depth, '(') + "true" +
           std::string(depth, ')') + " };";
  };
  EXPECT_EQ(evaluate_cedar_boundary(nested(200), Json::object()).decision, "Allow");
  // The refusal has to come as an ordinary invalid-input result; following 100,000 levels by
  // recursion could exhaust the stack.
  EXPECT_EQ(evaluate_cedar_boundary(nested(100000), Json::object()), kInvalid);
  // Long flat chains are not nesting and stay accepted.
  std::string chain = "permit(principal, action, resource) when { true";
  for (int i = 0; i < 3000; ++i) chain += " && true";
  EXPECT_EQ(evaluate_cedar_boundary(chain + " };", Json::object()).decision, "Allow");
  // A deep tree without parentheses (a long member chain) is refused too.
  std::string members = "permit(principal, action, resource) when { context";
  // Each ".a" wraps everything before it, so 5,000 of them form a tree as deep as nested
  // parentheses would. Getting kInvalid, and not an error naming policy0 for the missing member,
  // shows that it was refused before evaluation.
  for (int i = 0; i < 5000; ++i) members += ".a";
  EXPECT_EQ(evaluate_cedar_boundary(members + " };", Json::object()), kInvalid);
}

TEST(CedarParser, PoliciesAreNamedInTextOrder) {
  const auto set = cedar::parse_policy_set(
      "@id(\"x\") permit(principal, action, resource);\nforbid(principal, action, resource);");
  ASSERT_TRUE(set) << set.error().message;
  ASSERT_EQ(set->policies.size(), 2u);
  // The @id annotation does not rename the policy. Names come from position alone, so inserting a
  // policy earlier in the text shifts the names found in reasons and errors.
  EXPECT_EQ(set->policies[0].id, "policy0");
  EXPECT_EQ(set->policies[1].id, "policy1");
  EXPECT_EQ(set->policies[1].effect, cedar::Effect::Forbid);
}

}  // namespace cedar_evaluation_test
}  // namespace
}  // namespace tessaline::policy

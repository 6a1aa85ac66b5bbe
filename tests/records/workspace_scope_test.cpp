// The workspace scope record: both forms, the reading rules on each input
// path and the two writers (the `scope` command argument is read by the
// command table).
#include "src/records/workspace_scope.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "terminal-policy/src/records/scope.h"
#include "tests/support/result_message.h"

namespace tessaline::records {
namespace {
namespace workspace_scope_test {

using test_support::error_of;

// An object may give its members in either order, while an array is read by position, tenant
// first. Null counts as a wrong type, not as a missing field. An array that is too short is told
// the expected count, one that is too long is asked for fewer elements.
TEST(ScopeRecord, ReadingRules) {
  struct Case {
    const char* json;
    const char* expected;  // "" = reads as t/w
  };
  const Case cases[] = {
      {R"({"tenant_id":"t","workspace_id":"w"})", ""},
      {R"({"workspace_id":"w","tenant_id":"t"})", ""},
      {R"(["t","w"])", ""},
      {R"({"tenant_id":"t","workspace_id":"w","extra":1})",
       "unknown field `extra`, expected `tenant_id` or `workspace_id`"},
      {R"({"workspace_id":"w"})", "missing field `tenant_id`"},
      {R"({"tenant_id":"t"})", "missing field `workspace_id`"},
      {R"({"tenant_id":null,"workspace_id":"w"})", "invalid type: null, expected a string"},
      {R"({"tenant_id":5,"workspace_id":"w"})", "invalid type: integer `5`, expected a string"},
      {R"(["t"])", "invalid length 1, expected struct Scope with 2 elements"},
      {R"(["t","w","x"])", "invalid length 3, expected fewer elements in array"},
      {R"("acme")", "invalid type: string \"acme\", expected struct Scope"},
  };
  for (const auto& c : cases) {
    // The text becomes a Json value before the reader sees it, so these messages carry no line or
    // column, unlike the one from read_scope_text below.
    auto scope = read_workspace_scope(Json::parse(c.json));
    if (*c.expected == '\0') {
      ASSERT_TRUE(scope) << c.json << ": " << scope.error().message;
      EXPECT_EQ(*scope, (Scope{"t", "w"})) << c.json;
    } else {
      EXPECT_EQ(error_of(scope), c.expected) << c.json;
    }
  }
  // Reading checks the shape and not the content: two empty strings make a scope here, while
  // validate_terminal_scope refuses an empty identifier.
  auto empty = read_workspace_scope(Json::parse(R"({"tenant_id":"","workspace_id":""})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (Scope{"", ""}));
  // The sequence reader refuses the object form that read_workspace_scope accepts.
  EXPECT_EQ(error_of(read_scope_seq(Json::parse(R"({"tenant_id":"t","workspace_id":"w"})"))),
            "invalid type: map, expected struct Scope");
}

TEST(ScopeRecord, DuplicateOnlyInText) {
  const std::string text = R"({"tenant_id":"a","tenant_id":"a","workspace_id":"w"})";
  // Column 28 is the closing quote of the second `tenant_id`: the first member and its comma fill
  // columns 2 to 17, the repeated name with its quotes 18 to 28. Equal values do not excuse the
  // repeat.
  EXPECT_EQ(error_of(read_scope_text(text)), "duplicate field `tenant_id` at line 1 column 28");
  // Json::parse keeps the last of two equal names, so the value reader finds a single `tenant_id`
  // and has no duplicate to report.
  auto parsed =
      read_workspace_scope(Json::parse(R"({"tenant_id":"a","tenant_id":"b","workspace_id":"w"})"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->tenant_id, "b");
}

TEST(ScopeRecord, Writers) {
  const Scope scope{"t", "w"};
  EXPECT_EQ(scope_text(scope), R"({"tenant_id":"t","workspace_id":"w"})");
  EXPECT_EQ(scope_text(scope).size(), 36u);
  const Json value = scope_to_value(scope);
  EXPECT_EQ(value.begin().key(), "tenant_id");
  EXPECT_EQ(value, policy::serialize_scope(scope));
  EXPECT_EQ(scope_text({"a\"b", "\n"}), R"({"tenant_id":"a\"b","workspace_id":"\n"})");
}

// Ids count from zero in declaration order, and the lookup is case-sensitive.
TEST(ScopeRecord, FieldIds) {
  EXPECT_EQ(scope_field_id("tenant_id").value(), 0u);
  EXPECT_EQ(scope_field_id("workspace_id").value(), 1u);
  EXPECT_EQ(scope_field_id("Tenant_id").error().message,
            "unknown field `Tenant_id`, expected `tenant_id` or `workspace_id`");
}

TEST(TerminalScope, PrefixOfEveryIdentifierPair) {
  struct Case {
    std::string tenant;
    std::string workspace;
    const char* expected;  // the prefix, or the sentence
  };
  const std::string longest(128, 't');
  const std::string too_long(129, 't');
  // Kept in a named string because the table stores the bare pointer from c_str(), which must stay
  // valid until the loop ends.
  const std::string longest_prefix = "/api/terminal/tenants/" + longest + "/workspaces/w1";
  const Case cases[] = {
      {"t1", "w1", "/api/terminal/tenants/t1/workspaces/w1"},
      {"org:eu.prod_1-a", "Z9", "/api/terminal/tenants/org:eu.prod_1-a/workspaces/Z9"},
      // Dots alone are identifiers and go in unchanged; the metadata request
      // refuses the route they make.
      {"..", "w", "/api/terminal/tenants/../workspaces/w"},
      {".", ".", "/api/terminal/tenants/./workspaces/."},
      {longest, "w1", longest_prefix.c_str()},
  };
  for (const Case& c : cases) {
    const auto prefix = validate_terminal_scope(c.tenant, c.workspace);
    ASSERT_TRUE(prefix) << c.tenant;
    EXPECT_EQ(*prefix, c.expected);
  }
}

TEST(TerminalScope, EitherBadIdIsInvalid) {
  // A length of 128 passes in the test above, so 129 is the first one refused. The explicit size 2
  // keeps the NUL byte, which a conversion from the plain literal would cut off.
  const std::string bad[] = {std::string(129, 't'), "",   " ", "t 1", "a/b", "a%41", "caf\xc3\xa9",
                             std::string("t\0", 2), "t\n"};
  // Each value stands once in either position beside a good identifier; the sentence is the same,
  // so it does not tell which of the two was bad.
  for (const std::string& id : bad) {
    EXPECT_EQ(error_of(validate_terminal_scope(id, "w1")), "Invalid terminal scope.") << id;
    EXPECT_EQ(error_of(validate_terminal_scope("t1", id)), "Invalid terminal scope.") << id;
  }
}

}  // namespace workspace_scope_test
}  // namespace
}  // namespace tessaline::records

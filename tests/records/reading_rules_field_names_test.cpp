// Field-name and tag matching of the object form, on parsed values and
// buffered content (the paths without positions).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/records/reading_rules.h"
#include "tests/records/mirrored_records.h"

namespace tessaline::records {
namespace {
namespace reading_rules_field_names_test {

using namespace mirror;

// Reads small JSON values into records and compares the outcome with an exact sentence or with the
// record written back. A local record with three fields joins the mirrored ones, so that the
// wording for none, one, two and several expected names is covered. The later tests follow the
// member that selects a variant: it may stand anywhere in an object, comes first in an array, and
// is judged before the members that belong to the variant. Nearly all cases go through one helper
// on an already parsed value, so their messages carry no line or column.
struct HumanSelection {
  std::string proposal_id;
  std::uint64_t timeout_seconds = 0;
  std::uint64_t output_limit_bytes = 0;
};
// Ties each JSON name to its member. The order given here is the order in which the "expected one
// of" sentence lists the names.
constexpr auto describe_record(RecordTag<HumanSelection>) {
  using H = HumanSelection;
  return record<H>("HumanSelection", field("proposal_id", &H::proposal_id),
                   field("timeout_seconds", &H::timeout_seconds),
                   field("output_limit_bytes", &H::output_limit_bytes));
}

template <class T>
std::string value_outcome(const char* json) {
  // Parses first and then reads the record, so json has to be valid JSON or parse throws. A
  // success is written back behind "ok ", which lets one string comparison cover both outcomes.
  auto r = read_json_value<T>(Json::parse(json));
  return r ? "ok " + write_json(*r).dump() : r.error().message;
}

TEST(FieldNames, ExactMatchingAndNameLists) {
  const std::array<std::string_view, 2> scope = {"tenant_id", "workspace_id"};
  // The result is the position in the list, here 1 for the second name, and is empty when no name
  // is equal in full.
  EXPECT_EQ(match_field_name(scope, "workspace_id"), 1u);
  EXPECT_FALSE(match_field_name(scope, "Workspace_id"));
  EXPECT_FALSE(match_field_name(scope, "tenant_id "));
  EXPECT_FALSE(match_field_name(scope, "tenant"));
  EXPECT_FALSE(match_field_name(scope, ""));

  struct Case {
    std::string actual;
    std::string expected;
  };
  // The ending of the sentence follows the number of names: two are joined by "or", three or more
  // follow "one of", a single one stands alone, and none gives "there are no fields". The status
  // action lists only `provider`, not its tag. The last row differs: that record skips the unknown
  // zz and yy, and its absent body is written as null.
  const std::vector<Case> cases = {
      {value_outcome<Scope>(R"({"TENANT_ID":"t"})"),
       "unknown field `TENANT_ID`, expected `tenant_id` or `workspace_id`"},
      {value_outcome<HumanSelection>(R"({"proposal_id":"p","extra":1})"),
       "unknown field `extra`, expected one of `proposal_id`, `timeout_seconds`, "
       "`output_limit_bytes`"},
      // Keys are visited before missing fields are settled.
      {value_outcome<HumanSelection>(R"({"zz":1})"),
       "unknown field `zz`, expected one of `proposal_id`, `timeout_seconds`, "
       "`output_limit_bytes`"},
      {value_outcome<HumanSelection>(R"({"timeout_seconds":1,"output_limit_bytes":2})"),
       "missing field `proposal_id`"},
      {value_outcome<ContextAction>(
           R"({"kind":"personal_ai","terminal_id":"t","action":{"kind":"status","x":1}})"),
       "unknown field `x`, expected `provider`"},
      {value_outcome<ContextAction>(
           R"({"kind":"personal_ai","terminal_id":"t","action":{"kind":"select","provider":"p"}})"),
       "unknown field `provider`, there are no fields"},
      {value_outcome<DesktopApiRequest>(
           R"({"zz":{"deep":[1,{"x":null}]},"url":"u","method":"GET","headers":["h"],"yy":[]})"),
       R"(ok {"url":"u","method":"GET","headers":["h"],"body":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(FieldNames, PersonalActionTagInAnyPositionAndByIndex) {
  const std::string save_first = value_outcome<ContextAction>(
      R"({"kind":"personal_ai","terminal_id":"t","action":{"kind":"save","configuration":{},"secret":null,"forget":false}})");
  const std::string save_last = value_outcome<ContextAction>(
      R"({"kind":"personal_ai","terminal_id":"t","action":{"forget":false,"configuration":{},"secret":null,"kind":"save"}})");
  // The tag may also be the variant's position, counted from zero: select 0, status 1, cancel 2,
  // save 3.
  const std::string save_index = value_outcome<ContextAction>(
      R"({"kind":"personal_ai","terminal_id":"t","action":{"forget":false,"configuration":{},"secret":null,"kind":3}})");
  EXPECT_EQ(save_first, save_last);
  EXPECT_EQ(save_first, save_index);
  // Written form is the same whatever was read: the tag comes first and as a name, even where the
  // input had it last or as the number 3.
  EXPECT_EQ(
      save_first,
      R"(ok {"kind":"personal_ai","terminal_id":"t","action":{"kind":"save","configuration":{},"secret":null,"forget":false}})");

  // There are ten variants, so 9 is the last valid index and 10 the first one outside.
  EXPECT_EQ(value_outcome<ContextAction>(
                R"({"kind":"personal_ai","terminal_id":"t","action":{"kind":10}})"),
            "invalid value: integer `10`, expected variant index 0 <= i < 10");
  EXPECT_EQ(value_outcome<ContextAction>(
                R"({"kind":"personal_ai","terminal_id":"t","action":{"kind":true}})"),
            "invalid type: boolean `true`, expected variant identifier");
  // The variant is not guessed from its members: provider alone does not stand in for the tag.
  EXPECT_EQ(value_outcome<ContextAction>(
                R"({"kind":"personal_ai","terminal_id":"t","action":{"provider":"p"}})"),
            "missing field `kind`");
  EXPECT_EQ(value_outcome<ContextAction>(
                R"({"kind":"personal_ai","terminal_id":"t","action":{"kind":"archive"}})"),
            "unknown variant `archive`, expected one of `select`, `status`, `cancel`, `save`, "
            "`restore`, `remove`, "
            "`discover`, `preview`, `send`, `freshness`");
  // A bad tag fails before the members after it are looked at (buffered
  // content keeps a repeated name; a parsed value never holds one).
  EXPECT_EQ(
      read_json_text<ContextAction>(
          R"({"kind":"personal_ai","terminal_id":"t","action":{"kind":"zap","kind":"select"}})")
          .error()
          .message,
      "unknown variant `zap`, expected one of `select`, `status`, `cancel`, `save`, `restore`, "
      "`remove`, "
      "`discover`, `preview`, `send`, `freshness`");
  // In an array the tag comes first and the values follow in field order, so "p" is the provider
  // and "q" the question. The object names them the other way round and must give the same record.
  EXPECT_EQ(
      value_outcome<ContextAction>(
          R"({"kind":"personal_ai","terminal_id":"t","action":["preview","p","q"]})"),
      value_outcome<ContextAction>(
          R"({"kind":"personal_ai","terminal_id":"t","action":{"kind":"preview","question":"q","provider":"p"}})"));
}

TEST(FieldNames, OperationAndStdinTagsFromParsedValues) {
  EXPECT_EQ(value_outcome<Operation>("[]"), "missing field `kind`");
  // The tag is taken off before the rest is counted, so an array holding only the tag has length 0
  // against the 6 fields of the variant.
  EXPECT_EQ(value_outcome<Operation>(R"(["command"])"),
            "invalid length 0, expected struct variant Operation::Command with 6 elements");
  EXPECT_EQ(value_outcome<Operation>(R"(["copy"])"),
            "unknown variant `copy`, expected `command` or `provider`");
  // Unlike the personal action above, this tag is not accepted as a number, not even 0 for the
  // first variant.
  EXPECT_EQ(value_outcome<Operation>(R"([0])"),
            "invalid type: integer `0`, expected variant identifier");
  EXPECT_EQ(value_outcome<Operation>("true"),
            "invalid type: boolean `true`, expected internally tagged enum Operation");
}

}  // namespace reading_rules_field_names_test
}  // namespace
}  // namespace tessaline::records

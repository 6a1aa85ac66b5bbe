// The array forms of the batch plan, its targets and the runbook step
// source, nested in either form.
#include <gtest/gtest.h>

#include "src/governed/batch/selection.h"
#include "src/records/policy_records.h"

namespace tessaline::terminal_batch {
namespace {
namespace selection_seq_form_test {

namespace batch = policy::batch;

// Twelve positional values with the stage last, at index 11. The stage is taken as Json, not as an
// integer, so that 256 or 255.0 reaches the reader unconverted.
Json target_array(Json stage = 0) {
  return Json::array({"t", "a", "s", "b", "r", 1, "p", 1, "rd", "cd", "ed", stage});
}

// Thirteen positional values. The tests patch them by index (0 for the schema version, 1 for the
// kind, 12 for the targets), so a change of order here must be carried into those indexes.
Json plan_array(Json concurrency = 1) {
  return Json::array({1, "terminal_batch_plan", "t", "w", "b", "u", "d", concurrency, 30, 60, false,
                      Json::array(), Json::array({target_array()})});
}

TEST(SeqForm, BatchPlanWidthsAndLists) {
  struct Case {
    const char* name;
    Json plan;
    bool ok;
  };
  Json schema_big = plan_array();
  // One more than a 32-bit unsigned integer holds; the read must fail, not wrap round to 0.
  schema_big[0] = 4294967296ULL;
  Json no_targets = plan_array();
  no_targets[12] = Json::array();
  Json null_kind = plan_array();
  null_kind[1] = nullptr;
  Json stage_256 = plan_array();
  stage_256[12][0] = target_array(256);
  Json stage_255 = plan_array();
  stage_255[12][0] = target_array(255);
  Json stage_float = plan_array();
  // In range as a number but held as a float: the reader goes by the JSON type and does not
  // convert.
  stage_float[12][0] = target_array(255.0);
  // Only types and widths count in a read, so concurrency 0 and an empty target list are accepted
  // here.
  const Case cases[] = {
      {"concurrency 0", plan_array(0), true},
      {"concurrency 255", plan_array(255), true},
      {"concurrency 256", plan_array(256), false},
      {"concurrency 255.0", plan_array(255.0), false},
      {"schema 2^32", schema_big, false},
      {"empty lists", no_targets, true},
      {"null kind", null_kind, false},
      {"stage 256", stage_256, false},
      {"stage 255", stage_255, true},
      {"stage 255.0", stage_float, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(records::read_json_value<batch::Plan>(c.plan).has_value(), c.ok) << c.name;
}

TEST(SeqForm, BatchPlanLengths) {
  Json plan = plan_array();
  // Leaves 11 values in the target while the plan keeps its 13, so the message names Target and
  // not Plan.
  plan[12][0].erase(11);
  EXPECT_EQ(records::read_json_value<batch::Plan>(plan).error().message,
            "invalid length 11, expected struct Target with 12 elements");
  plan = plan_array();
  plan.erase(12);
  EXPECT_EQ(records::read_json_value<batch::Plan>(plan).error().message,
            "invalid length 12, expected struct Plan with 13 elements");
  plan = plan_array();
  plan.push_back(1);
  EXPECT_EQ(records::read_json_value<batch::Plan>(plan).error().message,
            "invalid length 14, expected fewer elements in array");
  // Object plan, array targets, and the reverse, read the same.
  const auto from_array = records::read_json_value<batch::Plan>(plan_array());
  ASSERT_TRUE(from_array);
  Json mixed = batch::to_json(*from_array);
  mixed["targets"] = Json::array({target_array()});
  EXPECT_EQ(*records::read_json_value<batch::Plan>(mixed), *from_array);
}

TEST(SeqForm, RunbookSourceRevisionMustBeAnInteger) {
  // The value at index 7 is 2^64 - 1, the largest a u64 holds, so a reader that went through a
  // signed or floating type would fail here.
  const Json good = Json::array({"r", 1, "m", "p", "pd", "s", "sd", 18446744073709551615ULL, "c"});
  EXPECT_TRUE(records::read_json_value<policy::Source>(good));
  Json bad = good;
  bad[1] = "1";
  EXPECT_EQ(records::read_json_value<policy::Source>(bad).error().message,
            "invalid type: string \"1\", expected u64");
  bad = good;
  // Still an integer, so the refusal is about the value, where the string above was refused for
  // its type.
  bad[7] = -1;
  EXPECT_EQ(records::read_json_value<policy::Source>(bad).error().message,
            "invalid value: integer `-1`, expected u64");
}

TEST(SeqForm, BatchSelectionAndReferenceArrays) {
  const Json reference = Json::array({"p", 1, "rd"});
  // The same reference three times and a batch id that is no UUID still read; such rules belong to
  // the selection check.
  const Json selection =
      Json::array({1, "b", Json::array({reference, reference, reference}), 1, 1, 1, Json::array()});
  const auto read = records::read_json_value<Selection>(selection);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->proposals.size(), 3u);
  Json longer = selection;
  longer.push_back(0);
  EXPECT_EQ(records::read_json_value<Selection>(longer).error().message,
            "invalid length 8, expected fewer elements in array");
}

}  // namespace selection_seq_form_test
}  // namespace
}  // namespace tessaline::terminal_batch

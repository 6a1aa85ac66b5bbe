// Batch selection, proposal reference, plan and target records: both forms,
// the item checks and the selection check of batch preparation.
#include "src/governed/batch/selection.h"

#include <gtest/gtest.h>

#include "tests/support/batch_plan.h"

namespace tessaline::terminal_batch {
namespace {
namespace selection_test {

namespace batch = policy::batch;

// A letter rather than a decimal digit, so that a test can turn one character to upper case and
// break nothing but the case.
const std::string kDigest(64, 'b');

std::string uuid(int n) {
  return test_support::numbered_uuid(n);
}

// The baseline that the tests break one rule at a time. Ids are numbered from 1, so they differ
// for any count. The default of four proposals leaves room to raise the small batch to 2 and still
// pass.
Selection good_selection(std::size_t proposals = 4) {
  Selection s;
  s.schema_version = 1;
  s.batch_id = uuid(0xbbbb);
  for (std::size_t i = 0; i < proposals; ++i)
    s.proposals.push_back({uuid(static_cast<int>(i + 1)), 1, kDigest});
  s.small_batch_size = 1;
  s.concurrency = 2;
  s.stage_timeout_seconds = 60;
  s.exclusions = {"db-primary"};
  return s;
}

// Drops the error, so it suits tests that only need yes or no; those that compare the sentence
// call the check directly.
bool accepted(const Selection& s) {
  return validate_batch_selection(s).has_value();
}

// Two layers refuse a concurrency: 256 does not fit the u8 and fails in the reader, while 255 and
// 3 read well and fail only in the selection check.
TEST(BatchSelectionRecords, ReaderRefusesConcurrency256AndReads255) {
  Json value = records::write_json(good_selection());
  value["concurrency"] = 256;
  EXPECT_EQ(records::read_json_value<Selection>(value).error().message,
            "invalid value: integer `256`, expected u8");
  value["concurrency"] = 255;
  const auto read = records::read_json_value<Selection>(value);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->concurrency, 255);
  ASSERT_FALSE(validate_batch_selection(*read));
  EXPECT_EQ(validate_batch_selection(*read).error().message, kBatchSelectionRefused);
  value["concurrency"] = 3;
  EXPECT_FALSE(accepted(*records::read_json_value<Selection>(value)));
  value["concurrency"] = 1;
  EXPECT_TRUE(accepted(*records::read_json_value<Selection>(value)));
}

TEST(BatchSelectionRecords, UndeclaredAndMissingMembers) {
  Json value = records::write_json(good_selection());
  Json extra = value;
  extra["note"] = "x";
  EXPECT_EQ(records::read_json_value<Selection>(extra).error().message,
            "unknown field `note`, expected one of `schema_version`, `batch_id`, `proposals`, "
            "`small_batch_size`, `concurrency`, `stage_timeout_seconds`, `exclusions`");
  Json missing = value;
  missing.erase("exclusions");
  EXPECT_EQ(records::read_json_value<Selection>(missing).error().message,
            "missing field `exclusions`");
  // Reading from text adds a position to the message: column 16 is the closing bracket of this
  // 16-character array, where the count of 6 becomes known.
  EXPECT_EQ(records::read_json_text<Selection>(R"([1,"b",[],1,1,1])").error().message,
            "invalid length 6, expected struct Selection with 7 elements at line 1 column 16");
  EXPECT_EQ(records::read_json_value<Reference>(Json::array({"p", 1})).error().message,
            "invalid length 2, expected struct Reference with 3 elements");
}

TEST(BatchSelectionRecords, SelectionCheckShapes) {
  struct Case {
    const char* name;
    std::size_t proposals;
    std::uint64_t small;
    bool ok;
  };
  // In the accepted rows the small batch is at least 1 and at most the proposal count less 2. With
  // 4 proposals, 2 passes and 3 does not; with 3, only 1 passes. The row with 65 keeps a small
  // batch of 2, which passes with 64, so the count alone decides.
  const Case cases[] = {{"three with small 1", 3, 1, true}, {"three with small 2", 3, 2, false},
                        {"four with small 3", 4, 3, false}, {"four with small 2", 4, 2, true},
                        {"two proposals", 2, 1, false},     {"sixty-four", 64, 2, true},
                        {"sixty-five", 65, 2, false},       {"small 0", 4, 0, false}};
  for (const Case& c : cases) {
    Selection s = good_selection(c.proposals);
    s.small_batch_size = c.small;
    EXPECT_EQ(accepted(s), c.ok) << c.name;
  }
  Selection s = good_selection();
  s.proposals[2].proposal_id = s.proposals[0].proposal_id;
  // The revisions now differ, so the refusal shows that the id alone makes a duplicate.
  s.proposals[2].revision = 7;
  EXPECT_FALSE(accepted(s)) << "duplicate proposal id";
  s = good_selection();
  s.exclusions = {"a", "a"};
  EXPECT_FALSE(accepted(s)) << "duplicate exclusion";
  s = good_selection();
  s.exclusions.assign(65, "");
  // Gives x0 to x64, distinct and well formed, so that only their number can be refused; dropping
  // the last one makes the same list pass.
  for (std::size_t i = 0; i < 65; ++i) s.exclusions[i].append("x").append(std::to_string(i));
  EXPECT_FALSE(accepted(s)) << "65 exclusions";
  s.exclusions.pop_back();
  EXPECT_TRUE(accepted(s)) << "64 exclusions";
  for (std::uint64_t timeout : {0ull, 121ull}) {
    s = good_selection();
    s.stage_timeout_seconds = timeout;
    EXPECT_FALSE(accepted(s)) << timeout;
  }
  s = good_selection();
  s.schema_version = 2;
  EXPECT_FALSE(accepted(s));
  s = good_selection();
  // Swaps four characters for four, so the length and hyphens stay as they were and only the upper
  // case is wrong.
  s.batch_id.replace(0, 4, "BBBB");
  EXPECT_FALSE(accepted(s));
}

TEST(BatchSelectionRecords, SelectionCanonicalText) {
  // The largest selection the item rules allow stays within the bound.
  Selection s = good_selection(64);
  s.small_batch_size = 2;
  s.exclusions.clear();
  // Each exclusion is 125 letters and a three-digit number, 128 characters in all, the longest
  // allowed. The letters repeat after 26 entries, so the numbers 100 to 163 keep the entries
  // distinct.
  for (std::size_t i = 0; i < 64; ++i)
    s.exclusions.push_back(
        std::string(125, static_cast<char>('a' + i % 26)).append(std::to_string(100 + i)));
  ASSERT_TRUE(canonical_bytes_batch_selection(s));
  EXPECT_LT(canonical_bytes_batch_selection(s)->size(), kMaxSelectionBytes);
  EXPECT_TRUE(accepted(s));
  // The canonical text is the last check: a selection that also breaks an
  // item rule gets the selection sentence, not the encoding one.
  s = good_selection();
  // This is 2^53, one past the largest integer the canonical text takes. It is also far beyond the
  // allowed timeout, so both checks would refuse it and the sentence shows which comes first.
  s.stage_timeout_seconds = 9'007'199'254'740'992;
  EXPECT_FALSE(canonical_bytes_batch_selection(s));
  EXPECT_EQ(validate_batch_selection(s).error().message, kBatchSelectionRefused);
  s.proposals.clear();
  EXPECT_EQ(validate_batch_selection(s).error().message, kBatchSelectionRefused);
  s = good_selection();
  // The byte 0xff never occurs in UTF-8, so the text cannot be encoded, and it is no valid id
  // either.
  s.proposals[0].proposal_id = "\xff";
  EXPECT_FALSE(canonical_bytes_batch_selection(s));
  EXPECT_EQ(validate_batch_selection(s).error().message, kBatchSelectionRefused);
}

// Every refusal of the selection rule is the one sentence, whichever rule
// breaks; the encoding check comes after all of them.
TEST(BatchSelectionCheck, EachRuleGivesTheSelectionSentence) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; each one
    // changes the selection it is handed.
    void (*mutate)(Selection&);
  };
  const Case cases[] = {
      {"schema 2", [](Selection& s) { s.schema_version = 2; }},
      {"batch id upper case",
       [](Selection& s) { s.batch_id = "0000BBBB-0000-4000-8000-000000000000"; }},
      {"two proposals", [](Selection& s) { s.proposals.resize(2); }},
      {"small batch leaves no remainder", [](Selection& s) { s.small_batch_size = 3; }},
      {"concurrency 0", [](Selection& s) { s.concurrency = 0; }},
      {"concurrency 3", [](Selection& s) { s.concurrency = 3; }},
      {"stage timeout 0", [](Selection& s) { s.stage_timeout_seconds = 0; }},
      {"stage timeout 121", [](Selection& s) { s.stage_timeout_seconds = 121; }},
      {"stage timeout 2^53", [](Selection& s) { s.stage_timeout_seconds = 1ull << 53; }},
      {"revision 0", [](Selection& s) { s.proposals[1].revision = 0; }},
      {"proposal id not UTF-8",
       [](Selection& s) { s.proposals[1].proposal_id = std::string(36, '\xc3'); }},
      {"same proposal, other revision",
       [](Selection& s) {
         // Revision 2 is valid in itself, so what breaks is the id shared with the first proposal.
         s.proposals[3] = {s.proposals[0].proposal_id, 2, kDigest};
       }},
      {"exclusion not an identifier", [](Selection& s) { s.exclusions = {"a b"}; }},
      {"exclusion not UTF-8", [](Selection& s) { s.exclusions = {std::string(3, '\xff')}; }},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so one row's change cannot cause the next row's refusal.
    Selection s = good_selection();
    c.mutate(s);
    const auto checked = validate_batch_selection(s);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().message, kBatchSelectionRefused) << c.name;
  }
  // Three is the smallest count that passes, with the default small batch of 1.
  EXPECT_TRUE(accepted(good_selection(3)));
}

TEST(BatchSelectionRecords, ProposalReferenceCheck) {
  const Reference base{uuid(7), 1, kDigest};
  EXPECT_TRUE(is_valid_proposal_reference(base));
  struct Case {
    const char* name;
    Reference reference;
    bool ok;
  };
  std::string upper_digest = kDigest;
  // Still a hexadecimal digit and still 64 characters, so only the case can cause the refusal.
  upper_digest[10] = 'B';
  const std::string id = uuid(7);
  std::string upper_id = id;
  upper_id.replace(0, 1, "A");
  std::string plain_id;
  for (char c : id)
    if (c != '-') plain_id += c;
  // Each row departs from the valid reference in one member. The revision rows mark both ends of
  // the range: 0 and 129 are refused, 128 is accepted, as 1 is above.
  const Case cases[] = {
      {"revision 0", {id, 0, kDigest}, false},
      {"revision 129", {id, 129, kDigest}, false},
      {"revision 128", {id, 128, kDigest}, true},
      {"upper-case digest letter", {id, 1, upper_digest}, false},
      {"short digest", {id, 1, kDigest.substr(1)}, false},
      {"upper-case id", {upper_id, 1, kDigest}, false},
      {"id without hyphens", {plain_id, 1, kDigest}, false},
      {"id in braces", {std::string("{").append(id).append("}"), 1, kDigest}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_proposal_reference(c.reference), c.ok) << c.name;
}

TEST(BatchSelectionRecords, ExclusionCheck) {
  EXPECT_TRUE(is_valid_exclusion(std::string(128, 'a')));
  EXPECT_TRUE(is_valid_exclusion("A-z.0:_"));
  EXPECT_FALSE(is_valid_exclusion(std::string(129, 'a')));
  EXPECT_FALSE(is_valid_exclusion(""));
  EXPECT_FALSE(is_valid_exclusion("a b"));
  EXPECT_FALSE(is_valid_exclusion("a/b"));
  // Well-formed UTF-8, refused because the letter is outside ASCII.
  EXPECT_FALSE(is_valid_exclusion("caf\xc3\xa9"));
}

// Holds values the selection check would not pass, such as "t" for an id, since plans are only
// read and written here. The two targets share one target id, which the reader lets through.
batch::Plan sample_plan() {
  batch::Plan p;
  p.schema_version = 1;
  p.kind = "terminal_batch_plan";
  p.tenant_id = "t";
  p.workspace_id = "w";
  p.batch_id = uuid(1);
  p.requester_id = "u";
  p.device_id = uuid(2);
  p.concurrency = 1;
  p.target_timeout_seconds = 30;
  p.stage_timeout_seconds = 60;
  p.automatic_retry = false;
  p.exclusions = {"x"};
  batch::Target t{"t1", "a1", "s1", "b1", "r1", 4, uuid(3), 2, kDigest, kDigest, kDigest, 0};
  p.targets = {t, t};
  p.targets[1].stage = 3;  // the reader checks only the u8 range
  return p;
}

TEST(BatchSelectionRecords, PlanArrayFormWritesBackInTableOrder) {
  const batch::Plan plan = sample_plan();
  const Json object = batch::to_json(plan);
  EXPECT_EQ(object.dump(), records::write_json(plan).dump());
  Json array = Json::array();
  // Turns the object into the array form by taking the values in member order. This relies on Json
  // keeping the order of insertion; with sorted keys the values would land in the wrong positions.
  for (const auto& [k, v] : object.items()) array.push_back(v);
  ASSERT_EQ(array.size(), 13u);
  const auto from_array = records::read_json_value<batch::Plan>(array);
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*from_array, plan);
  EXPECT_EQ(batch::plan_text(*from_array), object.dump());
  EXPECT_TRUE(
      batch::plan_text(plan).starts_with(R"({"schema_version":1,"kind":"terminal_batch_plan",)"));
  // Members in another order read to the same plan.
  Json reversed = Json::object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  // Walks the keys from last to first, so targets comes before schema_version in the text that is
  // read back.
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) reversed[*k] = object[*k];
  EXPECT_EQ(*records::read_json_text<batch::Plan>(reversed.dump()), plan);
  Json bad = object;
  // Eleven values, the stage left out, beside a first target that is still an object: each target
  // is read in its own form.
  bad["targets"][1] = Json::array({"t1", "a1", "s1", "b1", "r1", 4, "p", 2, "d", "d", "d"});
  EXPECT_EQ(records::read_json_value<batch::Plan>(bad).error().message,
            "invalid length 11, expected struct Target with 12 elements");
  bad = object;
  bad["targets"][0]["stage"] = 256;
  EXPECT_EQ(records::read_json_value<batch::Plan>(bad).error().message,
            "invalid value: integer `256`, expected u8");
  bad = object;
  bad["extra"] = 1;
  // Compares only the first 44 characters, up to the start of the first member name, so the list
  // of names is not repeated here.
  EXPECT_EQ(records::read_json_value<batch::Plan>(bad).error().message.substr(0, 44),
            "unknown field `extra`, expected one of `sche");
}

}  // namespace selection_test
}  // namespace
}  // namespace tessaline::terminal_batch

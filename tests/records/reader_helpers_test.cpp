// The list, flag and character checks beside the record readers.
#include "src/records/reader_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace tessaline::records {
namespace {
namespace reader_helpers_test {

// Runs list, flag and character predicates on small hand-built inputs and compares their answers.
// The list predicates tried on an empty list accept it, and one bad item makes the whole list
// fail. Items of the wrong JSON type count as a plain false, not as an error or a value to
// convert, and text is matched byte for byte, so case and spaces matter. Most tests walk a table
// of cases and print the input on a mismatch; the local tables hold views or pointers into strings
// and sets declared above them, which have to outlive the loop.
TEST(ReadingRulesHelpers, LowercaseSha256Hex) {
  const std::string good(64, 'a');
  std::string upper = good;
  // One capital in the middle of 64 otherwise valid characters: the length and the first character
  // are still right, so the check has to look at each position.
  upper[10] = 'A';
  const std::string short_text(63, '0');
  const std::string long_text(65, '0');
  const std::vector<std::string_view> all_good = {
      good, std::string_view("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")};
  EXPECT_TRUE(all_lowercase_sha256_hex(all_good));
  EXPECT_TRUE(all_lowercase_sha256_hex({}));
  for (std::string_view bad :
       {std::string_view(upper), std::string_view(short_text), std::string_view(long_text)}) {
    // The valid text comes first, so an answer taken from the first item alone would wrongly be
    // true.
    const std::vector<std::string_view> texts = {good, bad};
    EXPECT_FALSE(all_lowercase_sha256_hex(texts)) << bad;
  }
}

TEST(ReadingRulesHelpers, FlaggedCharacters) {
  // The literal is split because a hex escape takes as many hex digits as follow it: "\xA0b" would
  // be read as one escape, since b is a hex digit.
  EXPECT_TRUE(
      contains_flagged_char("a\xC2\xA0"
                            "b"));              // U+00A0
  EXPECT_TRUE(contains_flagged_char("a\x7F"));  // DEL
  EXPECT_TRUE(contains_flagged_char("a b"));
  EXPECT_TRUE(contains_flagged_char("a\tb"));
  EXPECT_TRUE(contains_flagged_char("\xE3\x80\x80"));  // U+3000
  EXPECT_TRUE(contains_flagged_char("\xC2\x85"));      // U+0085
  // U+0080 shares its lead byte C2 with the flagged U+0085 and U+00A0, so the second byte has to
  // decide.
  EXPECT_FALSE(
      contains_flagged_char("a\xC2\x80"
                            "b"));                      // U+0080
  EXPECT_FALSE(contains_flagged_char("\xE2\x80\x8B"));  // U+200B
  EXPECT_FALSE(contains_flagged_char("https://host.example:8443/path"));
}

TEST(ReadingRulesHelpers, DependencyAndStepChecks) {
  // "b" is known but unfinished, while "z" used below is not in the map at all; both must block
  // completion.
  const std::map<std::string, bool> completed = {{"a", true}, {"b", false}};
  EXPECT_TRUE(all_dependencies_complete({}, completed));
  const std::vector<Json> only_a = {"a"};
  const std::vector<Json> with_b = {"a", "b"};
  const std::vector<Json> with_missing = {"a", "z"};
  const std::vector<Json> not_text = {1};
  EXPECT_TRUE(all_dependencies_complete(only_a, completed));
  EXPECT_FALSE(all_dependencies_complete(with_b, completed));
  EXPECT_FALSE(all_dependencies_complete(with_missing, completed));
  EXPECT_FALSE(all_dependencies_complete(not_text, completed));

  // Three shapes of step: a text id, a numeric id and no id. Together their digest lists hold 2 +
  // 0 + 1 entries.
  const std::vector<Json> steps = {Json::parse(R"({"step_id":"s1","command_digests":[1,2]})"),
                                   Json::parse(R"({"step_id":7,"command_digests":[]})"),
                                   Json::parse(R"({"command_digests":[3]})")};
  EXPECT_EQ(find_step_by_id(steps, "s1"), &steps[0]);
  // The number 7 is not turned into the text "7", so a search by text passes over the second step.
  EXPECT_EQ(find_step_by_id(steps, "7"), nullptr);
  // This lookup compares the ids as JSON values, so a numeric id finds its numeric twin.
  EXPECT_EQ(find_step_with_same_id(steps, Json::parse(R"({"step_id":7})")), &steps[1]);
  // Two records without a step_id count as having the same id, so the third step is found instead
  // of a null pointer.
  EXPECT_EQ(find_step_with_same_id(steps, Json::parse(R"({"other":1})")), &steps[2]);
  EXPECT_EQ(count_command_digests(steps), 3u);

  Json forty = Json::object();
  forty["command_digests"] = Json(std::vector<int>(40, 0));
  Json twenty_five = Json::object();
  twenty_five["command_digests"] = Json(std::vector<int>(25, 0));
  const std::vector<Json> large = {forty, twenty_five};
  // 40 + 25 = 65: neither step passes 64 alone, so the count has to be a sum over the steps.
  EXPECT_EQ(count_command_digests(large), 65u);
  const std::vector<Json> malformed = {Json::parse(R"({"command_digests":"x"})")};
  // A digest member that is not an array yields a count above 64, so a comparison with that limit
  // turns it down instead of seeing zero. The exact number is left open here.
  EXPECT_GT(count_command_digests(malformed), 64u);
}

TEST(ReadingRulesHelpers, FlagsAndCopyBuffer) {
  const std::vector<std::string_view> names = {"independent_process_witness",
                                               "dispatch_authorized"};
  EXPECT_TRUE(all_flags_false(
      Json::parse(R"({"independent_process_witness":false,"dispatch_authorized":false})"), names));
  // A flag has to be present and be the boolean false; an absent one, like the null below, does
  // not pass for false.
  EXPECT_FALSE(all_flags_false(Json::parse(R"({"independent_process_witness":false})"), names));
  EXPECT_FALSE(all_flags_false(
      Json::parse(R"({"independent_process_witness":false,"dispatch_authorized":null})"), names));
  EXPECT_FALSE(all_flags_false(
      Json::parse(R"({"independent_process_witness":false,"dispatch_authorized":true})"), names));
  const auto buffer = new_copy_buffer();
  EXPECT_EQ(buffer.size(), 1048576u);
  // Counting zeros up to the full size of 1024 * 1024 shows that no byte is left with another
  // value.
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 1048576);
}

// Splits the text of a JSON array into its elements, keeping each one as a Json value so that a
// case can mix types. Text that is not a valid array throws here, before the predicate under test
// is reached.
std::vector<Json> items(const char* array) {
  return Json::parse(array).get<std::vector<Json>>();
}

TEST(ListPredicates, StringsKnown) {
  const std::set<std::string, std::less<>> ab = {"a", "b"};
  const std::set<std::string, std::less<>> only_a = {"a"};
  struct Case {
    const char* items;
    const std::set<std::string, std::less<>>* known;
    bool expected;
  };
  const std::set<std::string, std::less<>> none;
  // The order of the items does not matter, but each must be a string equal to a whole entry of
  // the set. "ab" fails although "a" and "b" are both known, and the nested ["a"] is not
  // unwrapped.
  const Case cases[] = {
      {R"(["b","a"])", &ab, true},  {R"([])", &none, true},     {R"(["a",1])", &ab, false},
      {R"(["A"])", &only_a, false}, {R"(["a"])", &none, false}, {R"(["a "])", &only_a, false},
      {R"([null])", &ab, false},    {R"([["a"]])", &ab, false}, {R"(["ab"])", &ab, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(all_strings_known(items(c.items), *c.known), c.expected) << c.items;
}

TEST(ListPredicates, StringsListedReadOnlyTheFirstFlag) {
  struct Case {
    StepFlags steps;
    const char* items;
    bool expected;
  };
  // Only the first flag of the pair decides: {true, false} passes and {false, true} does not. A
  // name without an entry in the map fails just as one whose first flag is false.
  const Case cases[] = {
      {{{"s1", {true, false}}}, R"(["s1"])", true},
      {{{"s1", {true, true}}}, R"(["s1"])", true},
      {{{"s1", {false, true}}}, R"(["s1"])", false},
      {{}, R"(["s1"])", false},
      {{}, R"([])", true},
      {{{"s1", {true, false}}, {"s2", {false, false}}}, R"(["s1","s2"])", false},
      {{{"s1", {true, false}}}, R"(["s1","S1"])", false},
      {{{"s1", {true, false}}}, R"([1])", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(all_strings_listed(items(c.items), c.steps), c.expected) << c.items;
}

TEST(ListPredicates, StatusesMet) {
  struct Case {
    const char* items;
    bool expected;
  };
  // Other members such as kind are ignored, but status itself has to be the exact string "met"; a
  // bare string in place of the object, or a list around the word, is not accepted.
  const Case cases[] = {
      {R"([{"status":"met","kind":"dependency"}])", true},
      {R"([])", true},
      {R"([{"status":"met"},{"status":"met"}])", true},
      {R"([{"status":"Met"}])", false},
      {R"([{"status":"met "}])", false},
      {R"([{}])", false},
      {R"(["met"])", false},
      {R"([{"status":["met"]}])", false},
      {R"([{"status":"met"},{"status":"unmet"}])", false},
      {R"([{"state":"met"}])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(all_statuses_met(items(c.items)), c.expected) << c.items;
}

TEST(ListPredicates, LowerHexDigests) {
  const std::string zeros(64, '0');
  const std::string mixed = "0123456789abcdef" + std::string(48, 'e');
  struct Case {
    Json items;
    bool expected;
  };
  const Case cases[] = {
      {Json::array({zeros}), true},
      {Json::array({zeros, mixed}), true},
      {Json::array(), true},
      {Json::array({std::string(63, '0')}), false},
      {Json::array({std::string(65, '0')}), false},
      {Json::array({std::string(64, 'A')}), false},
      {Json::array({std::string(63, '0') + "g"}), false},
      {Json::array({zeros, 0}), false},
      {Json::array({nullptr}), false},
  };
  for (const Case& c : cases) {
    const auto list = c.items.get<std::vector<Json>>();
    EXPECT_EQ(all_lower_hex_digests(list), c.expected) << c.items.dump();
    // The same rule as the fixed-list check, for the lists whose items are all
    // strings.
    if (std::ranges::all_of(list, [](const Json& item) { return item.is_string(); })) {
      std::vector<std::string_view> texts;
      // get_ref throws on a value that is not a string, so the all_of test above must come first.
      // The views point into list, which stays alive and unchanged while they are used.
      for (const Json& item : list) texts.push_back(item.get_ref<const std::string&>());
      EXPECT_EQ(all_lowercase_sha256_hex(texts), c.expected) << c.items.dump();
    }
  }
}

TEST(ReadingRulesHelpers, StrictlyAscending) {
  struct Case {
    std::vector<std::string> texts;
    bool expected;
  };
  // A prefix sorts before the longer text ("a" before "ab"), and an equal neighbour fails because
  // the order is strict. 'B' is 0x42 and 'a' is 0x61, so the capital comes first; 0x80 is 128 and
  // comes after 'a', where a signed comparison would make it negative and put it before.
  const Case cases[] = {
      {{}, true},
      {{"a"}, true},
      {{"a", "ab", "b"}, true},
      {{"a", "a"}, false},
      {{"b", "a"}, false},
      {{"B", "a"}, true},     // byte order
      {{"a", "\x80"}, true},  // bytes are unsigned
      {{"a", "c", "b"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_strictly_ascending(c.texts), c.expected);
}

// The list checks the provider request policy applies to a binding's
// identifiers and to a provider rule's classification labels.
TEST(PolicyOutcomeListChecks, CanonicalUuidsAndLabels) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct UuidCase {
    std::vector<std::string_view> texts;
    bool expected;
  };
  // Accepts only the lowercase form with hyphens; braces, a urn prefix, capitals or the bare 32
  // digits name the same value but are refused. One empty text spoils a list that starts well.
  const UuidCase uuid_cases[] = {
      {{}, true},
      {{canonical}, true},
      {{canonical, "7c9e6679-7425-40de-944b-e07fc1f90ae7"}, true},
      {{"0F8FAD5B-D9CB-469F-A165-70867728950E"}, false},
      {{"{0f8fad5b-d9cb-469f-a165-70867728950e}"}, false},
      {{"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}, false},
      {{"0f8fad5bd9cb469fa16570867728950e"}, false},
      {{canonical, ""}, false},
  };
  for (const UuidCase& c : uuid_cases) EXPECT_EQ(all_canonical_uuids(c.texts), c.expected);

  struct LabelCase {
    std::vector<std::string> labels;
    bool restricted;
    bool known;
  };
  // The two answers are independent: {"restricted", "Public"} holds the restricted label and also
  // an unknown one, so the first is true and the second false. A near match such as "Restricted"
  // is neither restricted nor known.
  const LabelCase label_cases[] = {
      {{}, false, true},
      {{"public", "internal", "restricted", "confidential"}, true, true},
      {{"public"}, false, true},
      {{"restricted"}, true, true},
      {{"Restricted"}, false, false},
      {{"public", "secret"}, false, false},
      {{"restricted", "Public"}, true, false},
      {{" restricted"}, false, false},
      {{""}, false, false},
  };
  for (const LabelCase& c : label_cases) {
    EXPECT_EQ(has_restricted_label(c.labels), c.restricted) << ::testing::PrintToString(c.labels);
    EXPECT_EQ(all_known_labels(c.labels), c.known) << ::testing::PrintToString(c.labels);
  }
}

}  // namespace reader_helpers_test
}  // namespace
}  // namespace tessaline::records

// The list, flag and character checks beside the record readers.
#include "src/records/reader_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaline::records {
namespace {

TEST(ReadingRulesHelpers, LowercaseSha256Hex) {
  const std::string good(64, 'a');
  std::string upper = good;
  upper[10] = 'A';
  const std::string short_text(63, '0');
  const std::string long_text(65, '0');
  const std::vector<std::string_view> all_good = {
      good, std::string_view("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")};
  EXPECT_TRUE(all_lowercase_sha256_hex(all_good));
  EXPECT_TRUE(all_lowercase_sha256_hex({}));
  for (std::string_view bad :
       {std::string_view(upper), std::string_view(short_text), std::string_view(long_text)}) {
    const std::vector<std::string_view> texts = {good, bad};
    EXPECT_FALSE(all_lowercase_sha256_hex(texts)) << bad;
  }
}

TEST(ReadingRulesHelpers, FlaggedCharacters) {
  EXPECT_TRUE(
      contains_flagged_char("a\xC2\xA0"
                            "b"));              // U+00A0
  EXPECT_TRUE(contains_flagged_char("a\x7F"));  // DEL
  EXPECT_TRUE(contains_flagged_char("a b"));
  EXPECT_TRUE(contains_flagged_char("a\tb"));
  EXPECT_TRUE(contains_flagged_char("\xE3\x80\x80"));  // U+3000
  EXPECT_TRUE(contains_flagged_char("\xC2\x85"));      // U+0085
  EXPECT_FALSE(
      contains_flagged_char("a\xC2\x80"
                            "b"));                      // U+0080
  EXPECT_FALSE(contains_flagged_char("\xE2\x80\x8B"));  // U+200B
  EXPECT_FALSE(contains_flagged_char("https://host.example:8443/path"));
}

TEST(ReadingRulesHelpers, DependencyAndStepChecks) {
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

  const std::vector<Json> steps = {Json::parse(R"({"step_id":"s1","command_digests":[1,2]})"),
                                   Json::parse(R"({"step_id":7,"command_digests":[]})"),
                                   Json::parse(R"({"command_digests":[3]})")};
  EXPECT_EQ(find_step_by_id(steps, "s1"), &steps[0]);
  EXPECT_EQ(find_step_by_id(steps, "7"), nullptr);
  EXPECT_EQ(find_step_with_same_id(steps, Json::parse(R"({"step_id":7})")), &steps[1]);
  EXPECT_EQ(find_step_with_same_id(steps, Json::parse(R"({"other":1})")), &steps[2]);
  EXPECT_EQ(count_command_digests(steps), 3u);

  Json forty = Json::object();
  forty["command_digests"] = Json(std::vector<int>(40, 0));
  Json twenty_five = Json::object();
  twenty_five["command_digests"] = Json(std::vector<int>(25, 0));
  const std::vector<Json> large = {forty, twenty_five};
  EXPECT_EQ(count_command_digests(large), 65u);
  const std::vector<Json> malformed = {Json::parse(R"({"command_digests":"x"})")};
  EXPECT_GT(count_command_digests(malformed), 64u);
}

TEST(ReadingRulesHelpers, FlagsAndCopyBuffer) {
  const std::vector<std::string_view> names = {"independent_process_witness",
                                               "dispatch_authorized"};
  EXPECT_TRUE(all_flags_false(
      Json::parse(R"({"independent_process_witness":false,"dispatch_authorized":false})"), names));
  EXPECT_FALSE(all_flags_false(Json::parse(R"({"independent_process_witness":false})"), names));
  EXPECT_FALSE(all_flags_false(
      Json::parse(R"({"independent_process_witness":false,"dispatch_authorized":null})"), names));
  EXPECT_FALSE(all_flags_false(
      Json::parse(R"({"independent_process_witness":false,"dispatch_authorized":true})"), names));
  const auto buffer = new_copy_buffer();
  EXPECT_EQ(buffer.size(), 1048576u);
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 1048576);
}

}  // namespace
}  // namespace tessaline::records

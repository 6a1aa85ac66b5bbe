// The value rules of runbook manifests and hosted records, and the list
// predicates beside the record readers that the runbook checks use.
#include "src/governed/runbook/value_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/governed/runbook/projections.h"
#include "src/records/reader_helpers.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_runbook {
namespace {
namespace value_rules_test {

using test_support::message;

// Passes single values and small lists to the value readers and list predicates, mostly in pairs
// on either side of a limit. Readers that return a Result are compared through message(), which
// gives "ok" or the refusal sentence, while predicates answer true or false. No state is shared
// between the tests, so each line can be read and changed alone.
const std::string kRefusal(kRunbookSourceRefusal);

TEST(RunbookManifest, SafeIntegers) {
  EXPECT_EQ(*read_safe_integer(Json(0)), 0u);
  EXPECT_EQ(*read_safe_integer(Json(9007199254740991ull)), 9007199254740991ull);
  // 9007199254740992 is 2^53, one above the largest accepted value. 1.0 is refused although it is
  // a whole number, because the JSON value is a floating-point one; the reader goes by type, not
  // by value.
  for (const Json& refused : {Json(9007199254740992ull), Json(-1), Json(1.5), Json(1.0), Json("1")})
    EXPECT_EQ(message(read_safe_integer(refused)), kRefusal) << refused.dump();
}

TEST(RunbookManifest, TextRules) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  // The limit counts UTF-16 units, not bytes or characters: this one character takes four bytes in
  // UTF-8 and two units, so it fits a limit of 2 and not of 1.
  EXPECT_TRUE(string_within_utf16_units(Json(emoji), 2));
  EXPECT_FALSE(string_within_utf16_units(Json(emoji), 1));
  // A value that is no string is answered with false and does not throw.
  EXPECT_FALSE(string_within_utf16_units(Json(5), 10));

  EXPECT_TRUE(string_within_chars(Json(std::string(512, 'a'))));
  EXPECT_FALSE(string_within_chars(Json(std::string(513, 'a'))));
  // 511 letters and the emoji are 512 characters but 511 + 2 = 513 units, one over the default
  // limit of 512.
  EXPECT_FALSE(string_within_chars(Json(std::string(511, 'a') + emoji)));
  EXPECT_FALSE(string_within_chars(Json("")));
  // Tab and 0x7F are control characters and are refused; the empty string just above is refused as
  // well.
  EXPECT_FALSE(string_within_chars(Json("a\tb")));
  EXPECT_FALSE(string_within_chars(Json("a\x7F")));
  EXPECT_TRUE(string_within_chars(Json("a\xC2\x85")));  // U+0085 is allowed

  EXPECT_TRUE(is_runbook_identifier(Json(std::string(128, 'a'))));
  EXPECT_FALSE(is_runbook_identifier(Json(std::string(129, 'a'))));
  // A slash is outside the identifier alphabet; the next line shows the punctuation inside it:
  // hyphen, dot, colon and underscore.
  EXPECT_FALSE(is_runbook_identifier(Json("plan/1")));
  EXPECT_TRUE(is_runbook_identifier(Json("A-z.0:_")));

  EXPECT_TRUE(is_sha256_hex(Json(std::string(64, 'f'))));
  EXPECT_FALSE(is_sha256_hex(Json(std::string(64, 'F'))));
  EXPECT_FALSE(is_sha256_hex(Json(std::string(63, 'f'))));
}

TEST(RunbookManifest, CanonicalUuids) {
  const std::string canonical = "3f0c2a8e-5b1d-4c7e-9a2f-1e6d8b4c0a91";
  EXPECT_TRUE(is_canonical_uuid_value(Json(canonical)));
  // Four other spellings of the same UUID: in braces, in upper case, without hyphens and with a
  // URN prefix. A parser that normalised its input would accept them, so the check has to compare
  // the text itself.
  for (const char* refused :
       {"{3f0c2a8e-5b1d-4c7e-9a2f-1e6d8b4c0a91}", "3F0C2A8E-5B1D-4C7E-9A2F-1E6D8B4C0A91",
        "3f0c2a8e5b1d4c7e9a2f1e6d8b4c0a91", "urn:uuid:3f0c2a8e-5b1d-4c7e-9a2f-1e6d8b4c0a91"})
    EXPECT_FALSE(is_canonical_uuid_value(Json(refused))) << refused;
  // The views point into canonical, which has to outlive the list. The nil UUID passes, since the
  // rule concerns spelling and not the version digits.
  const std::vector<std::string_view> all = {canonical, "00000000-0000-0000-0000-000000000000"};
  EXPECT_TRUE(records::all_canonical_uuids(all));
  const std::vector<std::string_view> one_upper = {canonical,
                                                   "3F0C2A8E-5B1D-4C7E-9A2F-1E6D8B4C0A91"};
  EXPECT_FALSE(records::all_canonical_uuids(one_upper));
  EXPECT_TRUE(records::all_canonical_uuids({}));
}

TEST(RunbookManifest, ShapeAndListRules) {
  EXPECT_TRUE(all_distinct(std::vector<Json>{}));
  EXPECT_TRUE(all_distinct(std::vector<Json>{"a", "b"}));
  EXPECT_FALSE(all_distinct(std::vector<Json>{"a", "a"}));
  // The two values differ, yet the answer is false: the list has to consist of strings.
  EXPECT_FALSE(all_distinct(std::vector<Json>{"a", 1}));

  const Json object = {{"a", 1}, {"b", 2}};
  EXPECT_EQ(message(all_keys_present(object, {"a", "b"})), "ok");
  // The key set must match exactly. Here "b" is left over; on the next line the count is right but
  // "c" is absent. An array is refused even when no key is asked for.
  EXPECT_EQ(message(all_keys_present(object, {"a"})), kRefusal);
  EXPECT_EQ(message(all_keys_present(object, {"a", "c"})), kRefusal);
  EXPECT_EQ(message(all_keys_present(Json::array(), {})), kRefusal);

  // The bounds on the length are inclusive: two entries with a maximum of 2 pass. An object is
  // refused even with a minimum of 0.
  EXPECT_EQ(message(manifest_conditions_error(Json::array({1, 2}), 1, 2)), "ok");
  EXPECT_EQ(message(manifest_conditions_error(Json::array(), 1, 512)), kRefusal);
  EXPECT_EQ(message(manifest_conditions_error(Json::object(), 0, 512)), kRefusal);
  EXPECT_EQ(message(runbook_conditions_error(false)), kRefusal);
}

TEST(RunbookManifest, ListPredicatesOfTheRunbookChecks) {
  // A dependency whose flags are true and false does not block; one with false and true does. An
  // id missing from the table blocks too, so an unknown step cannot count as finished.
  const records::StepFlags steps = {{"a", {true, false}}, {"b", {false, true}}};
  EXPECT_FALSE(records::any_dependency_blocked(std::vector<Json>{"a"}, steps));
  EXPECT_TRUE(records::any_dependency_blocked(std::vector<Json>{"a", "b"}, steps));
  EXPECT_TRUE(records::any_dependency_blocked(std::vector<Json>{"missing"}, steps));
  EXPECT_FALSE(records::any_dependency_blocked(std::vector<Json>{}, steps));

  const std::vector<records::TextPair> listed = {{"v1", "d1"}, {"v2", "d2"}};
  EXPECT_TRUE(records::all_pairs_listed(std::vector<records::TextPair>{{"v2", "d2"}}, listed));
  // Both texts occur in the list, but in different pairs. A pair has to match as a whole.
  EXPECT_FALSE(records::all_pairs_listed(std::vector<records::TextPair>{{"v1", "d2"}}, listed));
  EXPECT_TRUE(records::all_pairs_listed({}, listed));

  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::vector<std::string_view> names = {"note", "absent"};
  // A name absent from the object and a member that is null both pass, so these texts are
  // optional. The same 512-unit limit holds, and a number is refused.
  EXPECT_TRUE(records::optional_texts_within_512(names, {{"note", std::string(512, 'n')}}));
  EXPECT_TRUE(records::optional_texts_within_512(names, {{"note", nullptr}}));
  EXPECT_FALSE(
      records::optional_texts_within_512(names, {{"note", std::string(511, 'n') + emoji}}));
  EXPECT_FALSE(records::optional_texts_within_512(names, {{"note", 5}}));

  using Text = std::optional<std::string_view>;
  EXPECT_FALSE(records::any_text_not_blank({}));
  // Spaces, tabs, line ends and absent texts all count as blank; one text with a visible character
  // is enough to turn the answer.
  EXPECT_FALSE(records::any_text_not_blank(std::vector<Text>{" \t", std::nullopt, "\r\n"}));
  EXPECT_TRUE(records::any_text_not_blank(std::vector<Text>{" ", " x "}));
}

TEST(RunbookManifest, BoundedDigests) {
  // The same members in another order give the same digest, so the canonical form does not depend
  // on how the object was built.
  EXPECT_EQ(*bounded_canonical_sha256(Json{{"b", 1}, {"a", 2}}, 100),
            *bounded_canonical_sha256(Json{{"a", 2}, {"b", 1}}, 100));
  // Twenty letters and their two quotation marks are 22 bytes in canonical form. A limit of 21
  // therefore fails and 22 passes: the quotes count and the limit is inclusive.
  EXPECT_EQ(message(bounded_canonical_sha256(Json(std::string(20, 'x')), 21)),
            "Canonical value exceeds limit.");
  EXPECT_EQ(message(bounded_canonical_sha256(Json(std::string(20, 'x')), 22)), "ok");
  EXPECT_EQ(message(canonical_sha256_128k(Json(1.5))), "Canonical numbers must be safe integers.");
}

}  // namespace value_rules_test
}  // namespace
}  // namespace tessaline::terminal_runbook

// UUID text: the four accepted forms, the canonical check and random
// version 4 UUIDs from a fixed random source.
#include "common/uuid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace tessaline::uuid {
namespace {
namespace uuid_test {

// Holds the checks, the parser, the formatter and the generator of UUID text against one another,
// so that a change to one which the others do not follow fails here. Tables of spellings fix what
// is_uuid and is_canonical_uuid accept, and a sweep over byte values compares is_uuid with parse.
// random_v4 is driven through the RandomSource interface, first with a source whose bytes are
// known, so the whole text can be compared, then with system_random(), where just the layout and a
// difference between two results can be. The tests share no state.
TEST(Uuid, AcceptedFormsAndTheCanonicalOne) {
  struct Case {
    std::string_view text;
    bool uuid;
    bool canonical;
  };
  // Many refused rows are near misses. "{0000000-0000-0000-0000-00000000000}" has 36 characters
  // and its hyphens at 8, 13, 18 and 23, just like the plain form, so only a check of the digits
  // themselves refuses the braces. The row starting with "+" would pass a number parser that takes
  // a sign.
  const Case cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true, true},
      {"00000000-0000-0000-0000-000000000000", true, true},
      {"0f8fad5b-D9CB-469f-a165-70867728950e", true, false},
      {"00000000-0000-0000-0000-00000000000A", true, false},
      {"0F8FAD5BD9CB469FA16570867728950E", true, false},
      {"0f8fad5bd9cb469fa16570867728950e", true, false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true, false},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true, false},
      {"URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", false, false},
      {"urn:uuid:0f8fad5bd9cb469fa16570867728950e", false, false},
      {"{0f8fad5bd9cb469fa16570867728950e}", false, false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false, false},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false, false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false, false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false, false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e", false, false},
      {"{0000000-0000-0000-0000-00000000000}", false, false},
      {"0f8fad5b_d9cb_469f_a165_70867728950e", false, false},
      {"+f8fad5b-d9cb-469f-a165-70867728950e", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_uuid(c.text), c.uuid) << c.text;
    EXPECT_EQ(is_canonical_uuid(c.text), c.canonical) << c.text;
    // Canonical means: parses and writes back unchanged.
    const auto parsed = parse(c.text);
    // A failed parse ends the && before the dereference and counts as not canonical.
    EXPECT_EQ(parsed && format(*parsed) == c.text, c.canonical) << c.text;
  }
}

// The hyphenated form is checked without building its bytes: every byte
// value in every position gets the verdict of the parser.
TEST(Uuid, TheHyphenatedCheckAgreesWithTheParserForEveryByte) {
  const std::string base = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const std::string_view form :
       {std::string_view(base), std::string_view("{0f8fad5b-d9cb-469f-a165-70867728950e}")}) {
    for (std::size_t at = 0; at < form.size(); ++at) {
      // An int, since an 8-bit counter would wrap before reaching 256 and the loop would not end.
      for (int value = 0; value < 256; ++value) {
        // A new copy each time, so exactly one byte differs from a valid form.
        std::string edited(form);
        edited[at] = static_cast<char>(value);
        ASSERT_EQ(is_uuid(edited), parse(edited).has_value()) << at << " " << value;
      }
    }
  }
}

// Only the one lower-case hyphenated spelling is canonical: every other form
// that reads as the same value, and any text around it, fails.
TEST(CanonicalTextChecks, CanonicalUuidText) {
  // The row "fffffff-fffff-..." keeps the full 36 characters with its first hyphen one place
  // early, so a check of length alone would pass it.
  const std::pair<std::string_view, bool> cases[] = {
      {"00000000-0000-0000-0000-000000000000", true},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", false},
      {"ffffffff-ffff-ffff-ffff-fffffffffffF", false},
      {"ffffffffffffffffffffffffffffffff", false},
      {"{ffffffff-ffff-ffff-ffff-ffffffffffff}", false},
      {"urn:uuid:ffffffff-ffff-ffff-ffff-ffffffffffff", false},
      {" ffffffff-ffff-ffff-ffff-ffffffffffff", false},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff ", false},
      {"ffffffff-ffff-ffff-ffff-fffffffffff", false},
      {"ffffffff-ffff-ffff-ffff-fffffffffffff", false},
      {"fffffff-fffff-ffff-ffff-ffffffffffff", false},
      {"ffffffff-ffff-ffff-ffff-fffffffffffg", false},
      {"", false},
  };
  for (const auto& [text, canonical] : cases) EXPECT_EQ(is_canonical_uuid(text), canonical) << text;
}

// Hands out the bytes it was given, then fails.
class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  Result<void> fill(std::span<std::uint8_t> out) override {
    // Tested before anything is copied: a refused request leaves `out` untouched and, if it was
    // merely too large, the source unspent.
    if (used_ || out.size() > bytes_.size()) return fail("random source exhausted");
    std::copy_n(bytes_.begin(), out.size(), out.begin());
    // One successful fill spends the source, even when it took fewer bytes than were held.
    used_ = true;
    return {};
  }

 private:
  std::vector<std::uint8_t> bytes_;
  bool used_ = false;
};

TEST(Uuid, RandomVersion4SetsOnlyTheVersionAndVariantBits) {
  struct Case {
    std::uint8_t fill;
    std::string_view expected;
  };
  // Byte 6 keeps its low four bits under version 4 and byte 8 its low six under the variant bits
  // 10: 0x5A becomes 0x4A and 0x9A, 0xFF becomes 0x4F and 0xBF.
  const Case cases[] = {
      {0x00, "00000000-0000-4000-8000-000000000000"},
      {0xFF, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {0x5A, "5a5a5a5a-5a5a-4a5a-9a5a-5a5a5a5a5a5a"},
  };
  for (const auto& c : cases) {
    // Parentheses matter: braces would make a vector of two bytes, 16 and the fill value. The
    // first random_v4 spends this source, which is what makes the second one fail.
    FixedRandom random(std::vector<std::uint8_t>(16, c.fill));
    const auto made = random_v4(random);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(*made, c.expected);
    EXPECT_TRUE(is_canonical_uuid(*made));
    // The source's failure is the answer.
    EXPECT_EQ(random_v4(random).error().message, "random source exhausted");
  }
}

TEST(Uuid, SystemRandomVersion4IsFresh) {
  const auto first = random_v4(system_random());
  const auto second = random_v4(system_random());
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(is_canonical_uuid(*first)) << *first;
  EXPECT_EQ((*first)[14], '4');
  // Index 19 is the first digit after the third hyphen; its top two bits are 10, which leaves 8,
  // 9, a or b.
  EXPECT_NE(std::string_view("89ab").find((*first)[19]), std::string_view::npos) << *first;
  EXPECT_NE(*first, *second);
}

}  // namespace uuid_test
}  // namespace
}  // namespace tessaline::uuid

/*
 * Pins down the canonical byte form of JSON values and the digests taken over it. A value is first
 * turned into text with sorted keys and no added spaces, and its digest is the lowercase SHA-256
 * hex of that text. Values outside the accepted forms fail in both steps. The bytes are also
 * compared with the bounded writer, which is stricter about keys, and the hex helper is checked to
 * append to its caller's string.
 */
#include "src/records/canonical_bytes.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "src/records/canonical_json.h"

namespace tessaline::records {
namespace {
namespace canonical_bytes_test {

TEST(CanonicalBytes, MemberOrderDoesNotMatter) {
  Json a = Json::parse(R"({"b":{"y":1,"x":[{"q":1,"p":2}]},"a":null})");
  Json b = Json::parse(R"({"a":null,"b":{"x":[{"p":2,"q":1}],"y":1}})");
  EXPECT_EQ(canonical_bytes_value(a), canonical_bytes_value(b));
  EXPECT_EQ(*canonical_bytes_value(a), R"({"a":null,"b":{"x":[{"p":2,"q":1}],"y":1}})");
  EXPECT_EQ(canonical_digest_value(a), canonical_digest_value(b));
}

TEST(CanonicalBytes, DiffersFromTheWriterOnlyWhereDocumented) {
  // The empty key and keys longer than 128 bytes have bytes here, not in the writer.
  Json empty_key = Json::object({{"z", 1}, {"", 2}});
  EXPECT_EQ(*canonical_bytes_value(empty_key), R"({"":2,"z":1})");
  EXPECT_FALSE(terminal_identity::canonical_json_bounded(empty_key, 1024));
  Json long_key = Json::object({{std::string(200, 'k'), 1}});
  EXPECT_TRUE(canonical_bytes_value(long_key));
  EXPECT_FALSE(terminal_identity::canonical_json_bounded(long_key, 1024));
  // Wherever both accept a value the bytes are the writer's text.
  Json both = Json::parse(R"({"b":[1,-2,"\u0001é"],"A":{"_":true}})");
  EXPECT_EQ(*canonical_bytes_value(both), *terminal_identity::canonical_json_bounded(both, 1024));
}

TEST(CanonicalBytes, ValuesWithoutBytes) {
  // Thirty-three arrays put the inner 1 at depth 33, one level past what the writer accepts.
  Json deep = 1;
  for (int i = 0; i < 33; ++i) deep = Json::array({deep});
  // 9007199254740992 is 2^53, one past the largest safe integer; 1.0 is a float despite its whole
  // value.
  for (const Json& value : {Json::parse(R"({"a":[1.0]})"), Json(9007199254740992ULL),
                            Json(-9007199254740992LL), deep, Json::object({{"a b", 1}})}) {
    EXPECT_FALSE(canonical_bytes_value(value)) << value.dump();
    EXPECT_FALSE(canonical_digest_value(value)) << value.dump();
  }
}

TEST(CanonicalBytes, DigestsAndTexts) {
  EXPECT_EQ(*canonical_digest_value(Json::object()), crypto::sha256_hex("{}"));
  EXPECT_EQ(*canonical_digest_value(Json::object()),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_EQ(*canonical_bytes_value("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(*canonical_bytes_value(""), "\"\"");
  // The digest covers the quoted and escaped text, so the single backslash of the input is hashed
  // as two.
  EXPECT_EQ(*canonical_digest_text("C:\\work"), crypto::sha256_hex("\"C:\\\\work\""));
  EXPECT_TRUE(canonical_digest_string_map({{"LC_ALL", "C"}}));
  // A key with parentheses fails the whole map rather than being dropped.
  EXPECT_FALSE(canonical_digest_string_map({{"ProgramFiles(x86)", "C:\\"}}));
  const std::string digest = *canonical_digest_value(Json::parse(R"([1,"x",{"k":null}])"));
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(CanonicalBytes, HexEncodeLowerAppends) {
  std::string text = "x";
  const std::uint8_t bytes[] = {0, 10, 255};
  // Each byte takes two digits, so 10 becomes 0a and not a.
  hex_encode_lower(bytes, text);
  EXPECT_EQ(text, "x000aff");
  const std::uint8_t pair[] = {1, 171};
  hex_encode_lower(pair, text);
  EXPECT_EQ(text, "x000aff01ab");
  hex_encode_lower({}, text);
  EXPECT_EQ(text, "x000aff01ab");
}

}  // namespace canonical_bytes_test
}  // namespace
}  // namespace tessaline::records

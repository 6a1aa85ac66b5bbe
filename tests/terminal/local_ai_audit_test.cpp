/*
 * Checks the JSON form of an audit record by feeding text to the reader and, for one record,
 * writing the result back. Both tests start from one builder of a valid record, which takes raw
 * JSON for three fields so that a case can put in a wrong number or type. Accepted shapes come
 * first, then texts that differ from a valid record by one fault each.
 */
#include "src/terminal/local_ai_audit.h"

#include <gtest/gtest.h>

namespace tessaline::terminal::local_ai_audit {
namespace {

const std::string kHex(64, 'a');

std::string record_text(std::string_view schema = "1", std::string_view generation = "7",
                        std::string_view outcome = R"("begun")") {
  // Key order and the lack of spaces matter here: the round trip compares the writer's output with
  // this text byte for byte.
  return R"({"schema_version":)" + std::string(schema) + R"(,"review_id":")" + kHex +
         R"(","generation":)" + std::string(generation) + R"(,"scope_digest":")" + kHex +
         R"(","payload_digest":")" + kHex + R"(","wire_digest":")" + kHex + R"(","outcome":)" +
         std::string(outcome) + R"(,"created_at":10,"updated_at":11})";
}

TEST(LocalAiAudit, ReadsObjectArrayAndEitherOrder) {
  auto record = read_local_ai_audit_record(record_text());
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->outcome, Outcome::begun);
  EXPECT_EQ(record->generation, 7u);
  EXPECT_EQ(write_local_ai_audit_record(*record), record_text());
  EXPECT_TRUE(outcome_is_open(Outcome::reviewed));
  EXPECT_FALSE(outcome_is_open(Outcome::abandoned));

  // An outcome may also be an object with its name as key and null as value. Short ids and digests
  // are read too, so reading does not demand 64 characters.
  const std::string reordered = R"({"updated_at":11,"outcome":{"abandoned":null},"created_at":10,)"
                                R"("wire_digest":"x","payload_digest":"y","scope_digest":"z",)"
                                R"("generation":0,"review_id":"r","schema_version":255})";
  auto other = read_local_ai_audit_record(reordered);
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(other->outcome, Outcome::abandoned);
  EXPECT_EQ(other->schema_version, 255);

  // The array form goes by position and needs all nine values; the same array without its last is
  // refused.
  auto array = read_local_ai_audit_record(R"([1,"r",2,"s","p","w","failed",3,4])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->outcome, Outcome::failed);
  EXPECT_FALSE(read_local_ai_audit_record(R"([1,"r",2,"s","p","w","failed",3])"));
  EXPECT_TRUE(read_local_ai_audit_record(record_text() + "\n"));
}

TEST(LocalAiAudit, Refusals) {
  std::string extra = record_text();
  // Inserting at size() - 1 lands just before the closing brace, so the text stays well-formed
  // JSON.
  extra.insert(extra.size() - 1, R"(,"extra":1)");
  std::string duplicate = record_text();
  duplicate.insert(duplicate.size() - 1, R"(,"created_at":10)");
  std::string missing = record_text();
  // 16 is the length of the erased text, comma included.
  missing.erase(missing.find(R"(,"updated_at":11)"), 16);
  // 256 is one past the 255 read above; outcome names are case-sensitive.
  for (const std::string& text :
       {extra, duplicate, missing, record_text("256"), record_text("-1"), record_text("1", "1.5"),
        record_text("1", "-3"), record_text("1", "7", R"("Begun")"),
        record_text("1", "7", R"("done")"), record_text("1", "7", "3")})
    EXPECT_FALSE(read_local_ai_audit_record(text)) << text;
  // A newline after the record is accepted, a second record is not.
  auto trailing = read_local_ai_audit_record(record_text() + record_text());
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().message.find("trailing characters"), std::string::npos)
      << trailing.error().message;
}

}  // namespace
}  // namespace tessaline::terminal::local_ai_audit

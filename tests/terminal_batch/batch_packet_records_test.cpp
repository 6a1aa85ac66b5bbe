// Batch grant binding and packet records: the written forms and the
// consumption packet reader.
#include <gtest/gtest.h>

#include "src/terminal_batch/grant_records.h"

namespace tessaline::terminal_batch {
namespace {

// Approvals are left at their default, an empty list, which matches zero required approvers.
policy::BatchContext context() {
  policy::BatchContext c;
  c.batch_id = "b";
  c.review_digest = "rd";
  c.plan_digest = "pd";
  c.target_id = "t";
  c.authority_digest = "ad";
  c.required_approvers = 0;
  c.expires_at = 100;
  return c;
}

TEST(BatchPacketRecords, GrantBindingBatchNullOrEightMembers) {
  GrantBinding binding;
  binding.tenant_id = "t";
  binding.revision = 2;
  Json value = policy::to_json(binding);
  // An absent batch keeps its place as an explicit null, so it is counted among the sixteen
  // members. It is also the first one written.
  ASSERT_EQ(value.size(), 16u);
  EXPECT_TRUE(value.at("batch").is_null());
  EXPECT_EQ(value.begin().key(), "batch");
  binding.batch = context();
  value = policy::to_json(binding);
  ASSERT_EQ(value.at("batch").size(), 8u);
  // No approvals with none required is written as it stands.
  EXPECT_EQ(value.at("batch").dump(),
            R"({"batch_id":"b","review_digest":"rd","plan_digest":"pd","target_id":"t",)"
            R"("authority_digest":"ad","required_approvers":0,"approvals":[],"expires_at":100})");
  // The main library's table writes the same batch context.
  EXPECT_EQ(records::write_json(*binding.batch).dump(), value.at("batch").dump());
  // An approval is written as an object with named members, although it is filled in here by
  // position.
  binding.batch->approvals = {{"v", "d"}};
  EXPECT_EQ(policy::to_json(binding).at("batch").at("approvals").dump(),
            R"([{"vote_id":"v","digest":"d"}])");
}

// Without a batch the member is again written as null, and counts as one of the eleven.
TEST(BatchPacketRecords, ConsumptionBindingAndReference) {
  ConsumptionBinding binding;
  binding.dispatch_deadline = 7;
  const Json value = policy::to_json(binding);
  ASSERT_EQ(value.size(), 11u);
  EXPECT_TRUE(value.at("batch").is_null());
  EXPECT_EQ(value.at("dispatch_deadline"), 7);
  EXPECT_EQ(to_json(BatchReference{"b", "rd", "pd", "t"}).dump(),
            R"({"batch_id":"b","review_digest":"rd","plan_digest":"pd","target_id":"t"})");
  // Payloads are text that happens to hold JSON. They must be written as escaped strings and not
  // as nested objects, so the quotes inside the second payload come out with backslashes.
  const GrantPacket packet{{"k", "{}", "s"}, {"k2", "{\"a\":1}", "s2"}, "d"};
  EXPECT_EQ(policy::to_json(packet).dump(),
            R"({"envelope":{"key_id":"k","payload":"{}","signature":"s"},)"
            R"("trust":{"key_id":"k2","payload":"{\"a\":1}","signature":"s2"},"digest":"d"})");
}

// Envelope is given as an object and trust as an array, so both input forms are read in one
// packet. Writing the result back gives named members for trust, whichever form it came in.
TEST(BatchPacketRecords, ConsumptionPacketReader) {
  const Json good = Json::parse(R"({"envelope":{"key_id":"k","payload":"p","signature":"s"},
      "trust":["k2","p2","s2"],"digest":"d","replayed":false})");
  const auto read = read_consumption_packet(good);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->trust.payload, "p2");
  EXPECT_FALSE(read->replayed);
  EXPECT_EQ(policy::to_json(*read).at("trust").dump(),
            R"({"key_id":"k2","payload":"p2","signature":"s2"})");

  // Each refused value starts as a copy of the good packet with one change, so the error can only
  // come from that change.
  Json note = good;
  note["note"] = "x";
  EXPECT_EQ(read_consumption_packet(note).error().message,
            "unknown field `note`, expected one of `envelope`, `trust`, `digest`, `replayed`");
  Json missing = good;
  missing.erase("replayed");
  EXPECT_EQ(read_consumption_packet(missing).error().message, "missing field `replayed`");
  // The text "false" is not converted to a boolean; replayed must be a real one.
  Json text_flag = good;
  text_flag["replayed"] = "false";
  EXPECT_EQ(read_consumption_packet(text_flag).error().message,
            "invalid type: string \"false\", expected a boolean");
  // Only reading from text can report a duplicate and its position. Column 22 is the closing quote
  // of the second digest key, counting from 1. The duplicate is reported although envelope, trust
  // and replayed are also absent.
  const auto duplicate =
      records::read_json_text<ConsumptionPacket>(R"({"digest":"d","digest":"d"})");
  EXPECT_EQ(duplicate.error().message, "duplicate field `digest` at line 1 column 22");
}

}  // namespace
}  // namespace tessaline::terminal_batch

// Batch grant binding and packet records: the written forms and the
// readers of the two delivery packets.
#include "src/governed/batch/grant_records.h"

#include <gtest/gtest.h>

namespace tessaline::terminal_batch {
namespace {
namespace grant_records_test {

// Zero required approvers goes with an empty approvals list, the smallest context, and the writer
// must still put out both members.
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

// A binding without a batch still writes the member, as null, so the count stays at 16 and a
// reader finds the name in both cases. The tests on size and first key fail if a member is added,
// dropped or moved ahead of batch.
TEST(BatchPacketRecords, GrantBindingBatchNullOrEightMembers) {
  GrantBinding binding;
  binding.tenant_id = "t";
  binding.revision = 2;
  Json value = policy::to_json(binding);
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
  // With one approval the list holds an object of vote_id and digest, in that order, and not a
  // bare pair.
  binding.batch->approvals = {{"v", "d"}};
  EXPECT_EQ(policy::to_json(binding).at("batch").at("approvals").dump(),
            R"([{"vote_id":"v","digest":"d"}])");
}

// The consumption binding follows the same rule as the grant binding: an absent batch is written
// as null and counts among its 11 members.
TEST(BatchPacketRecords, ConsumptionBindingAndReference) {
  ConsumptionBinding binding;
  binding.dispatch_deadline = 7;
  const Json value = policy::to_json(binding);
  ASSERT_EQ(value.size(), 11u);
  EXPECT_TRUE(value.at("batch").is_null());
  EXPECT_EQ(value.at("dispatch_deadline"), 7);
  EXPECT_EQ(to_json(BatchReference{"b", "rd", "pd", "t"}).dump(),
            R"({"batch_id":"b","review_digest":"rd","plan_digest":"pd","target_id":"t"})");
  // The payloads are strings that happen to hold JSON. The writer must escape their quotes and
  // leave them as text, since embedding them as objects would change the packet's form.
  const GrantPacket packet{{"k", "{}", "s"}, {"k2", "{\"a\":1}", "s2"}, "d"};
  EXPECT_EQ(policy::to_json(packet).dump(),
            R"({"envelope":{"key_id":"k","payload":"{}","signature":"s"},)"
            R"("trust":{"key_id":"k2","payload":"{\"a\":1}","signature":"s2"},"digest":"d"})");
}

TEST(BatchPacketRecords, ConsumptionPacketReader) {
  // The envelope is an object and the trust an array on purpose, so one packet covers both forms.
  // Writing it back below gives the trust as an object, whichever form was read.
  const Json good = Json::parse(R"({"envelope":{"key_id":"k","payload":"p","signature":"s"},
      "trust":["k2","p2","s2"],"digest":"d","replayed":false})");
  const auto read = read_consumption_packet(good);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->trust.payload, "p2");
  EXPECT_FALSE(read->replayed);
  EXPECT_EQ(policy::to_json(*read).at("trust").dump(),
            R"({"key_id":"k2","payload":"p2","signature":"s2"})");

  // Every refusal below works on its own copy of the good packet, so one change cannot hide
  // another.
  Json note = good;
  note["note"] = "x";
  EXPECT_EQ(read_consumption_packet(note).error().message,
            "unknown field `note`, expected one of `envelope`, `trust`, `digest`, `replayed`");
  Json missing = good;
  missing.erase("replayed");
  EXPECT_EQ(read_consumption_packet(missing).error().message, "missing field `replayed`");
  Json text_flag = good;
  text_flag["replayed"] = "false";
  EXPECT_EQ(read_consumption_packet(text_flag).error().message,
            "invalid type: string \"false\", expected a boolean");
  // A repeated name has to be tested from text, because a parsed object no longer shows it. Column
  // 22 is the closing quote of the second "digest": the first takes columns 2 to 9, its value 11
  // to 13, and the second name 15 to 22. The repeat is reported although envelope and trust are
  // missing too.
  const auto duplicate =
      records::read_json_text<ConsumptionPacket>(R"({"digest":"d","digest":"d"})");
  EXPECT_EQ(duplicate.error().message, "duplicate field `digest` at line 1 column 22");
}

TEST(GrantPacketRecords, ObjectAndArrayReadToOnePacket) {
  const Json object = Json::parse(R"({"envelope":{"key_id":"k","payload":"{}","signature":"s"},
      "trust":{"key_id":"k2","payload":"{\"a\":1}","signature":"s2"},"digest":"d"})");
  const auto from_object = read_grant_packet(object);
  ASSERT_TRUE(from_object) << from_object.error().message;
  const GrantPacket expected{{"k", "{}", "s"}, {"k2", "{\"a\":1}", "s2"}, "d"};
  EXPECT_EQ(*from_object, expected);
  // Members in any order, the array of three, and envelopes in either form
  // whatever the packet's form.
  const Json reversed = Json::parse(R"({"digest":"d","trust":["k2","{\"a\":1}","s2"],
      "envelope":{"signature":"s","payload":"{}","key_id":"k"}})");
  // The envelope is an array and the trust an object, the opposite of the mix in the reversed
  // packet.
  const Json array = Json::array({Json::array({"k", "{}", "s"}), object.at("trust"), "d"});
  for (const Json& value : {reversed, array}) {
    const auto read = read_grant_packet(value);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, expected);
  }
  // Written back by the policy library's writer and read again.
  EXPECT_EQ(*read_grant_packet(policy::to_json(expected)), expected);
  // The main library's table and the policy library's writer must agree on the packet, so either
  // can write what the reader takes.
  EXPECT_EQ(records::write_json(expected), policy::to_json(expected));
}

// The variants are built before the table, each from a copy of the good packet. A grant packet has
// no replayed member, so the mark is refused by name in an object and by length in an array, where
// it would be a fourth element.
TEST(GrantPacketRecords, ReadingRules) {
  const Json good =
      Json::parse(R"({"envelope":["k","p","s"],"trust":["k2","p2","s2"],"digest":"d"})");
  struct Case {
    const char* name;
    Json value;
    const char* expected;
  };
  Json replayed = good;
  replayed["replayed"] = false;
  Json no_digest = good;
  no_digest.erase("digest");
  Json null_signature = good;
  // The object form replaces the array here so that the null stands under the name signature.
  null_signature["envelope"] = Json{{"key_id", "k"}, {"payload", "p"}, {"signature", nullptr}};
  Json payload_object = good;
  payload_object["trust"] = Json{{"key_id", "k"}, {"payload", Json::object()}, {"signature", "s"}};
  const Case cases[] = {
      {"replayed is not declared", replayed,
       "unknown field `replayed`, expected one of `envelope`, `trust`, `digest`"},
      {"digest missing", no_digest, "missing field `digest`"},
      {"signature null", null_signature, "invalid type: null, expected a string"},
      {"payload an object", payload_object, "invalid type: map, expected a string"},
      {"array of two", Json::array({good["envelope"], good["trust"]}),
       "invalid length 2, expected struct GrantPacket with 3 elements"},
      {"array of four", Json::array({good["envelope"], good["trust"], "d", false}),
       "invalid length 4, expected fewer elements in array"},
      {"envelope of two", Json::array({Json::array({"k", "p"}), good["trust"], "d"}),
       "invalid length 2, expected struct Envelope with 3 elements"},
      // JSON text inside a string is not parsed again.
      {"text of a packet", good.dump(),
       R"(invalid type: string "{\"envelope\":[\"k\",\"p\",\"s\"],\"trust\":[\"k2\",)"
       R"(\"p2\",\"s2\"],\"digest\":\"d\"}", expected struct GrantPacket)"},
  };
  for (const Case& c : cases) {
    const auto read = read_grant_packet(c.value);
    // The assertion stops the test before error() is asked of a packet that did read.
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message, c.expected) << c.name;
  }
}

TEST(GrantPacketRecords, ConsumptionReplayMarkIsAFlagWithoutDefault) {
  const Json good = Json::parse(
      R"({"envelope":["k","p","s"],"trust":["k2","p2","s2"],"digest":"d","replayed":true})");
  // A replayed packet reads; the verification refuses it.
  EXPECT_TRUE(read_consumption_packet(good)->replayed);
  // The mark is the fourth element in the array form, after the digest.
  EXPECT_EQ(*read_consumption_packet(Json::array({good["envelope"], good["trust"], "d", true})),
            *read_consumption_packet(good));
  // Nothing is converted to a flag: the text "true", the number 1 and null are all refused.
  for (const Json& mark : {Json("true"), Json(1), Json(nullptr)}) {
    Json value = good;
    value["replayed"] = mark;
    EXPECT_FALSE(read_consumption_packet(value)) << mark.dump();
  }
  // Leaving the mark out of the array is an error of length, not a silent false, so a sender has
  // to state whether the packet was replayed.
  EXPECT_EQ(
      read_consumption_packet(Json::array({good["envelope"], good["trust"], "d"})).error().message,
      "invalid length 3, expected struct ConsumptionPacket with 4 elements");
}

}  // namespace grant_records_test
}  // namespace
}  // namespace tessaline::terminal_batch

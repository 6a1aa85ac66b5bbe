// The frozen plan's success gate and the batch request signing text, from
// the JSON object built at preparation and from the stored record.
#include "src/terminal_batch/frozen_plan.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "src/records/canonical_bytes.h"

namespace tessaline::terminal_batch {
namespace {

namespace batch = policy::batch;

// Only the first eight hex digits vary: 0xb gives 0000000b-0000-4000-8000-000000000000. Different
// numbers therefore give different ids, and the buffer has room for 36 characters and the
// terminating zero.
std::string uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000000", n);
  return text;
}

BatchRequest sample_request() {
  batch::Plan p;
  p.schema_version = 1;
  p.kind = "terminal_batch_plan";
  p.tenant_id = "t";
  p.workspace_id = "w";
  p.batch_id = uuid(0xb);
  p.requester_id = "u";
  p.device_id = uuid(0xd);
  p.concurrency = 2;
  p.target_timeout_seconds = 30;
  p.stage_timeout_seconds = 60;
  const std::string digest(64, 'c');
  // Ids for the targets come from separate ranges, 0x100, 0x200, 0x300 and 0x400 plus the index,
  // so no two coincide. The last member of each target is the index itself.
  for (int i = 0; i < 3; ++i) {
    const std::string id = "asset-" + std::to_string(i);
    p.targets.push_back({id, id, uuid(0x100 + i), uuid(0x200 + i), uuid(0x300 + i), 1,
                         uuid(0x400 + i), 1, digest, digest, digest, static_cast<std::uint8_t>(i)});
  }
  // Filled in by position, so this line depends on the order of the request's members.
  return {1, std::string(kBatchRequestKind), uuid(0xe), 1'700'000'000, p};
}

// The request object as preparation inserts its members.
Json prepared_object(const BatchRequest& request) {
  // The members go in with schema_version first, which is not sorted order. The signing text must
  // come out sorted all the same.
  Json object = Json::object();
  object["schema_version"] = request.schema_version;
  object["kind"] = request.kind;
  object["request_id"] = request.request_id;
  object["issued_at"] = request.issued_at;
  object["plan"] = batch::to_json(request.plan);
  return object;
}

TEST(FrozenBatchPlan, SuccessGateOfALiteral) {
  const Json gate = diagnostic_success_gate("VAREX_REVIEW_OK");
  // The gate holds digests and byte counts, not the literal itself: its 15 characters appear as
  // stdout_bytes 15. Stderr is expected to be empty, so it has the digest of empty input and a
  // count of 0.
  EXPECT_EQ(gate.dump(), std::string(R"({"stdout_digest":")") +
                             crypto::sha256_hex("VAREX_REVIEW_OK") + R"(","stderr_digest":")" +
                             crypto::sha256_hex("") +
                             R"(","stdout_bytes":15,"stderr_bytes":0,"incomplete":false})");
  EXPECT_EQ(crypto::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const auto digest = diagnostic_success_gate_digest("VAREX_REVIEW_OK");
  ASSERT_TRUE(digest);
  // The gate's digest is taken over its canonical bytes, not over the dump() text compared above.
  EXPECT_EQ(*digest, crypto::sha256_hex(*records::canonical_bytes_value(gate)));
  // The same literal gives every target the same expected output digest;
  // each literal its own.
  EXPECT_EQ(diagnostic_success_gate_digest("VAREX_REVIEW_OK"), digest);
  EXPECT_NE(diagnostic_success_gate_digest("Varex Works"), digest);
  EXPECT_EQ(diagnostic_success_gate("Varex Works")["stdout_bytes"], 11);
}

// The object built at preparation and the stored record must give the same bytes, or a signature
// made over one would not verify against the other.
TEST(FrozenBatchPlan, SigningTextIsTagLineFeedAndSortedCanonicalJson) {
  const BatchRequest request = sample_request();
  const auto from_object = batch_request_signing_text(prepared_object(request));
  const auto from_record = frozen_batch_signing_text(request);
  ASSERT_TRUE(from_object);
  ASSERT_TRUE(from_record);
  EXPECT_EQ(*from_object, *from_record);
  // The tag is 31 characters and the line feed makes 32, so the body starts at offset 32. Checking
  // the length first keeps both substr calls in range.
  ASSERT_GT(from_object->size(), 32u);
  EXPECT_EQ(from_object->substr(0, 32), "varex-terminal-batch-request-v1\n");
  const std::string body = from_object->substr(32);
  EXPECT_EQ(body, *canonical_bytes_batch_request(request));
  // Top-level keys in bytewise order.
  std::vector<std::size_t> at;
  // find returns the first match, and the plan has a kind and a schema_version of its own. The
  // outer kind sorts before the plan, so it is found first; the closing brace in the last key
  // matches only the outer schema_version, as more members follow the inner one.
  for (const char* key :
       {"\"issued_at\":", "\"kind\":", "\"plan\":", "\"request_id\":", "\"schema_version\":1}"})
    at.push_back(body.find(key));
  // Offset 1 is right after the opening brace, so issued_at is the first key and no space precedes
  // it.
  EXPECT_EQ(at[0], 1u);
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_LT(at[i - 1], at[i]) << i;
  // The pattern is 19 characters long, so a match at size - 19 means that the body ends with it
  // and nothing follows the JSON.
  EXPECT_EQ(body.rfind("\"schema_version\":1}"), body.size() - 19);
}

TEST(FrozenBatchPlan, SigningTextRefusesValuesWithoutCanonicalForm) {
  BatchRequest request = sample_request();
  // Integers have a canonical form only up to 2^53 - 1. This value is one too large, and the last
  // check below shows that the one before it is accepted. The two functions refuse it with
  // different messages.
  request.issued_at = 9'007'199'254'740'992;  // 2^53
  EXPECT_EQ(frozen_batch_signing_text(request).error().message, kInvalidFrozenBatchEncoding);
  EXPECT_EQ(batch_request_signing_text(prepared_object(request)).error().message,
            kInvalidBatchEncoding);
  Json object = prepared_object(sample_request());
  // A fraction deep inside the plan is refused as well, so the check covers nested values and not
  // just the top-level members.
  object["plan"]["concurrency"] = 1.5;
  EXPECT_EQ(batch_request_signing_text(object).error().message, kInvalidBatchEncoding);
  request.issued_at = 9'007'199'254'740'991;
  EXPECT_TRUE(frozen_batch_signing_text(request));
}

}  // namespace
}  // namespace tessaline::terminal_batch

// Frozen batch verification: a frozen entry signed by a real device key is
// accepted only while every identity, time, digest, size and target-shape
// rule holds, each refusal with its own sentence.
#include "src/governed/batch_broker/frozen_batch.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "common/base64.h"
#include "common/crypto.h"
#include "tests/governed/batch_broker/frozen_batch_fixture.h"

namespace tessaline::terminal_batch_broker {
namespace {
namespace frozen_batch_test {

using namespace frozen_batch_fixture;
namespace batch = policy::batch;
using terminal_batch::BatchRequest;
using terminal_batch::FrozenEntry;

// Checks the verification rules directly, with no peer: an entry is frozen, one thing about it,
// the key or the time is changed, and the resulting sentence is compared. `verify` supplies the
// matching expectation and the device's own key, and `refusal` turns the result into text, with
// "accepted" for success. A change made before signing gets fresh digests and a good signature, so
// it meets a content rule, while a change made after freezing leaves the entry at odds with its
// digests or flags. The last test measures the size of the largest valid request.
Result<terminal_batch_controller::Binding> verify(const FrozenEntry& entry,
                                                  std::string_view key = "",
                                                  std::uint64_t now = kNow) {
  FrozenBatchExpectation expected = kExpected;
  // Taking the digest from the entry itself means a mismatch with the front end's digest cannot
  // show up through this helper. The test for that calls `verify_frozen_batch` directly.
  expected.review_digest = entry.digest;
  // The key is a named local because the argument below is a view into it. An empty `key` selects
  // this one.
  const std::string own_key = public_key_text(7);
  return verify_frozen_batch(entry, expected, key.empty() ? own_key : key, now);
}

std::string refusal(const FrozenEntry& entry, std::string_view key = "", std::uint64_t now = kNow) {
  const auto verified = verify(entry, key, now);
  return verified ? std::string("accepted") : verified.error().message;
}

TEST(FrozenBatchVerify, AcceptedEntryGivesTheJournalBinding) {
  const FrozenEntry entry = freeze(sample_request());
  const auto binding = verify(entry);
  ASSERT_TRUE(binding) << binding.error().message;
  EXPECT_EQ(binding->record, entry.record);
  EXPECT_EQ(binding->review_digest, entry.digest);
  // The digest is taken over the key as a JSON string, quotation marks included, and not over the
  // bare text.
  EXPECT_EQ(binding->original_public_digest, crypto::sha256_hex("\"" + public_key_text(7) + "\""));
}

TEST(FrozenBatchVerify, KeySignatureAndTimes) {
  const FrozenEntry entry = freeze(sample_request());
  const std::string key = public_key_text(7);
  std::string standard = key;
  // The plus sign belongs to the standard base64 alphabet but not to the URL one. The length stays
  // the same, so only the alphabet is at fault.
  standard[3] = '+';
  const std::array<std::uint8_t, 64> long_key{};
  FrozenEntry bad_signature = entry;
  // The entry's digest is not taken again after this edit, yet the expected sentence is the one
  // about the signature.
  bad_signature.record.signature += "=";
  struct Case {
    const char* name;
    std::string outcome;
    std::string expected;
  };
  // The outcomes are computed while this array is built, and the loop only compares them. Both
  // time limits are inclusive at 120 s. In the cases created after issue, now equals the creation
  // time, so only the gap to the issue time can refuse. In the last case now is 121 s before
  // creation but only 116 s before issue, so the creation time is what breaks the limit.
  const Case cases[] = {
      {"padded key", refusal(entry, key + "="), "Original enrolled batch key unavailable."},
      {"standard alphabet", refusal(entry, standard), "Original enrolled batch key unavailable."},
      {"64-byte key", refusal(entry, base64url_encode(long_key)), std::string(kFrozenBatchChanged)},
      {"padded signature", refusal(bad_signature), "Frozen batch signature invalid."},
      {"another key signed", refusal(freeze(sample_request(), kIssuedAt + 5, 8)),
       "The original enrolled device did not sign this frozen batch."},
      {"created 120 s after issue",
       refusal(freeze(sample_request(), kIssuedAt + 120), "", kIssuedAt + 120), "accepted"},
      {"created 121 s after issue",
       refusal(freeze(sample_request(), kIssuedAt + 121), "", kIssuedAt + 121),
       std::string(kFrozenBatchChanged)},
      {"created 120 s before issue", refusal(freeze(sample_request(), kIssuedAt - 120)),
       "accepted"},
      {"created 120 s after now", refusal(entry, "", kIssuedAt + 5 - 120), "accepted"},
      {"created 121 s after now", refusal(entry, "", kIssuedAt + 5 - 121),
       std::string(kFrozenBatchChanged)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.outcome, c.expected) << c.name;
}

TEST(FrozenBatchVerify, IdentityStatusDigestsAndTargetShape) {
  using Mutation = std::function<void(FrozenEntry&)>;
  using RequestMutation = std::function<void(BatchRequest&)>;
  struct Case {
    const char* name;
    RequestMutation before_signing;  // the device signed this changed request
    Mutation after_freezing;         // the entry changed after the service froze it
    std::string expected;
  };
  const std::string changed_sentence(kFrozenBatchChanged);
  // Cases that change the signed request are refused even though the digests and signature match
  // it, which shows that a valid signature does not replace the content rules. An unset function
  // is a nullptr and is skipped by the loop.
  const Case cases[] = {
      {"dispatch authorized", nullptr, [](FrozenEntry& e) { e.dispatch_authorized = true; },
       changed_sentence},
      {"approval available", nullptr, [](FrozenEntry& e) { e.approval_available = true; },
       changed_sentence},
      {"status reviewed", nullptr, [](FrozenEntry& e) { e.status = "reviewed"; }, changed_sentence},
      {"record of another workspace", nullptr,
       [](FrozenEntry& e) { e.record.workspace_id = "other"; }, changed_sentence},
      {"record digest stale", nullptr, [](FrozenEntry& e) { e.record.created_at += 1; },
       changed_sentence},
      {"request digest stale", nullptr,
       [](FrozenEntry& e) { e.record.request_digest = std::string(64, 'a'); }, changed_sentence},
      {"another requester", [](BatchRequest& r) { r.plan.requester_id = "user-2"; }, nullptr,
       changed_sentence},
      {"request kind", [](BatchRequest& r) { r.kind = "terminal_batch_plan"; }, nullptr,
       changed_sentence},
      {"request id upper case",
       [](BatchRequest& r) { r.request_id = "0000000E-0000-4000-8000-000000000000"; }, nullptr,
       changed_sentence},
      {"target is not its asset", [](BatchRequest& r) { r.plan.targets[2].target_id = "asset-x"; },
       nullptr, changed_sentence},
      {"two accepted revisions",
       [](BatchRequest& r) { r.plan.targets[3].accepted_revision_id = uuid(0x301); }, nullptr,
       changed_sentence},
      {"plan invalid", [](BatchRequest& r) { r.plan.concurrency = 3; }, nullptr,
       "Frozen batch plan invalid."},
  };
  for (const Case& c : cases) {
    // A new request for each case keeps one mutation from leaking into the next.
    BatchRequest request = sample_request();
    if (c.before_signing) c.before_signing(request);
    FrozenEntry entry = freeze(std::move(request));
    if (c.after_freezing) c.after_freezing(entry);
    EXPECT_EQ(refusal(entry), c.expected) << c.name;
  }
  // A digest the front end does not hold.
  const FrozenEntry entry = freeze(sample_request());
  // The entry is valid in itself. Only the digest held by the caller differs, and that alone is
  // enough to refuse it.
  FrozenBatchExpectation expected = kExpected;
  expected.review_digest = std::string(64, 'f');
  EXPECT_EQ(verify_frozen_batch(entry, expected, public_key_text(7), kNow).error().message,
            changed_sentence);
}

// The largest request the plan rules allow: 64 targets whose ids, and 64
// exclusions, are all 128 bytes long, under 128-byte scope and requester ids.
BatchRequest largest_request() {
  BatchRequest request = sample_request();
  batch::Plan& plan = request.plan;
  plan.tenant_id.assign(128, 't');
  plan.workspace_id.assign(128, 'w');
  plan.requester_id.assign(128, 'u');
  // The first four targets stay and the other 60 are copies of the last one, so the final field of
  // the targets reads 0, 1 and then 2 for the remaining 62. The copies also keep the shared
  // accepted revision.
  plan.targets.resize(64, plan.targets.back());
  for (std::size_t i = 0; i < plan.targets.size(); ++i) {
    batch::Target& target = plan.targets[i];
    // The 124 letters and a four-digit number make exactly 128 bytes. Counting from 1000 to 1063
    // keeps the width constant and the ids distinct and in ascending order.
    target.target_id = std::string(124, 'a').append(std::to_string(1000 + i));
    target.asset_id = target.target_id;
    // The copied targets would otherwise repeat these ids. The three ranges lie 0x1000 apart, so
    // 64 steps in one do not reach the next.
    target.session_id = uuid(0x1000 + static_cast<int>(i));
    target.binding_id = uuid(0x2000 + static_cast<int>(i));
    target.proposal_id = uuid(0x3000 + static_cast<int>(i));
    target.revision = 128;
    target.target_generation = 9'007'199'254'740'991;
  }
  for (int i = 0; i < 64; ++i)
    plan.exclusions.push_back(std::string(125, 'x').append(std::to_string(100 + i)));
  plan.target_timeout_seconds = 30;
  plan.stage_timeout_seconds = 120;
  request.issued_at = 9'007'199'254'740'991;
  return request;
}

// The plan rules keep every valid request inside its byte budget: the
// budget is a second guard, not one a valid plan can reach.
TEST(FrozenBatchVerify, LargestValidRequestStaysWithinItsBudget) {
  const BatchRequest request = largest_request();
  // The size means something only for a valid plan, so validity is asserted first.
  ASSERT_TRUE(policy::validate_batch_plan(request.plan));
  const auto bytes = terminal_batch::canonical_bytes_batch_request(request);
  ASSERT_TRUE(bytes);
  EXPECT_LT(bytes->size(), terminal_batch::kMaxBatchRequestBytes);
  // The lower bound guards the test itself: if the request above shrank, staying under the budget
  // would prove nothing.
  EXPECT_GT(bytes->size(), 60'000u);
}

}  // namespace frozen_batch_test
}  // namespace
}  // namespace tessaline::terminal_batch_broker

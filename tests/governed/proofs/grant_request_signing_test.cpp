// The signed native runbook request: signed with a device key, verified
// against the request the device rebuilds, in any member order, and
// refused at any other difference.
#include "src/governed/proofs/grant_request_signing.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "src/governed/runbook/projections.h"
#include "src/governed/runbook/value_rules.h"
#include "src/records/record_reader.h"
#include "tests/support/result_message.h"
#include "tests/support/runbook_source.h"

namespace tessaline::terminal_runbook_authorization {
namespace {
namespace grant_request_signing_test {

using test_support::message;

// Every refusal in this file gives this one sentence, so a refusal case has to differ from the
// valid request in one respect to show which rule it exercises.
const std::string kRefresh(terminal_runbook::kRefreshRunbookAuthority);

// The seed is one byte repeated 32 times, so the same fill gives the same key on each call. That
// lets verify derive the public key of key(3) again without sharing the key that signed.
terminal_identity::DeviceKey key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return *terminal_identity::DeviceKey::from_seed(seed);
}

// The issue time is a parameter because the device rebuilds the request later than it was signed.
// Everything else is constant, so two calls differ in issued_at at most.
terminal_runbook::GrantRequest grant_request(std::uint64_t issued_at = 1'700'000'100) {
  terminal_runbook::GrantRequest request;
  request.schema_version = 1;
  request.kind = std::string(terminal_runbook::kGrantRequestKind);
  request.tenant_id = "tenant-a";
  request.workspace_id = "workspace-1";
  request.request_id = "3f0c2a8e-5b1d-4c7e-9a2f-1e6d8b4c0a91";
  request.device_id = "2d9a1e3c-4f5b-4c7d-8e8f-9a0b1c2d3e4f";
  request.issued_at = issued_at;
  request.proposal_id = "0b7e9c1a-2d3f-4a5b-8c6d-7e8f9a0b1c2d";
  request.review_digest = std::string(64, '1');
  request.authority_digest = std::string(64, '2');
  request.source = test_support::runbook_source();
  request.source_state_digest = std::string(64, '7');
  request.conditions_digest = std::string(64, '8');
  return request;
}

// The stored request signed at 1,700,000,100, verified when the device has
// rebuilt it at 1,700,000,150.
std::string verify(const Json& signed_request, std::uint64_t not_before = 1'700'000'000,
                   std::uint64_t now = 1'700'000'150) {
  // The value now is used twice, as the issue time of the rebuilt request and as the upper limit
  // of the window. The last refusal case calls the function directly because it needs these two to
  // differ.
  return message(verify_runbook_grant_request(signed_request, grant_request(now),
                                              key(3).public_key_text(), not_before, now));
}

TEST(RunbookReviewRecords, SignedNativeRequestVerifies) {
  const Json signed_request = *sign_native_runbook_request(grant_request(), key(3));
  EXPECT_EQ(signed_request.begin().key(), "request");
  const Result<std::string> text = runbook_grant_signing_text(grant_request());
  ASSERT_TRUE(text);
  // rfind with position 0 tests for a prefix. The first line of the signed text names its purpose,
  // so a signature made over text with another first line does not fit this one.
  EXPECT_EQ(text->rfind("varex-native-runbook-request-v1\n", 0), 0u);

  const Result<VerifiedGrantRequest> verified =
      verify_runbook_grant_request(signed_request, grant_request(1'700'000'150),
                                   key(3).public_key_text(), 1'700'000'000, 1'700'000'150);
  ASSERT_TRUE(verified) << verified.error().message;
  // The rebuilt request says 1,700,000,150 and the signed one 1,700,000,100. The result keeps the
  // signed time, and a difference in issued_at alone is no reason to refuse.
  EXPECT_EQ(verified->request, grant_request());  // the original issued_at
  // The digest covers the canonical request without the signature around it.
  EXPECT_EQ(verified->request_digest, *terminal_runbook::canonical_sha256_128k(
                                          terminal_runbook::write_grant_request(grant_request())));
  EXPECT_EQ(verified->device_public_hex.size(), 64u);

  // Member order, outside and inside, does not matter.
  Json reordered = {{"signature", signed_request["signature"]}, {"request", Json::object()}};
  const Json& request = signed_request["request"];
  // Walking backwards inserts the inner members in the opposite order, while the signature stays
  // the one made over the first order.
  for (auto it = request.rbegin(); it != request.rend(); ++it)
    reordered["request"][it.key()] = it.value();
  EXPECT_EQ(verify(reordered), "ok");
}

TEST(RunbookReviewRecords, SignedNativeRequestRefusals) {
  const Json signed_request = *sign_native_runbook_request(grant_request(), key(3));
  Json third = signed_request;
  third["extra"] = 1;
  EXPECT_EQ(verify(third), kRefresh);
  Json padded = signed_request;
  // The signature is accepted in one spelling only; trailing padding characters make it a
  // different text.
  padded["signature"] = padded["signature"].get<std::string>() + "==";
  EXPECT_EQ(verify(padded), kRefresh);
  // The request was signed at 1,700,000,100, one second before this lower limit.
  EXPECT_EQ(verify(signed_request, 1'700'000'101), kRefresh);                 // before not_before
  // Here the device's time is 1,700,000,099, so the signed request appears to come one second from
  // the future.
  EXPECT_EQ(verify(signed_request, 1'700'000'000, 1'700'000'099), kRefresh);  // after not_after
  Json changed = signed_request;
  changed["request"]["review_digest"] = std::string(64, '9');
  EXPECT_EQ(verify(changed), kRefresh);
  // The request is identical and properly signed, but with key(4), while verify expects key(3).
  // Only the signature can cause this refusal.
  const Json other_key = *sign_native_runbook_request(grant_request(), key(4));
  EXPECT_EQ(verify(other_key), kRefresh);
  // not_after must be the rebuilt request's own time.
  EXPECT_EQ(
      message(verify_runbook_grant_request(signed_request, grant_request(1'700'000'150),
                                           key(3).public_key_text(), 1'700'000'000, 1'700'000'160)),
      kRefresh);
}

}  // namespace grant_request_signing_test
}  // namespace
}  // namespace tessaline::terminal_runbook_authorization

// The request review's identity and the destination choice of a saved
// context: one broken rule per row.
#include "src/terminal/diagnosis/context_request_review.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/crypto.h"
#include "src/terminal/context/context.h"

namespace tessaline::terminal::context_request_review {
namespace {
namespace context_request_review_test {

std::string message(const Result<void>& result) {
  return result ? "ok" : result.error().message;
}

// A complete review that each test copies and then changes in one place. Its review_id stays
// empty, because the identity is computed from the rest.
terminal_provider::RequestReview small_review() {
  terminal_provider::RequestReview review;
  review.schema_version = 3;
  review.binding = {"https://o", "t", "w", "u", "d", "s", 5};
  review.context_id = std::string(64, 'c');
  review.source_content_digest = "scd";
  review.destination.registry_generation = 2;
  review.destination.capability = "json";
  review.wire_request = terminal_provider::UnavailableWirePreview{};
  review.classification = "restricted";
  review.classification_basis = "conservative_default_unreviewed_sources";
  review.payload = SecretString(R"({"question":"q","evidence":[]})");
  // Size and digest are taken from the payload, so it has to be set first. The redaction record
  // further down carries the same digest.
  review.payload_bytes = review.payload.size();
  review.request_limit_bytes = 4096;
  review.token_measure = "utf8_bytes_not_provider_tokenization";
  review.payload_digest = crypto::sha256_hex(review.payload.view());
  review.source_count = 1;
  review.source_map.push_back({"source:1", 0, "sd", "spd", "rpd", 3});
  review.redaction = {"varex-context-redaction-1", 0, 0, review.payload_digest,
                      "heuristic_not_complete"};
  review.policy_state = "not_evaluated";
  review.consent_state = "not_requested";
  review.model_request_state = "not_sent";
  return review;
}

TEST(ReviewIdentity, DigestsTheTaggedReviewWithoutItsId) {
  terminal_provider::RequestReview review = small_review();
  review.review_id = "kept";
  // Builds the expected input independently: a copy with its id emptied, encoded behind a version
  // tag. The id can't be part of what it is computed from.
  const auto text = context::encode_review_digest_input("varex-inference-review-3", [&] {
    auto unnamed = review;
    unnamed.review_id.clear();
    return unnamed;
  }());
  ASSERT_TRUE(text);
  const std::string_view written = text->view();
  // The binding ends after session_id. The account generation 5 set in small_review() doesn't
  // appear in the text.
  EXPECT_TRUE(written.starts_with(
      R"(["varex-inference-review-3",{"schema_version":3,"review_id":"","binding":{"origin":"https://o","tenant_id":"t","workspace_id":"w","owner_id":"u","device_id":"d","session_id":"s"},"context_id":")"))
      << written;
  EXPECT_TRUE(written.ends_with(
      R"("policy_state":"not_evaluated","upstream_verified":false,"consent_state":"not_requested","model_request_state":"not_sent","egress_authorized":false,"local_offline":false}])"))
      << written;
  const auto identity = review_identity(review);
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, crypto::sha256_hex(written));
  EXPECT_EQ(review.review_id, "kept");

  // Storing the identity in the review doesn't change the identity, since the id is blanked before
  // digesting. That is what lets the check recompute it and compare.
  review.review_id = *identity;
  EXPECT_EQ(message(check_request_review_changed(review)), "ok");
  // The same digest in upper case is refused: the ids are compared as text, not as hexadecimal
  // values.
  std::string upper = *identity;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  review.review_id = upper;
  EXPECT_EQ(message(check_request_review_changed(review)),
            "Local request review changed. Review the request again.");
}

TEST(ReviewIdentity, EveryMemberTakesPart) {
  const terminal_provider::RequestReview base = small_review();
  const std::string identity = *review_identity(base);
  using Mutation = std::function<void(terminal_provider::RequestReview&)>;
  // Each row changes one member of a fresh copy. The payload row turns "q" into "Q" but leaves
  // payload_digest as it was, so the changed identity shows that the payload's own text is
  // digested. The wire request row keeps the same alternative and changes only what it holds.
  const struct {
    const char* name;
    Mutation mutate;
  } changes[] = {
      {"version 4", [](auto& r) { r.schema_version = 4; }},
      {"session id", [](auto& r) { r.binding.session_id = "other"; }},
      {"source count", [](auto& r) { r.source_count = 2; }},
      {"local offline", [](auto& r) { r.local_offline = true; }},
      {"nested source map digest",
       [](auto& r) { r.source_map[0].request_projection_digest = "x"; }},
      {"redaction count", [](auto& r) { r.redaction.masked_spans = 1; }},
      {"payload", [](auto& r) { r.payload = SecretString(R"({"question":"Q","evidence":[]})"); }},
      {"wire request",
       [](auto& r) {
         r.wire_request = terminal_provider::UnavailableWirePreview{
             terminal_provider::WireUnavailable::wire_budget_exceeded, 9};
       }},
  };
  for (const auto& c : changes) {
    auto review = base;
    c.mutate(review);
    const auto changed = review_identity(review);
    ASSERT_TRUE(changed) << c.name;
    EXPECT_NE(*changed, identity) << c.name;
  }
  auto renamed = base;
  // The reverse case: a different id leaves the identity alone.
  renamed.review_id = std::string(64, '0');
  EXPECT_EQ(*review_identity(renamed), identity);
  // The account generation is compared, never digested.
  auto regenerated = base;
  regenerated.binding.account_generation = 6;
  EXPECT_EQ(*review_identity(regenerated), identity);

  auto unknown = base;
  // Version 4 was accepted above and 5 is not. The check also reports the unknown version, in
  // preference to saying that the review changed, even when an id is present.
  unknown.schema_version = 5;
  EXPECT_EQ(review_identity(unknown).error().message, "Unknown request review version.");
  unknown.review_id = identity;
  EXPECT_EQ(message(check_request_review_changed(unknown)), "Unknown request review version.");
  auto broken = base;
  // The byte 0xff never occurs in valid UTF-8, so the context can't be written as JSON text, and
  // an error comes back instead of a digest.
  broken.context_id = "\xff";
  EXPECT_EQ(review_identity(broken).error().message, "Context encoding failed.");
  auto large = base;
  // The payload alone is 2 MiB (2 × 1024 × 1024 bytes), before the other members are added. An
  // oversized review gives an error, never a digest of shortened text.
  large.payload = SecretString(std::string(2'097'152, 'p'));
  EXPECT_EQ(review_identity(large).error().message, "Context exceeds local memory limit.");
}

}  // namespace context_request_review_test
}  // namespace
}  // namespace tessaline::terminal::context_request_review

/*
 * Recomputes a review's identity from its content and compares it with the id the review carries,
 * so a review whose digested content changed after it was named is refused. The schema version
 * picks the tag, and the tag is digested together with the review.
 */
#include "src/terminal/diagnosis/context_request_review.h"

#include <string>

#include "common/crypto.h"
#include "common/hex.h"
#include "src/terminal/context/context.h"

namespace tessaline::terminal::context_request_review {

std::optional<std::string_view> review_version_tag(std::uint8_t schema_version) {
  if (schema_version == terminal_provider::kSavedReviewVersion) return "varex-inference-review-3";
  if (schema_version == terminal_provider::kLiveReviewVersion) return "varex-inference-review-4";
  return std::nullopt;
}

Result<std::string> review_identity(const terminal_provider::RequestReview& review) {
  const auto tag = review_version_tag(review.schema_version);
  if (!tag) return fail(std::string(kUnknownReviewVersion));
  // A copy rather than the review with its id set aside: the callers hold
  // the retained review for reading only.
  terminal_provider::RequestReview unnamed = review;
  // The id cannot be part of the text it is the digest of; blanking it gives the same digest
  // whether or not the review already carries its id.
  unnamed.review_id.clear();
  auto text = TRY(context::encode_review_digest_input(*tag, unnamed));
  return crypto::sha256_hex(text.view());
}

Result<void> check_request_review_changed(const terminal_provider::RequestReview& review) {
  if (!is_lower_hex_text(review.review_id, 64)) return fail(std::string(kReviewChanged));
  auto identity = TRY(review_identity(review));
  if (identity != review.review_id) return fail(std::string(kReviewChanged));
  return {};
}

}  // namespace tessaline::terminal::context_request_review

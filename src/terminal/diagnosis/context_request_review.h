// The request review's identity: which version tag a review is digested
// under, and whether a retained review is still the review its identity
// names.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "src/terminal_provider/records/request_review_record.h"

namespace tessaline::terminal::context_request_review {

inline constexpr std::string_view kReviewChanged =
    "Local request review changed. Review the request again.";
inline constexpr std::string_view kUnknownReviewVersion = "Unknown request review version.";

// The version tag a review is digested under: "varex-inference-review-3"
// for a saved context, "varex-inference-review-4" for a live one; none for
// any other version.
std::optional<std::string_view> review_version_tag(std::uint8_t schema_version);

// The lower-case hexadecimal SHA-256 of [tag, the review with an empty
// review_id]; the review itself is left as it is. The digested text is
// wiped.
[[nodiscard]] Result<std::string> review_identity(const terminal_provider::RequestReview& review);

// The review is still the review its review_id names.
[[nodiscard]] Result<void> check_request_review_changed(
    const terminal_provider::RequestReview& review);

}  // namespace tessaline::terminal::context_request_review

/*
 * Builds the acknowledgement text for a provider request together with a JSON intent describing
 * the same request. The request must first prove current and its review must verify; then a short
 * lifetime is set, and text and intent are filled from the same destination and wire preview so
 * that they agree. A failed step returns an error and no partial result. The clock helper supplies
 * Unix time, with one fixed error for any clock failure.
 */
#include "src/terminal/diagnosis/context_provider_consent.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "common/uuid.h"
#include "src/terminal/diagnosis/diagnosis_request.h"
#include "src/terminal/diagnosis/request_review.h"

namespace tessaline::terminal::context_provider_consent {
namespace {

constexpr std::uint64_t kLongestConsentSeconds = 120;
// Whole numbers up to this limit are exact in a double, the form in which many JSON readers hold
// numbers.
constexpr std::uint64_t kSafeIntegerLimit = std::uint64_t{1} << 53;

// A missing member or a non-object gives a shared null, so lookups can be chained without checks
// in between. The reference otherwise points into `value`, which must outlive it.
const Json& lookup(const Json& value, std::string_view name) {
  static const Json null_value;
  if (!value.is_object()) return null_value;
  const auto found = value.find(name);
  return found == value.end() ? null_value : *found;
}

// Whole seconds left before the deadline, rounded down; 0 once it passed.
std::uint64_t seconds_left(const diagnosis_request::DiagnosisRequest& request) {
  const auto now = request.flight->clock->steady_now();
  // Returning early keeps a negative difference from turning into a huge unsigned number of
  // seconds.
  if (now >= request.deadline) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(request.deadline - now).count());
}

std::string bare_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

Result<ProviderConsentReview> review_provider_consent(
    const context_request_ownership::OriginalRequest& request, std::uint64_t issued_at,
    RandomSource& random) {
  const terminal_provider::RequestReview& review = request.review;
  const session::Binding authority = review.binding;
  const diagnosis_request::DiagnosisRequest& diagnosis = *request.diagnosis;
  TRY(diagnosis_request::check_diagnosis_request_current(diagnosis, authority));
  // The review and the diagnosis arrive as separate parts of the request; equal ids tie them
  // together before values from both enter one intent.
  if (diagnosis.request_id != review.review_id) {
    return fail(std::string(diagnosis_request::kReviewIdentityChanged));
  }
  // The question shown at the end comes from this verified payload.
  const terminal_provider::Payload payload =
      TRY(terminal_provider::verify_diagnosis_request_review(authority, request.context, review));
  // The variant may hold something other than a complete wire preview; then there is no body
  // digest or size to acknowledge.
  const auto* wire = std::get_if<terminal_provider::PreparedWirePreview>(&review.wire_request);
  if (wire == nullptr) {
    return fail("Review a complete provider request before acknowledging it.");
  }
  // With issued_at 1000 and 300 seconds left the consent ends at 1120; with 45.9 seconds left it
  // ends at 1045.
  const std::uint64_t expires_at =
      issued_at + std::min(seconds_left(diagnosis), kLongestConsentSeconds);
  // Less than one second left rounds to zero and is refused as expired. The first test also
  // catches a sum that wrapped around, the second a time too large for exact JSON numbers.
  if (expires_at <= issued_at || expires_at >= kSafeIntegerLimit) {
    return fail("Local request expired. Prepare a new review.");
  }
  // The references below point into this value, so it has to stay alive and unmodified until the
  // text is built.
  const Json destination = records::write_json(review.destination);
  if (!destination.is_object()) return fail("Original destination invalid.");
  const Json& profile = lookup(destination, "profile");
  const Json& models = lookup(profile, "models");
  static const Json null_value;
  // Only the first listed model is used; an empty or malformed list gives null and fails the model
  // identity check further down.
  const Json& model = models.is_array() && !models.empty() ? models.front() : null_value;

  Json operation = Json::object();
  operation["kind"] = "provider";
  operation["provider_id"] = lookup(profile, "provider_id");
  operation["model_id"] = lookup(model, "model_id");
  operation["endpoint"] = lookup(profile, "endpoint");
  operation["upstream"] = lookup(model, "upstream");
  operation["classification"] = "restricted";
  operation["redacted_content_digest"] = review.payload_digest;
  // The empty list and the false fallback match the closing sentence of the text, which says
  // neither is covered.
  operation["redirects"] = Json::array();
  operation["fallback"] = false;

  Json intent = Json::object();
  intent["schema_version"] = 1;
  intent["kind"] = "provider_consent";
  intent["tenant_id"] = authority.tenant_id;
  intent["workspace_id"] = authority.workspace_id;
  // Drawn anew on each call, so reviewing the same request twice gives two consent ids.
  intent["consent_id"] = TRY(uuid::random_v4(random));
  intent["actor_id"] = authority.owner_id;
  intent["device_id"] = authority.device_id;
  intent["session_id"] = authority.session_id;
  intent["review_id"] = review.review_id;
  intent["review_generation"] = diagnosis.generation;
  intent["context_id"] = review.context_id;
  intent["payload_digest"] = review.payload_digest;
  intent["wire_digest"] = wire->body_digest;
  intent["wire_bytes"] = wire->body_bytes;
  intent["registry_generation"] = review.destination.registry_generation;
  intent["capability"] = review.destination.capability;
  intent["issued_at"] = issued_at;
  intent["expires_at"] = expires_at;
  intent["operation"] = std::move(operation);

  // The endpoint pin is optional: it appears in the text when it is a string, and its absence is
  // no error.
  const Json& slug = lookup(model, "router_endpoint_slug");
  // These four values were already copied into the operation unchecked; the checks here keep an
  // intent with missing or non-string values from being returned.
  if (!lookup(profile, "provider_id").is_string()) return fail("Provider identity invalid.");
  if (!lookup(model, "model_id").is_string()) return fail("Model identity invalid.");
  if (!lookup(profile, "endpoint").is_string()) return fail("Endpoint invalid.");
  if (!lookup(model, "upstream").is_string()) return fail("Upstream invalid.");

  SecretString text;
  text.append("Acknowledge this exact request?\n\nProvider: ");
  text.append(bare_text(lookup(profile, "provider_id")));
  text.append("\nModel: ");
  text.append(bare_text(lookup(model, "model_id")));
  text.append("\nDeclared endpoint: ");
  text.append(bare_text(lookup(profile, "endpoint")));
  text.append("\nDeclared upstream: ");
  text.append(bare_text(lookup(model, "upstream")));
  if (slug.is_string()) {
    text.append("\nDeclared router endpoint pin: ");
    text.append(slug.get_ref<const std::string&>());
  }
  text.append("\nData class: Restricted\nEvidence sources: ");
  text.append(std::to_string(review.source_count));
  text.append("\nFull request: ");
  // Size and digest are the wire preview's, the same two values stored as wire_bytes and
  // wire_digest, not the payload digest.
  text.append(std::to_string(wire->body_bytes));
  text.append(" UTF-8 bytes\nSHA-256: ");
  text.append(wire->body_digest);
  text.append("\n\nRedacted question:\n");
  text.append(payload.question.view());
  text.append(
      "\n\nOnly consent metadata will be recorded. Nothing is sent to the model. Routing and "
      "policy remain unverified. No fallback or redirects are covered. Consent expires with this "
      "local review.");
  return ProviderConsentReview{std::move(text), std::move(intent)};
}

Result<std::uint64_t> read_policy_clock(const Clock& clock) {
  Result<std::uint64_t> now = current_unix_time(clock);
  // The clock's own error is replaced, so callers see one message whatever the cause.
  if (!now) return fail(std::string(kPolicyClockUnavailable));
  return now;
}

}  // namespace tessaline::terminal::context_provider_consent

/*
 * Covers a consent from its signature to the prepared response. sign_consent_intent turns a review
 * into a proof; consent_signed_by checks the proof's signature, verify_retained_consent its
 * content against the retained request, and verify_consent_outcome a reply against the proof.
 * prepare_original_response verifies the request review and claims the response attempt. None of
 * these five calls another, so a caller that needs several of the checks makes each one itself.
 */
#include "src/terminal/diagnosis/consent.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/hex.h"
#include "common/json_equality.h"
#include "common/secret.h"
#include "common/uuid.h"
#include "src/records/canonical_json.h"
#include "src/terminal/diagnosis/request_review.h"

namespace tessaline::terminal_provider {
namespace {

constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991;

constexpr std::string_view kOutcomeInvalid = "Consent outcome invalid.";
constexpr std::string_view kOutcomeDiffers = "Consent outcome differs from the original request.";
constexpr std::string_view kStateInvalid = "Consent state invalid.";
constexpr std::string_view kTimestampInvalid = "Consent timestamp invalid.";
constexpr std::string_view kExpiryInvalid = "Consent expiry invalid.";
constexpr std::string_view kLifecycleInvalid = "Consent outcome lifecycle invalid.";

// The exact member set of a consent: together with the size test in verify_consent_outcome,
// finding these eight names also proves that there is no ninth member.
constexpr std::array<std::string_view, 8> kConsentMembers = {
    "intent",      "intent_digest", "operation_digest",  "state",
    "recorded_at", "closed_at",     "egress_authorized", "upstream_verified"};

// The static null gives the reference something lasting to point at when the member is absent. A
// missing member and a null one therefore look alike; a found one is valid only while the object
// is unchanged.
const Json& member_or_null(const Json& object, std::string_view name) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto found = object.find(name);
  return found == object.end() ? null_value : *found;
}

// A missing or null member is not false: the flag has to be present as a boolean.
bool is_false(const Json& value) {
  return value.is_boolean() && !value.get<bool>();
}

// A missing member and one that is not an unsigned integer both give nullopt, so callers need no
// separate presence test.
std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view name) {
  const Json& value = member_or_null(object, name);
  if (!is_unsigned_integer(value)) return std::nullopt;
  return value.get<std::uint64_t>();
}

// Whether `digest` is a text equal to the digest of the canonical JSON of
// `value`; the canonical writer's failure is the caller's answer.
Result<bool> digest_matches(const Json& digest, const Json& value) {
  // Made before the type of the digest is looked at, so an encoding failure takes precedence over
  // a mismatch.
  auto canonical = TRY(terminal_identity::canonical_json_bounded(value, kConsentCanonicalBound));
  return digest.is_string() &&
         digest.get_ref<const std::string&>() == crypto::sha256_hex(canonical);
}

// The members that bind the reply to the proof and the ticket.
Result<void> check_reply_binding(const terminal::context_request_ownership::ReviewTicket& ticket,
                                 const Json& intent, const Json& consent) {
  const auto differs = [] { return fail(std::string(kOutcomeDiffers)); };
  // Once the reply's intent equals the local one, the digests below are computed from the local
  // intent and test what the reply claims for it.
  if (!json_equal(member_or_null(consent, "intent"), intent)) return differs();
  if (!is_false(member_or_null(consent, "egress_authorized"))) return differs();
  if (!is_false(member_or_null(consent, "upstream_verified"))) return differs();
  auto intent_ok = TRY(digest_matches(member_or_null(consent, "intent_digest"), intent));
  if (!intent_ok) return differs();
  auto operation_ok = TRY(digest_matches(member_or_null(consent, "operation_digest"),
                                         member_or_null(intent, "operation")));
  if (!operation_ok) return differs();
  const Json& review_id = member_or_null(intent, "review_id");
  if (!review_id.is_string() || review_id.get_ref<const std::string&>() != ticket.review_id) {
    return differs();
  }
  // An empty optional is unequal to any generation, so a missing or malformed review_generation is
  // refused here too.
  if (unsigned_member(intent, "review_generation") != ticket.generation) return differs();
  return {};
}

// Ties closed_at to the state. With recorded_at 100, "revoked" holds for a closed_at of 100 or 150
// but not for 99 or null, while "recorded" holds only for null. An unknown state never holds.
bool lifecycle_holds(std::string_view state, const Json& closed_at, std::uint64_t recorded_at) {
  if (state == "recorded" || state == "expired" || state == "stale") return closed_at.is_null();
  if (state == "consumed" || state == "revoked") {
    if (!is_unsigned_integer(closed_at)) return false;
    const auto closed = closed_at.get<std::uint64_t>();
    return closed >= recorded_at && closed <= kMaxSafeInteger;
  }
  return false;
}

}  // namespace

Result<context_consent::ConsentProof> sign_consent_intent(
    terminal::context_provider_consent::ProviderConsentReview review,
    const terminal_identity::DeviceKey& device_key) {
  // The text is not part of what is signed. Wiping comes before the first step that can fail, so
  // no early return skips it.
  review.acknowledgement_text.wipe();
  auto canonical =
      TRY(terminal_identity::canonical_json_bounded(review.intent, kConsentCanonicalBound));
  // Tag, line feed, canonical JSON: consent_signed_by builds the same bytes, so the two must
  // change together or signatures stop verifying.
  std::string message;
  message.reserve(kConsentIntentTag.size() + 1 + canonical.size());
  message.append(kConsentIntentTag).append(1, '\n').append(canonical);
  auto signature = TRY(device_key.sign_text(std::string_view(message)));
  return context_consent::ConsentProof{std::move(review.intent), std::move(signature)};
}

Result<bool> consent_signed_by(const context_consent::ConsentProof& proof,
                               std::string_view public_key) {
  const std::optional<std::vector<std::uint8_t>> key = base64url_decode(public_key);
  const std::optional<std::vector<std::uint8_t>> signature = base64url_decode(proof.signature);
  // The sizes must be known before the fixed-size spans are built over the vectors. A malformed
  // key or signature answers false, while a failed encoding answers an error, so callers tell the
  // two apart.
  if (!key || key->size() != 32 || !signature || signature->size() != 64) return false;
  const std::string canonical =
      TRY(terminal_identity::canonical_json_bounded(proof.intent, kConsentCanonicalBound));
  std::string message;
  message.reserve(kConsentIntentTag.size() + 1 + canonical.size());
  message.append(kConsentIntentTag).append(1, '\n').append(canonical);
  return crypto::ed25519_verify_strict(
      std::span<const std::uint8_t, 32>(key->data(), 32),
      std::span<const std::uint8_t, 64>(signature->data(), 64),
      std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

Result<context_consent::ConsentOutcome> verify_consent_outcome(
    const terminal::context_request_ownership::ReviewTicket& ticket,
    const context_consent::ConsentProof& proof, Json reply) {
  // The reply may hold the consent and nothing beside it; an extra member is refused.
  if (!reply.is_object() || reply.size() != 1 || !reply.contains("consent")) {
    return fail(std::string(kOutcomeInvalid));
  }
  const Json& consent = reply["consent"];
  if (!consent.is_object() || consent.size() != kConsentMembers.size()) {
    return fail(std::string(kOutcomeDiffers));
  }
  for (std::string_view name : kConsentMembers) {
    if (!consent.contains(name)) return fail(std::string(kOutcomeDiffers));
  }
  const Json& intent = proof.intent;
  TRY(check_reply_binding(ticket, intent, consent));

  const Json& state = consent["state"];
  if (!state.is_string()) return fail(std::string(kStateInvalid));
  const auto recorded_at = unsigned_member(consent, "recorded_at");
  const auto issued_at = unsigned_member(intent, "issued_at");
  // issued_at needs no upper bound of its own, since the lifecycle test below keeps it at or under
  // recorded_at.
  if (!recorded_at || *recorded_at > kMaxSafeInteger || !issued_at) {
    return fail(std::string(kTimestampInvalid));
  }
  const auto expires_at = unsigned_member(intent, "expires_at");
  if (!expires_at) return fail(std::string(kExpiryInvalid));
  const std::string& word = state.get_ref<const std::string&>();
  // The start counts and the end does not: with issued_at 100 and expires_at 220, a recorded_at of
  // 100 or 219 passes and 220 is refused.
  if (!(*issued_at <= *recorded_at && *recorded_at < *expires_at) ||
      !lifecycle_holds(word, consent["closed_at"], *recorded_at)) {
    return fail(std::string(kLifecycleInvalid));
  }
  return context_consent::build_consent_outcome(ticket, word, &proof);
}

Result<void> verify_retained_consent(
    const context_consent::ConsentProof& proof,
    const terminal::context_request_ownership::OriginalRequest& original) {
  const Json& intent = proof.intent;
  const auto issued_at = unsigned_member(intent, "issued_at");
  if (!issued_at) return fail(std::string(kTimestampInvalid));
  // Rebuilds the intent from the retained request at the proof's own issue time, so that the
  // comparison at the end can cover the whole object.
  auto expected =
      TRY(terminal::context_provider_consent::review_provider_consent(original, *issued_at));
  expected.acknowledgement_text.wipe();
  const Json& consent_id = member_or_null(intent, "consent_id");
  // consent_id and expires_at are copied from the proof, so the final comparison cannot judge
  // them; the UUID and lifetime tests do that instead.
  expected.intent["consent_id"] = consent_id;
  const auto expires_at = unsigned_member(intent, "expires_at");
  if (!expires_at) return fail(std::string(kExpiryInvalid));
  // The first test keeps the unsigned subtraction from wrapping. Issued at 100, a consent may
  // expire at 101 up to 220, a lifetime of 120; 221 is refused.
  if (*expires_at <= *issued_at || *expires_at - *issued_at > 120 || !consent_id.is_string() ||
      !uuid::is_uuid(consent_id.get_ref<const std::string&>())) {
    return fail("Original consent invalid.");
  }
  expected.intent["expires_at"] = *expires_at;
  // Only the signature's length is tested here; whether a given key made it is for
  // consent_signed_by to answer.
  if (!json_equal(intent, expected.intent) || proof.signature.size() != kConsentSignatureChars) {
    return fail("Consent differs from the retained original request.");
  }
  return {};
}

namespace {

// Run both before and after the wire request is rebuilt, so a request that stops being current in
// between is noticed. The ticket's generation is checked for range only; prepare_original_response
// compares it with the diagnosis.
Result<void> check_original_identity(
    const terminal::context_request_ownership::OriginalRequest& original,
    const terminal::session::Binding& binding,
    const terminal::context_request_ownership::ReviewTicket& ticket) {
  if (!is_lower_hex_text(ticket.review_id, 64) || ticket.generation == 0 ||
      ticket.generation > kMaxSafeInteger) {
    return fail(std::string(terminal::context_request_ownership::kTicketInvalid));
  }
  TRY(terminal::diagnosis_request::check_diagnosis_request_current(*original.diagnosis, binding));
  if (original.diagnosis->request_id != ticket.review_id) {
    return fail(std::string(terminal::diagnosis_request::kReviewIdentityChanged));
  }
  return {};
}

}  // namespace

Result<PreparedOriginalResponse> prepare_original_response(
    const terminal::context_request_ownership::OriginalRequest& original,
    const terminal::session::Binding& binding,
    const terminal::context_request_ownership::ReviewTicket& ticket) {
  const RequestReview& review = original.review;
  TRY(check_original_identity(original, binding, ticket));
  {
    // Only the verdict is wanted; the block destroys the returned payload at once.
    const Payload checked = TRY(verify_diagnosis_request_review(binding, original.context, review));
  }
  ProviderWireRequest request = TRY(rebuild_reviewed_wire_request(
      review.destination, review.payload.view(), review.wire_request));
  TRY(check_original_identity(original, binding, ticket));
  if (ticket.generation != original.diagnosis->generation) {
    return fail("Original response generation changed.");
  }
  {
    const Payload checked = TRY(verify_diagnosis_request_review(binding, original.context, review));
  }
  const auto* wire = std::get_if<PreparedWirePreview>(&review.wire_request);
  if (wire == nullptr) return fail("Original response requires a complete wire review.");
  // Claimed after the identity, review and generation checks, so a refusal by one of them leaves
  // the attempt unclaimed.
  auto claim = TRY(terminal::diagnosis_request::claim_original_response_attempt(
      original.diagnosis, binding, ticket.review_id));
  // A protocol refused here drops the claim, which cancels the request.
  const bool live = TRY(parse_diagnosis_protocol(wire->protocol));
  // The claim moves into the result, so from here it lives as long as the prepared response.
  return PreparedOriginalResponse{
      std::move(request), binding, ticket.review_id, ticket.generation,     wire->model_id,
      wire->stream,       live,    review.payload,   review.payload_digest, std::move(claim)};
}

}  // namespace tessaline::terminal_provider

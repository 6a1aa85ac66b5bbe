/*
 * Builds the consent route requests of a send and checks the answers, without sending anything
 * itself. The three requests share one builder, so they go through the same consent id check, path
 * prefix and signed body and differ in their suffix. A consume answer that passes yields a
 * `ConsumedOriginal`, which the retained state request and its check take as input, so consumption
 * has to come first. Nothing is kept between calls.
 */
#include "src/terminal/diagnosis/consumption.h"

#include <string>
#include <utility>

#include "common/json_equality.h"
#include "src/records/canonical_bytes.h"
#include "src/records/workspace_scope.h"
#include "src/terminal/diagnosis/consent.h"

namespace tessaline::context_consent {
namespace {

constexpr std::string_view kConsentUnavailable = "Original consent unavailable.";
constexpr std::string_view kConsentEncodingFailed = "Consent encoding failed.";
constexpr std::string_view kNotConsumed =
    "Original consumption was not confirmed. No send is allowed.";
constexpr std::string_view kDigestInvalid = "Original digest invalid.";
constexpr std::string_view kChangedAfterConsumption =
    "Original authority or configuration changed after consumption.";
constexpr std::string_view kPolicyNotVerified =
    "Current original request policy could not be verified.";

// The proof as the body {"intent", "signature"}; a text that is not UTF-8
// cannot be written, and is refused here rather than by the sender.
Result<Json> proof_body(const ConsentProof& proof) {
  Json body = serialize_consent_proof(proof);
  try {
    (void)body.dump();
  } catch (const Json::exception&) {
    return fail(std::string(kConsentEncodingFailed));
  }
  return body;
}

// The suffix picks the route: consent id "c1" with "/consume" gives a path ending in
// "/providers/consents/c1/consume". Origin and account generation are taken from the authority, so
// the sender can tell whether the account has moved since that authority was bound.
Result<ConsentApiCall> consent_route_call(const terminal::session::Binding& authority,
                                          const ConsentProof& proof, std::string_view suffix) {
  const Json& intent = proof.intent;
  // `contains` must come before the index, because reading an absent member through a const Json
  // is undefined; the string test keeps `get` below from throwing.
  if (!intent.is_object() || !intent.contains("consent_id") || !intent["consent_id"].is_string()) {
    return fail(std::string(kConsentUnavailable));
  }
  const std::string prefix =
      TRY(records::validate_terminal_scope(authority.tenant_id, authority.workspace_id));
  std::string path = prefix + "/providers/consents/" + intent["consent_id"].get<std::string>() +
                     std::string(suffix);
  Json body = TRY(proof_body(proof));
  return ConsentApiCall{authority.origin, std::move(path), std::move(body),
                        authority.account_generation};
}

Json member_or_null(const Json& object, const char* name) {
  const auto found = object.find(name);
  return found == object.end() ? Json() : *found;
}

}  // namespace

Result<ConsentApiCall> build_consume_request(const ClaimedOriginal& claimed) {
  return consent_route_call(claimed.authority, claimed.proof, kConsumeSuffix);
}

Result<ConsumedOriginal> check_consume_response(const ClaimedOriginal& claimed,
                                                const Json& response) {
  // A reply can verify and still carry another state word, so the state is tested separately.
  // Verification takes its own copy of the reply, which leaves `response` intact for the "consent"
  // member read below.
  const ConsentOutcome outcome =
      TRY(terminal_provider::verify_consent_outcome(claimed.ticket, claimed.proof, response));
  if (outcome.state != "consumed") return fail(std::string(kNotConsumed));
  return ConsumedOriginal{claimed.authority, claimed.proof, response.at("consent")};
}

Result<ConsentApiCall> build_local_result_policy_request(
    const terminal::session::Binding& authority, const ConsentProof& proof) {
  return consent_route_call(authority, proof, kLocalResultPolicySuffix);
}

Result<ConsentApiCall> build_local_retained_state_request(const ConsumedOriginal& consumed) {
  ConsentApiCall call = TRY(build_local_result_policy_request(consumed.authority, consumed.proof));
  // Swaps the suffix in place: the 20 characters of "/local-result-policy" come off the end before
  // the new one goes on. This relies on the builder putting the suffix last.
  call.path.resize(call.path.size() - kLocalResultPolicySuffix.size());
  call.path += kLocalRetainedStateSuffix;
  return call;
}

Result<void> check_retained_state_response(const ConsumedOriginal& consumed, const Json& response,
                                           const Json& authorized_configuration) {
  const auto changed = [] { return fail(std::string(kChangedAfterConsumption)); };
  // The count refuses extra members. A missing one reads as null through `member_or_null`, which
  // the string and boolean tests below turn into a refusal.
  if (!response.is_object() || response.size() != 4) return changed();
  const Json kind = member_or_null(response, "kind");
  if (!kind.is_string() || kind.get<std::string>() != "retained_local_original") return changed();
  const Json dispatch = member_or_null(response, "dispatch_authorized");
  // Only a literal false passes; true, null and a missing member are refused alike.
  if (!dispatch.is_boolean() || dispatch.get<bool>()) return changed();
  if (!json_equal(member_or_null(response, "configuration"), authorized_configuration)) {
    return changed();
  }
  // Recomputed from the consent copied out of the consume answer, which ties this reply to that
  // very consumption. A digest that cannot be computed gets its own sentence, apart from a
  // mismatch.
  const auto digest = records::canonical_digest_value(consumed.consent);
  if (!digest) return fail(std::string(kDigestInvalid));
  const Json consumed_digest = member_or_null(response, "consumed_digest");
  if (!consumed_digest.is_string() || consumed_digest.get<std::string>() != *digest) {
    return changed();
  }
  return {};
}

Result<std::uint64_t> check_original_policy_allowed(
    const context_provider_policy::PolicyOutcome& outcome, std::uint64_t now) {
  // Presence is tested first because the last test dereferences the optional. The expiry second
  // itself is already too late: an expiry of 1000 passes at 999 and fails at 1000.
  if (!outcome.expires_at || outcome.state != "allow" || !(*outcome.expires_at > now)) {
    return fail(std::string(kPolicyNotVerified));
  }
  return *outcome.expires_at;
}

}  // namespace tessaline::context_consent

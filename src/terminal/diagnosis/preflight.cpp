/*
 * Decides whether a provider request may go ahead by holding the policy answer against the
 * retained request, its consent, the synchronized policy and the target. Control runs from the
 * original request through the answer's shape and consent to either a plain denial or the full
 * allowance checks, and the first failing step ends it. The allowance checks settle one expiry
 * first and pass it on, so that documents, authority and consent are measured against the same
 * lifetime. A delivered local result takes the same path, once its record is tied to the consumed
 * consent.
 */
#include "src/terminal/diagnosis/preflight.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/json_equality.h"
#include "src/records/canonical_bytes.h"
#include "src/terminal/context/context.h"
#include "src/terminal/diagnosis/consent.h"
#include "src/terminal/diagnosis/consumption.h"
#include "src/terminal/diagnosis/diagnosis_request.h"
#include "terminal-policy/src/adapters.h"
#include "terminal-policy/src/boundary.h"
#include "terminal-policy/src/envelope.h"
#include "terminal-policy/src/policy_receipt.h"
#include "terminal-policy/src/policy_trust.h"

namespace tessaline::context_provider_policy {

using terminal::context_request_ownership::OriginalRequest;
using terminal::context_request_ownership::ReviewTicket;
using terminal::session::Binding;

namespace {

// 2^53, the bound below which a double holds each integer exactly. It is exclusive for the clock
// and the configuration version, and keeps adding the 60-second limit to `now` far from overflow.
constexpr std::uint64_t kSafeLimit = std::uint64_t{1} << 53;

constexpr std::array<std::string_view, 9> kPreflightMembers = {
    "consent",    "request",           "authority",        "trust", "receipt", "configuration",
    "expires_at", "egress_authorized", "upstream_verified"};
// The order counts: receipt_allows_egress compares position by position.
constexpr std::array<std::string_view, 3> kRequiredObligations = {"explicit_consent",
                                                                  "final_redaction", "no_fallback"};
// The length of this list also caps a rule's classification list.
constexpr std::array<std::string_view, 4> kKnownClassifications = {"public", "internal",
                                                                   "restricted", "confidential"};

std::unexpected<Error> unverified() {
  return fail(std::string(kTargetUnverified));
}

// The condition is evaluated in full before the call, so a caller that reads an optional inside it
// must put the presence test first and rely on && to stop.
Result<void> require(bool holds) {
  if (!holds) return unverified();
  return {};
}

// A missing member, a null member and a non-object all read as null, which lets lookups nest.
// Where absence matters, the caller must test for it separately. The reference points into
// `object`, so it must not outlive it.
const Json& member(const Json& object, std::string_view name) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto found = object.find(name);
  return found == object.end() ? null_value : *found;
}

bool is_text(const Json& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// Equal counts plus the presence of each name rule out extra members, provided the names in the
// list are distinct.
bool has_exactly_members(const Json& value, std::span<const std::string_view> names) {
  if (!value.is_object() || value.size() != names.size()) return false;
  return std::ranges::all_of(names, [&](std::string_view name) { return value.contains(name); });
}

// {"schema_version": 1, "operation": the consent's operation, "prior_digest": null}.
Json expected_request(const Json& intent) {
  Json request = Json::object();
  request["schema_version"] = 1;
  request["operation"] = member(intent, "operation");
  request["prior_digest"] = nullptr;
  return request;
}

// Measures the compact rewritten text, not the bytes received. The replace handler keeps invalid
// UTF-8 from throwing; such bytes are counted as their replacement character. Exactly 131072 bytes
// still passes.
bool within_text_bound(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace).size() <= kMaxPreflightBytes;
}

// The ticket names the original request and its consent is
// still the retained consent to exactly that request.
Result<void> check_original(const OriginalRequest& original,
                            const context_consent::ConsentProof& consent,
                            const ReviewTicket& ticket) {
  // The ticket is checked before the request it names. The original must hold a diagnosis request,
  // since it is dereferenced here and again in verify_allowance.
  TRY(terminal::context_request_ownership::check_local_request_ticket(ticket));
  const Binding& requester = original.review.binding;
  const auto& diagnosis = *original.diagnosis;
  TRY(terminal::diagnosis_request::check_diagnosis_request_current(diagnosis, requester));
  // The length test stops two equal but malformed ids, such as two empty ones, from matching. This
  // refusal has its own sentence, unlike the generation check after it.
  if (diagnosis.request_id.size() != 64 || diagnosis.request_id != ticket.review_id) {
    return fail(std::string(terminal::diagnosis_request::kReviewIdentityChanged));
  }
  TRY(require(diagnosis.generation == ticket.generation));
  TRY(terminal_provider::verify_retained_consent(consent, original));
  return {};
}

// A denial is taken only in its plain form: nothing of an allowance, and
// the receipt of the boundary's own evaluator and schema.
Result<PolicyOutcome> accept_denial(const Preflight& preflight, const ReviewTicket& ticket,
                                    const Json& intent) {
  // An expiry, authority, trust manifest or configuration beside a denial makes the answer
  // contradictory, so it is refused instead of being read as a denial. The request is not tested
  // here because both callers have already settled whether it may be present.
  TRY(require(!preflight.expires_at && !preflight.authority && !preflight.trust &&
              !preflight.configuration && preflight.receipt.evaluator == policy::kPolicyEvaluator &&
              preflight.receipt.schema == policy::kBoundarySchema));
  return make_policy_outcome(ticket.review_id, ticket.generation, intent, PolicyDecision::deny);
}

// The preflight's own lifetime against now, the consent and the
// policy.
Result<std::uint64_t> allowance_lifetime(const Preflight& preflight, const WorkspacePolicy& policy,
                                         std::uint64_t now, std::uint64_t consent_expires_at) {
  // Presence comes first because the next lines dereference both optionals.
  TRY(require(preflight.expires_at.has_value() && preflight.configuration.has_value()));
  const std::uint64_t expires = *preflight.expires_at;
  const Configuration& configuration = *preflight.configuration;
  const std::uint64_t policy_expires = policy.outcome.expires_at;
  // With now = 1000 the expiry must lie in 1001 to 1060; a consent ending at 1030 lowers the top
  // to 1030. Ending together with the consent or the policy is allowed, ending at `now` is not.
  // The sum cannot wrap because the caller has already bounded `now`.
  TRY(require(configuration.version >= 1 && configuration.version < kSafeLimit &&
              policy::is_hex_digest_64(configuration.digest) && policy.outcome.usable_policy &&
              now < policy_expires && now < expires && expires <= now + kLongestPreflightSeconds &&
              expires <= consent_expires_at && expires <= policy_expires));
  return expires;
}

// The trust manifest the policy was accepted under, and the
// bundle it holds, both still in force for the preflight's lifetime.
Result<void> check_policy_documents(const Preflight& preflight, const WorkspacePolicy& policy,
                                    std::uint64_t now, std::uint64_t expires) {
  TRY(require(policy.outcome.bundle.has_value() && preflight.trust.has_value()));
  const policy::boundary::State& state = policy.outcome.state;
  auto manifest = policy::check_trust_manifest(policy.roots, state, now, *preflight.trust);
  if (!manifest) return unverified();
  const auto manifest_digest = policy::digest_trust_manifest(*manifest);
  // A manifest that passes its own check must still be the one the state holds: if the state is at
  // version 7, a valid version 8 is refused. The keys must match too, because verify_allowance
  // later checks the authority with the policy's keys, not the manifest's.
  TRY(require(manifest->version == state.trust_version && manifest->keys == policy.trust_keys &&
              state.trust_digest.has_value() && manifest_digest == state.trust_digest));
  const policy::Bundle& bundle = *policy.outcome.bundle;
  const auto bundle_digest = policy::digest_policy_bundle(bundle);
  // The bundle is in force from activates_at up to, but not including, expires_at. Revocation is
  // inclusive: revision 5 fails once revoked_through is 5. The preflight may end together with the
  // bundle or the manifest, but not after them.
  TRY(require(state.bundle_digest.has_value() && bundle_digest == state.bundle_digest &&
              bundle.revision == state.revision && bundle.revision > state.revoked_through &&
              bundle.activates_at <= now && now < bundle.expires_at &&
              expires <= bundle.expires_at && expires <= manifest->expires_at));
  return {};
}

// Accepts a non-empty list of distinct known words that includes "restricted". So {"internal",
// "restricted"} passes, while {"public"} and {"restricted", "restricted"} fail.
bool classifications_allowed(const std::vector<std::string>& classifications) {
  if (classifications.empty() || classifications.size() > kKnownClassifications.size()) {
    return false;
  }
  for (std::size_t i = 0; i < classifications.size(); ++i) {
    if (std::find(kKnownClassifications.begin(), kKnownClassifications.end(),
                  std::string_view(classifications[i])) == kKnownClassifications.end()) {
      return false;
    }
    // Comparing with earlier entries is enough to find a duplicate, and the size cap keeps this to
    // six comparisons at most.
    for (std::size_t j = 0; j < i; ++j) {
      if (classifications[j] == classifications[i]) return false;
    }
  }
  return std::find(classifications.begin(), classifications.end(), "restricted") !=
         classifications.end();
}

// The authority is the requester's, under exactly the held bundle,
// for exactly this target, and lives no longer than the preflight.
bool authority_matches(const policy::Authority& authority, const policy::Bundle& bundle,
                       const policy::boundary::State& state, const Binding& requester,
                       const CheckedTargetSnapshot& target, std::uint64_t now,
                       std::uint64_t expires) {
  // The scope has to agree with the bundle, the policy state and the requester, so none of them
  // can stand in for another. The authority's expiry must equal the preflight's, not just cover
  // it. The single-provider condition is what lets verify_allowance take the front element.
  return authority.scope == bundle.scope && authority.scope == state.scope &&
         authority.scope.tenant_id == requester.tenant_id &&
         authority.scope.workspace_id == requester.workspace_id &&
         authority.actor_id == requester.owner_id && authority.device_id == requester.device_id &&
         authority.schema == bundle.schema && authority.evaluator == bundle.evaluator &&
         authority.normalization_version == bundle.normalization_version &&
         authority.policy_source == bundle.policy_source &&
         authority.policy_revision == bundle.revision &&
         authority.target == authority_target_of_snapshot(target) && !authority.adapter &&
         authority.issued_at <= now && authority.expires_at == expires &&
         expires <= authority.membership_expires_at && authority.providers.size() == 1;
}

// The one provider rule is exactly the consented operation.
bool rule_matches_operation(const policy::ProviderRule& rule, const Json& operation) {
  // A field missing from the operation reads as null and fails is_text, so it cannot match even an
  // empty rule value. A rule that lists redirects is refused.
  return is_text(member(operation, "provider_id"), rule.provider_id) &&
         is_text(member(operation, "model_id"), rule.model_id) &&
         is_text(member(operation, "endpoint"), rule.endpoint) &&
         is_text(member(operation, "upstream"), rule.upstream) && rule.redirects.empty() &&
         classifications_allowed(rule.classifications);
}

// The authority's consent binding is the signed consent's.
bool consent_matches(const std::optional<policy::Consent>& bound, const Json& intent,
                     std::uint64_t consent_expires_at) {
  if (!bound) return false;
  // The digest is recomputed from the consent's own operation; if it cannot be computed, the
  // consent does not match. The bound expiry must be equal, so an earlier one fails as well.
  const auto operation_digest = records::canonical_digest_value(member(intent, "operation"));
  return operation_digest && bound->operation_digest == *operation_digest &&
         is_text(member(intent, "payload_digest"), bound->redacted_content_digest) &&
         bound->expires_at == consent_expires_at;
}

bool receipt_allows_egress(const policy::Receipt& receipt) {
  // The four-iterator form of std::equal also compares lengths, so a missing, extra or reordered
  // obligation fails.
  return receipt.application_decision == "Allow" && receipt.risk == "egress" &&
         std::equal(receipt.obligations.begin(), receipt.obligations.end(),
                    kRequiredObligations.begin(), kRequiredObligations.end()) &&
         !receipt.fallback_authorized;
}

// An allowing preflight's documents, authority, rule and consent, each
// still in force and matching; the answer is its expiry.
Result<std::uint64_t> verify_allowance(const OriginalRequest& original, const Json& intent,
                                       const WorkspacePolicy& policy,
                                       const CheckedTargetSnapshot& target, std::uint64_t now,
                                       const Preflight& preflight, std::uint64_t consent_expires_at,
                                       const ReviewTicket& ticket) {
  const Binding& requester = original.review.binding;
  // This expiry is the yardstick for the steps below, so it has to be settled before them.
  const std::uint64_t expires = TRY(allowance_lifetime(preflight, policy, now, consent_expires_at));
  TRY(check_policy_documents(preflight, policy, now, expires));
  TRY(require(preflight.authority.has_value()));
  // Fields are read from the verified result, not from the raw envelope. The keys used here were
  // matched to the checked manifest just above.
  auto authority = policy::verify_policy_envelope<policy::Authority>(
      policy.trust_keys, *preflight.authority, policy::domain_tag::kPolicyAuthority);
  if (!authority) return unverified();
  TRY(recheck_original_request_policy(target, requester));
  // Dereferencing the bundle relies on check_policy_documents having established that it is
  // present.
  const policy::Bundle& bundle = *policy.outcome.bundle;
  // The order matters: authority_matches proves there is exactly one provider before front() is
  // evaluated.
  TRY(require(authority_matches(*authority, bundle, policy.outcome.state, requester, target, now,
                                expires) &&
              rule_matches_operation(authority->providers.front(), member(intent, "operation")) &&
              consent_matches(authority->consent, intent, consent_expires_at)));
  TRY(require(preflight.request.has_value()));
  const policy::BoundaryTrust trust{authority->scope, requester.owner_id, requester.device_id, now,
                                    bundle.revision,  policy.trust_keys};
  // The device evaluates the same envelope and request itself, with its own identity, clock and
  // bundle revision, so the received receipt does not decide alone.
  const policy::Receipt device =
      policy::evaluate_boundary(trust, *preflight.authority, *preflight.request);
  const policy::Receipt reconciled = policy::reconcile_policy_receipt(device, preflight.receipt);
  // The decision is read from the reconciled receipt, not from either input.
  TRY(require(receipt_allows_egress(reconciled)));
  // The target is checked a second time because a local session can close or change while the
  // steps above run.
  TRY(recheck_original_request_policy(target, requester));
  TRY(terminal::diagnosis_request::check_local_request_review_identity(
      *original.diagnosis, requester, ticket.review_id));
  return expires;
}

}  // namespace

// Three endings are possible: a denial without consent, a denial with a verified consent, or an
// allowance that passed verify_allowance. A successful result can therefore be a denial, and
// callers must look at the outcome's state.
Result<PolicyOutcome> preflight_provider_request_policy(
    const OriginalRequest& original, const context_consent::ConsentProof& consent,
    const ReviewTicket& ticket, const WorkspacePolicy& policy, const CheckedTargetSnapshot& target,
    std::uint64_t now, Json preflight, std::string_view expected_state) {
  // Taken over and released here: the answer is never kept.
  const Json answer = std::move(preflight);
  TRY(check_original(original, consent, ticket));
  // The exact member set is tested on the raw JSON, where a missing member can still be told from
  // a null one.
  TRY(require(has_exactly_members(answer, kPreflightMembers) && within_text_bound(answer)));
  const Json& intent = consent.intent;
  const Json expected = expected_request(intent);
  const Json& request_member = member(answer, "request");
  TRY(require(request_member.is_null() || json_equal(request_member, expected)));
  auto read = read_preflight(answer);
  if (!read) return unverified();
  const Preflight& checked = *read;

  const Json& consent_expiry = member(intent, "expires_at");
  TRY(require(is_unsigned_integer(consent_expiry)));
  const std::uint64_t consent_expires_at = consent_expiry.get<std::uint64_t>();
  // Both egress flags must be false even in an allowing answer, and these conditions hold for
  // denials too. The bound on `now` is needed by the addition in allowance_lifetime.
  TRY(require(now < kSafeLimit && now < consent_expires_at && !checked.egress_authorized &&
              !checked.upstream_verified && !checked.receipt.fallback_authorized));

  // Without a consent record, the answer may not carry a request either, and nothing but "Deny" is
  // accepted.
  if (!checked.consent) {
    TRY(require(!checked.request && checked.receipt.application_decision == "Deny"));
    return accept_denial(checked, ticket, intent);
  }
  TRY(require(checked.request.has_value()));
  const context_consent::ConsentOutcome outcome = TRY(terminal_provider::verify_consent_outcome(
      ticket, consent, Json{{"consent", *checked.consent}}));
  // The raw request was compared earlier; this compares the typed one written back, because that
  // is the form the boundary evaluates.
  TRY(require(
      json_equal(policy::boundary::serialize_boundary_request(*checked.request), expected)));
  // Both state words the header offers, "recorded" and "consumed", have eight letters. A consent
  // in the other state is refused, even if the answer is a denial.
  TRY(require(outcome.state.size() == 8 && outcome.state == expected_state));
  if (checked.receipt.application_decision == "Deny") {
    return accept_denial(checked, ticket, intent);
  }
  // Any decision other than "Deny" arrives here, and verify_allowance then insists on "Allow".
  const std::uint64_t expires = TRY(
      verify_allowance(original, intent, policy, target, now, checked, consent_expires_at, ticket));
  return make_policy_outcome(ticket.review_id, ticket.generation, intent, PolicyDecision::allow,
                             expires);
}

// Ties the delivery to one consumed consent twice, by equal content and by digest, before running
// the whole preflight again with "consumed" as the expected state.
Result<std::uint64_t> check_local_result_delivery_policy(
    const OriginalRequest& original, const context_consent::ConsentProof& consent,
    const ReviewTicket& ticket, const WorkspacePolicy& policy, const CheckedTargetSnapshot& target,
    std::uint64_t now, const Json& delivery, const Json& consumed_outcome) {
  if (!terminal::context::require_live_review(original.context.schema_version,
                                              original.review.schema_version)) {
    return unverified();
  }
  // Three members in total and these three present means no others.
  TRY(require(delivery.is_object() && delivery.size() == 3 &&
              is_text(member(delivery, "kind"), kLocalResultDeliveryKind) &&
              delivery.contains("preflight") && delivery.contains("consumed_digest")));
  const Json& preflight = member(delivery, "preflight");
  // Requiring the state text first proves the consumed outcome is an object, so it cannot equal a
  // null consent.
  TRY(require(is_text(member(consumed_outcome, "state"), kConsumedConsent) &&
              preflight.is_object() && preflight.contains("consent") &&
              json_equal(member(preflight, "consent"), consumed_outcome)));
  // The digest is computed from the outcome the caller holds, then compared with the one the
  // delivery claims.
  const auto consumed_digest = records::canonical_digest_value(consumed_outcome);
  TRY(require(consumed_digest.has_value() &&
              is_text(member(delivery, "consumed_digest"), *consumed_digest)));
  TRY(require(is_text(member(member(consent.intent, "operation"), "provider_id"),
                      policy::kLocalProviderId)));
  // The preflight is copied into the by-value parameter, so the caller's delivery stays intact.
  const PolicyOutcome outcome = TRY(preflight_provider_request_policy(
      original, consent, ticket, policy, target, now, preflight, kConsumedConsent));
  // The call above also succeeds for a denial, so the outcome still has to be judged against
  // `now`.
  return context_consent::check_original_policy_allowed(outcome, now);
}

// A remote target is proven by a write-and-read round trip, of which only success or failure is
// used. A local one depends on live session state, so an earlier success says nothing about now.
Result<void> recheck_original_request_policy(const CheckedTargetSnapshot& target,
                                             const Binding& requester) {
  if (const auto* remote = std::get_if<RemoteTargetSnapshot>(&target)) {
    TRY(read_remote_target_snapshot(requester, serialize_target_snapshot(*remote)));
    return {};
  }
  const BoundLocalTargetSnapshot& local = std::get<BoundLocalTargetSnapshot>(target);
  TRY(check_local_target_snapshot(local.record, requester));
  TRY(require(local.authority.has_value() &&
              terminal::session::same_binding(*local.authority, requester)));
  // The locked handle is kept until return, so the session stays alive while it is examined. A
  // session already gone gives null and is refused before `closed` is read.
  const terminal::session::SessionHandle session = local.session.lock();
  TRY(require(session != nullptr && !session->closed.load()));
  TRY(terminal::session::require_running_native_shell(*session, local.attachment_id));
  return {};
}

}  // namespace tessaline::context_provider_policy

/*
 * Turns a completed diagnosis and its acknowledgement into a proposal request that carries a
 * diagnosis reference. Control runs through a chain of checks that stops at the first failure:
 * selection, candidate form, acknowledgement times and identity, draft, citations, destination.
 * Only then are the digests taken and the proposal resolved from the draft's literal and the
 * selection's limits. The acknowledgement is plain JSON, so small helpers read its members and
 * treat a missing or mistyped one as a mismatch.
 */
#include "src/terminal/diagnosis/diagnosis_reference.h"

#include <array>
#include <string>

#include "common/json_equality.h"
#include "src/terminal/diagnosis/diagnosis_request.h"
#include "src/terminal/diagnosis/live_guards.h"
#include "src/terminal_proposal.h"

namespace tessaline::terminal {
namespace {

constexpr std::string_view kCopyOnly = "Copy-only live diagnosis cannot be staged.";
constexpr std::string_view kNoLongerMatches =
    "Completed diagnosis acknowledgement no longer matches.";
constexpr std::string_view kOnlyFiniteDraft =
    "Only a finite public diagnostic draft can be staged.";
constexpr std::string_view kDraftOnly = "draft_only_not_staged";
constexpr std::uint64_t kLongestAcknowledgementWindow = 120;
constexpr std::size_t kMostCitations = 8;
constexpr std::array<std::string_view, 3> kDraftLiterals = {"Varex Works", "VAREX_REVIEW_OK",
                                                            "VAREX_REVIEW_READY"};

// Answers a shared null for a missing name or a non-object, so lookups can be nested: without
// "profile", asking that result for "provider_id" is null again. A found member is a reference
// into `object`, which must outlive it.
const Json& member(const Json& object, std::string_view name) {
  static const Json kAbsent;
  if (!object.is_object()) return kAbsent;
  auto found = object.find(name);
  return found == object.end() ? kAbsent : *found;
}

// A member copied as it is, null when absent.
Json copied(const Json& object, std::string_view name) {
  return member(object, name);
}

bool is_text(const Json& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// The type is tested before the value is read, so a member of another type is a mismatch and never
// reaches the conversion.
bool is_count(const Json& value, std::uint64_t expected) {
  return is_unsigned_integer(value) && value.get<std::uint64_t>() == expected;
}

// The acknowledgement still names exactly this completed diagnosis, and
// `now` lies inside its window of at most 120 seconds.
bool acknowledgement_matches(const BoundDiagnosisCandidate& c, const Json& ack,
                             std::uint64_t issued_at, std::uint64_t expires_at, std::uint64_t now) {
  // The window includes issued_at and excludes expires_at: with 1000 and 1120, a `now` of 1000 to
  // 1119 passes and 1120 fails, while an expiry of 1121 fails at any time. The tests before the
  // subtraction leave expires_at above issued_at, so the unsigned difference cannot wrap.
  if (now >= expires_at || now < issued_at || expires_at < issued_at ||
      expires_at - issued_at > kLongestAcknowledgementWindow) {
    return false;
  }
  const session::Binding& b = c.binding;
  // Some names differ between the two sides: review_generation is held against runtime_generation,
  // and actor_id against the binding's owner_id. The last four conditions look at the candidate
  // alone, which must still be unverified, undispatched and draft-only, with its sources
  // rechecked.
  return is_text(member(ack, "review_id"), c.review_id) &&
         is_count(member(ack, "review_generation"), c.runtime_generation) &&
         is_text(member(ack, "context_id"), c.context_id) &&
         is_text(member(ack, "payload_digest"), c.payload_digest) &&
         is_count(member(ack, "registry_generation"), c.destination.registry_generation) &&
         is_text(member(ack, "device_id"), b.device_id) &&
         is_text(member(ack, "session_id"), b.session_id) &&
         is_text(member(ack, "actor_id"), b.owner_id) &&
         is_text(member(ack, "tenant_id"), b.tenant_id) &&
         is_text(member(ack, "workspace_id"), b.workspace_id) && !c.upstream_verified &&
         !c.dispatch_authorized && c.proposal_state == kDraftOnly &&
         c.source_check_state == diagnosis_request::kAuthenticatedSourcesRechecked;
}

// The literal must equal a listed one exactly, and one to eight citations must back it; none or
// nine is refused.
bool finite_draft(const BoundDraft& draft) {
  bool known = false;
  for (std::string_view literal : kDraftLiterals) known |= draft.literal == literal;
  return known && !draft.citations.empty() && draft.citations.size() <= kMostCitations;
}

Result<void> check_destination(const BoundDiagnosisCandidate& c, const Json& ack) {
  // The destination as the registry wrote it; the record writer has no
  // failing case, so "Destination reference unavailable." cannot arise.
  const Json destination = records::write_json(c.destination);
  const Json& operation = member(ack, "operation");
  // The provider is compared with the destination's profile, but the model with the one the
  // candidate requested.
  if (!json_equal(member(operation, "provider_id"),
                  member(member(destination, "profile"), "provider_id")) ||
      !is_text(member(operation, "model_id"), c.requested_model)) {
    return fail("Original diagnosis destination changed.");
  }
  return {};
}

Result<Json> reference_record(const BoundDiagnosisCandidate& c, const BoundDraft& draft,
                              const Json& ack, Json citations) {
  // Both digests are taken before the object is begun, so a failure of either leaves no partial
  // reference.
  auto response_digest = diagnosis_candidate_digest(c);
  auto draft_digest = diagnosis_draft_digest(draft);
  if (!response_digest || !draft_digest) return fail("Diagnosis reference unavailable.");
  Json reference = Json::object();
  reference["kind"] = "native_diagnosis_reference";
  reference["basis"] = "device_asserted_not_independent_inference_attestation";
  reference["review_id"] = c.review_id;
  reference["review_generation"] = c.runtime_generation;
  reference["context_id"] = c.context_id;
  reference["source_content_digest"] = c.source_content_digest;
  reference["payload_digest"] = c.payload_digest;
  reference["response_digest"] = std::move(*response_digest);
  reference["draft_digest"] = std::move(*draft_digest);
  // The consent and wire members are copied from the acknowledgement without a check of their own
  // here, unlike the ids above that acknowledgement_matches compared.
  reference["consent_id"] = copied(ack, "consent_id");
  reference["wire_digest"] = copied(ack, "wire_digest");
  reference["wire_bytes"] = copied(ack, "wire_bytes");
  reference["provider_id"] = copied(member(ack, "operation"), "provider_id");
  reference["model_id"] = c.requested_model;
  reference["registry_generation"] = c.destination.registry_generation;
  // The reference starts no window of its own: built at 1100 under an acknowledgement ending at
  // 1120, it still carries 1120.
  reference["expires_at"] = member(ack, "expires_at");
  reference["citations"] = std::move(citations);
  return reference;
}

}  // namespace

Result<Json> build_native_diagnosis_reference(const BoundDiagnosisCandidate& completed,
                                              const Json& acknowledgement,
                                              const ipc::HumanSelection& selection,
                                              const ProposalReferenceDocuments& references,
                                              std::string_view executable_digest, std::uint64_t now,
                                              RandomSource& random) {
  TRY(context_consent::check_diagnostic_selection(selection));
  // Any schema version other than 1 gets the copy-only sentence too, even when the candidate has
  // neither suggestions nor a render contract.
  if (completed.schema_version != 1 || completed.copy_only_suggestions.has_value() ||
      completed.render_contract.has_value()) {
    return fail(std::string(kCopyOnly));
  }
  // Both times are type-checked here because acknowledgement_matches takes them as plain integers.
  // When both are missing, the expiry sentence is the one answered.
  const Json& expires_at = member(acknowledgement, "expires_at");
  if (!is_unsigned_integer(expires_at)) return fail("Original acknowledgement expiry unavailable.");
  const Json& issued_at = member(acknowledgement, "issued_at");
  if (!is_unsigned_integer(issued_at)) return fail("Original acknowledgement time unavailable.");
  if (!acknowledgement_matches(completed, acknowledgement, issued_at.get<std::uint64_t>(),
                               expires_at.get<std::uint64_t>(), now)) {
    return fail(std::string(kNoLongerMatches));
  }
  // Must come before the dereference below, as the draft is optional.
  if (!completed.proposal_draft) return fail("No finite diagnostic draft was returned.");
  const BoundDraft& draft = *completed.proposal_draft;
  if (!finite_draft(draft)) return fail(std::string(kOnlyFiniteDraft));
  Json citations = TRY(citation_reference_projection(draft.citations, completed.context_id));
  TRY(check_destination(completed, acknowledgement));
  Json reference = TRY(reference_record(completed, draft, acknowledgement, std::move(citations)));

  const session::Binding& binding = completed.binding;
  // Filled by position, so the values must keep the order in which Selection declares its members.
  // The literal comes from the checked draft; the caller's selection supplies just the proposal id
  // and the two limits.
  const terminal_proposal::Selection proposal{
      selection.proposal_id,       1, std::nullopt, draft.literal, selection.timeout_seconds,
      selection.output_limit_bytes};
  // Receives the same `now` that the acknowledgement window was judged at, so one call never works
  // with two times.
  Json request = TRY(terminal_proposal::resolve_proposal_references(
      policy::Scope{binding.tenant_id, binding.workspace_id}, binding.device_id, binding.session_id,
      proposal, references.session_target, references.policies, executable_digest, now, random));
  // Attached once the proposal has resolved, so the resolver works without the reference and a
  // failure there returns no request.
  request["diagnosis"] = std::move(reference);
  return request;
}

}  // namespace tessaline::terminal

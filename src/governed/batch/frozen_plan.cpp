/*
 * Turns a reviewed batch selection into the request a device signs, and gives the exact text to
 * sign. build_frozen_batch_request checks the selection, scope and list lengths first, then reads
 * the accepted source and takes the shared timeout and policy from the first review. Those go into
 * one context, and each entry is checked against it and against the reference and session target
 * at the same position, so the three lists must stay in the same order. The first failure ends the
 * build, and no partial plan is returned. Nothing is kept between calls.
 */
#include "src/governed/batch/frozen_plan.h"

#include "common/crypto.h"
#include "common/identifier.h"
#include "common/uuid.h"
#include "src/governed/runbook/printf_profile.h"
#include "src/records/canonical_bytes.h"
#include "src/records/policy_records.h"
#include "src/records/workspace_scope.h"
#include "terminal-policy/src/batch_plan.h"

namespace tessaline::terminal_batch {
namespace {

// Both signing-text functions end here, which keeps the tag and separator identical for a JSON
// request and a stored one. The reservation covers the tag, one byte for the line feed and the
// body: 31 + 1 + 1,000 = 1,032 bytes for a 1,000-byte request.
std::string tagged(std::string_view canonical) {
  std::string text;
  text.reserve(kBatchRequestDomainTag.size() + 1 + canonical.size());
  text.append(kBatchRequestDomainTag).push_back('\n');
  text.append(canonical);
  return text;
}

constexpr std::uint64_t kMaxGeneration = 9'007'199'254'740'991;  // 2^53 - 1

// The member `name` of an object, or null for a missing member or a value
// that is not an object.
const Json& member(const Json& object, const char* name) {
  // Static because a reference to it is returned. A null result can be passed back in, so a chain
  // of lookups through a missing parent ends in null instead of throwing. A found member is a
  // reference into the object, which must outlive it.
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(name);
  return found == object.end() ? kNull : *found;
}

// A missing member arrives here as null and so never matches, even when the expected text is
// empty.
bool text_is(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// read_accepted_source reads asset_id as a string without testing it again, so the string check
// here has to stay.
bool fact_in_scope(const Json& fact, const policy::Scope& scope) {
  const Json& asset = member(fact, "asset_id");
  return text_is(member(fact, "tenant_id"), scope.tenant_id) &&
         text_is(member(fact, "workspace_id"), scope.workspace_id) && asset.is_string() &&
         is_terminal_identifier(asset.get_ref<const std::string&>());
}

// Policies are compared through this text, so two reviews agree when their policies encode to the
// same canonical bytes.
std::optional<std::string> policy_text(const review::ReviewPolicy& policy) {
  return records::canonical_bytes_value(records::write_json(policy));
}

// A whole JSON number from 1 to 2^53 - 1; never a fraction or a float.
std::optional<std::uint64_t> generation_of(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  // The JSON library keeps signed and unsigned integers apart, so each is read in its own type.
  // Reading a huge unsigned value as signed could turn it negative.
  if (value.is_number_unsigned()) {
    const auto generation = value.get<std::uint64_t>();
    if (generation >= 1 && generation <= kMaxGeneration) return generation;
    return std::nullopt;
  }
  const auto generation = value.get<std::int64_t>();
  if (generation < 1 || static_cast<std::uint64_t>(generation) > kMaxGeneration)
    return std::nullopt;
  // The value is at least 1 by now, so the cast cannot change it.
  return static_cast<std::uint64_t>(generation);
}

// An exclusive bound, unlike kMaxGeneration: the largest issued_at accepted is 2^53 - 1.
constexpr std::uint64_t kTimeLimit = 9'007'199'254'740'992;  // 2^53

// frozen_target indexes entries, proposals and session targets with one position and no bounds
// check of its own. The equal lengths established here are what make that valid.
Result<void> check_identity_and_lengths(const FrozenBatchInputs& inputs) {
  const std::size_t references = inputs.selection.proposals.size();
  if (!is_terminal_identifier(inputs.requester_id) || inputs.issued_at >= kTimeLimit ||
      !uuid::is_canonical_uuid(inputs.device_id) || inputs.entries.size() != references ||
      inputs.session_targets.size() != references)
    return fail("Batch identity or complete source set unavailable.");
  return {};
}

// One reviewed entry against its reference and its session target: the
// plan target it becomes at `position`.
Result<policy::batch::Target> frozen_target(const FrozenPlanContext& context,
                                            const FrozenBatchInputs& inputs, std::size_t position) {
  const review::Entry& entry = inputs.entries[position];
  const Reference& reference = inputs.selection.proposals[position];
  const Json& session_target = inputs.session_targets[position];
  // Ties the entry to the reference the selection holds at this position, by proposal id, revision
  // and review digest, so an entry list in another order does not match.
  TRY(terminal_runbook_authorization::check_printf_literal_proposal(
      entry, policy::Scope{context.scope.tenant_id, context.scope.workspace_id},
      context.requester_id, context.device_id, reference.proposal_id, reference.revision,
      reference.review_digest, inputs.executable_digest));
  const std::uint64_t generation = TRY(check_session_target(context, entry, session_target));
  const policy::boundary::Target accepted = TRY(read_session_accepted_target(session_target));
  TRY(terminal_runbook_authorization::check_command_target_and_limits(entry, accepted));
  // check_printf_literal_proposal has held the argument vector to the
  // format and one literal.
  const std::vector<std::string>& argv = entry.record.proposal.argv;
  // The size test guards argv[1], the literal. A wrong argument count and a gate with no canonical
  // digest both end in the refusal below.
  auto gate = argv.size() == 2 ? diagnostic_success_gate_digest(argv[1]) : std::nullopt;
  if (!gate) return fail("Invalid diagnostic success gate.");
  return frozen_batch_target(entry, generation, std::move(*gate),
                             batch_target_stage(position, inputs.selection.small_batch_size));
}

// The member names must match the BatchRequest table, since the stored record is expected to yield
// the same signed bytes. The plan goes through the policy library's writer for the same reason.
Json request_object(std::string request_id, std::uint64_t issued_at,
                    const policy::batch::Plan& plan) {
  Json request = Json::object();
  request["schema_version"] = 1;
  request["kind"] = std::string(kBatchRequestKind);
  request["request_id"] = std::move(request_id);
  request["issued_at"] = issued_at;
  request["plan"] = policy::batch::to_json(plan);
  return request;
}

}  // namespace

Result<Json> build_frozen_batch_request(const FrozenBatchInputs& inputs, RandomSource& random) {
  const Selection& selection = inputs.selection;
  // Must run first: it guarantees at least three proposals. With the length check below, that
  // means entries is not empty when front() is called.
  TRY(validate_batch_selection(selection));
  TRY(records::validate_terminal_scope(inputs.scope.tenant_id, inputs.scope.workspace_id));
  TRY(check_identity_and_lengths(inputs));
  AcceptedSource source =
      TRY(read_accepted_source(inputs.scope, inputs.accepted_source, selection.exclusions));
  BatchReviewTerms terms = TRY(batch_review_terms(inputs.entries.front()));
  // source and terms are moved from here, so later code has to read them through context.
  const FrozenPlanContext context{inputs.scope, inputs.requester_id, inputs.device_id,
                                  std::move(source), std::move(terms)};

  policy::batch::Plan plan;
  plan.schema_version = 1;
  plan.kind = "terminal_batch_plan";
  plan.tenant_id = inputs.scope.tenant_id;
  plan.workspace_id = inputs.scope.workspace_id;
  plan.batch_id = selection.batch_id;
  plan.requester_id = inputs.requester_id;
  plan.device_id = inputs.device_id;
  plan.concurrency = selection.concurrency;
  plan.target_timeout_seconds = context.terms.timeout_seconds;
  plan.stage_timeout_seconds = selection.stage_timeout_seconds;
  plan.automatic_retry = false;
  plan.exclusions = selection.exclusions;
  // The position decides the stage, so targets are appended in selection order.
  for (std::size_t position = 0; position < inputs.entries.size(); ++position)
    plan.targets.push_back(TRY(frozen_target(context, inputs, position)));
  // The loop compares each target with the context, not with the other targets. Two different
  // proposals can name the same asset, so the plan has to be checked as a whole.
  if (!policy::validate_batch_plan(plan)) return fail(std::string(kFrozenBatchOutOfBounds));

  // Drawn after the checks, so a refused batch uses no randomness. Building twice from the same
  // inputs gives two different request ids, and so different bytes to sign.
  Json request = request_object(TRY(uuid::random_v4(random)), inputs.issued_at, plan);
  const auto canonical = records::canonical_bytes_value(request);
  if (!canonical) return fail(std::string(kInvalidBatchEncoding));
  // The limit is 1,024 bytes below the frozen record's 65,536, which leaves that much for the
  // members around the request. The domain tag is not counted.
  if (canonical->size() > kMaxBatchRequestBytes)
    return fail("Batch request exceeds its metadata budget.");
  return request;
}

Result<AcceptedSource> read_accepted_source(const policy::Scope& scope, const Json& source,
                                            std::span<const std::string> exclusions) {
  const Json& revision = member(source, "revision");
  const Json& revision_id = member(revision, "revision_id");
  if (!text_is(member(revision, "tenant_id"), scope.tenant_id) ||
      !text_is(member(revision, "workspace_id"), scope.workspace_id) || !revision_id.is_string() ||
      !uuid::is_canonical_uuid(revision_id.get_ref<const std::string&>()))
    return fail("A current accepted source revision is required.");
  const Json& facts = member(revision, "facts");
  // An empty array is accepted, but then any exclusion is refused below and no session target can
  // pass its asset check.
  if (!facts.is_array() || facts.size() > kMaxAcceptedFacts)
    return fail("Accepted facts unavailable.");
  AcceptedSource accepted{revision_id, {}};
  for (const Json& fact : facts) {
    // One fact outside the scope refuses the whole source; it is not skipped.
    if (!fact_in_scope(fact, scope)) return fail("Accepted source scope changed.");
    // Several facts may share an asset; the set keeps it once.
    accepted.assets.insert(fact["asset_id"].get<std::string>());
  }
  for (const std::string& exclusion : exclusions) {
    if (!accepted.assets.contains(exclusion))
      return fail("An excluded asset is not in the accepted source.");
  }
  return accepted;
}

// The first entry is later compared with its own terms like the rest, so in effect the others must
// equal it.
Result<BatchReviewTerms> batch_review_terms(const review::Entry& first) {
  auto policy = policy_text(first.record.policy);
  if (!policy) return fail("Invalid policy reference.");
  return BatchReviewTerms{first.record.proposal.timeout_seconds, std::move(*policy)};
}

Result<std::uint64_t> check_session_target(const FrozenPlanContext& context,
                                           const review::Entry& entry, const Json& session_target) {
  const review::Record& record = entry.record;
  const review::ReviewTarget& reviewed = record.target;
  const Json& binding = member(session_target, "binding");
  const Json& asset = member(binding, "asset_id");
  const auto generation = generation_of(member(binding, "generation"));
  // The order matters near the asset: text_is proves it is a string before get_ref reads it as
  // one. The accepted revision is compared with both the source and the review, so all three must
  // agree.
  const bool bound =
      text_is(member(session_target, "status"), "current") &&
      text_is(member(binding, "tenant_id"), context.scope.tenant_id) &&
      text_is(member(binding, "workspace_id"), context.scope.workspace_id) &&
      text_is(member(binding, "owner_id"), context.requester_id) &&
      text_is(member(binding, "device_id"), context.device_id) &&
      text_is(member(binding, "session_id"), record.proposal.session_id) &&
      text_is(member(binding, "binding_id"), reviewed.binding_id) &&
      member(binding, "accepted_revision_id") == context.source.revision_id &&
      text_is(member(binding, "accepted_revision_id"), reviewed.accepted_revision_id) &&
      text_is(asset, reviewed.asset_id) &&
      context.source.assets.contains(asset.get_ref<const std::string&>()) &&
      text_is(member(binding, "endpoint"), reviewed.endpoint) && generation.has_value() &&
      record.proposal.timeout_seconds == context.terms.timeout_seconds;
  if (!bound) return fail(std::string(kSourceOrBindingChanged));
  const auto policy = policy_text(record.policy);
  if (!policy) return fail("Invalid policy reference.");
  if (*policy != context.terms.policy) return fail(std::string(kSourceOrBindingChanged));
  // generation.has_value() is part of bound, so there is a value to read here.
  return *generation;
}

Result<policy::boundary::Target> read_session_accepted_target(const Json& session_target) {
  auto target =
      records::read_json_value<policy::boundary::Target>(member(session_target, "target"));
  if (!target) return fail("Invalid accepted target.");
  return std::move(*target);
}

// With a small batch of 2 and five targets the stages are 0, 1, 1, 2, 2. The selection rules keep
// the small batch below the count minus one, so the last stage has at least one target.
std::uint8_t batch_target_stage(std::size_t position, std::size_t small_batch_size) {
  if (position == 0) return 0;
  return position <= small_batch_size ? 1 : 2;
}

policy::batch::Target frozen_batch_target(const review::Entry& entry, std::uint64_t generation,
                                          std::string expected_output_digest, std::uint8_t stage) {
  const review::Record& record = entry.record;
  // The values are matched to fields by position, and many neighbours are strings, so a swapped
  // pair would still compile. The asset id fills both of the first two fields.
  return {record.target.asset_id,
          record.target.asset_id,
          record.proposal.session_id,
          record.target.binding_id,
          record.target.accepted_revision_id,
          generation,
          record.proposal.proposal_id,
          record.proposal.revision,
          entry.digest,
          record.command_digest,
          std::move(expected_output_digest),
          stage};
}

Json diagnostic_success_gate(std::string_view literal) {
  Json gate = Json::object();
  gate["stdout_digest"] = crypto::sha256_hex(literal);
  gate["stderr_digest"] = crypto::sha256_hex("");
  // Counts bytes, not characters, and adds no line feed: the literal ok gives 2.
  gate["stdout_bytes"] = literal.size();
  gate["stderr_bytes"] = 0;
  gate["incomplete"] = false;
  return gate;
}

std::optional<std::string> diagnostic_success_gate_digest(std::string_view literal) {
  return records::canonical_digest_value(diagnostic_success_gate(literal));
}

// Encodes the value as given, without checking that it is a batch request.
Result<std::string> batch_request_signing_text(const Json& request) {
  const auto canonical = records::canonical_bytes_value(request);
  if (!canonical) return fail(std::string(kInvalidBatchEncoding));
  return tagged(*canonical);
}

Result<std::string> frozen_batch_signing_text(const BatchRequest& request) {
  const auto canonical = canonical_bytes_batch_request(request);
  if (!canonical) return fail(std::string(kInvalidFrozenBatchEncoding));
  return tagged(*canonical);
}

}  // namespace tessaline::terminal_batch

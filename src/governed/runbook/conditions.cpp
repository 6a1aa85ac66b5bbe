/*
 * Recomputes the hosted conditions snapshot from the revision entry and accepts the snapshot only
 * if the two are equal. After the freshness check, the steps are derived in manifest order, each
 * one reading the results of those before it from a shared map and then adding its own. The
 * derived steps go into a full record that is compared with the snapshot and hashed against the
 * delivered digest. Any difference, in a single step or in the whole, ends the evaluation.
 */
#include "src/governed/runbook/conditions.h"

#include <optional>
#include <span>
#include <utility>

#include "common/json_equality.h"
#include "src/governed/runbook/review_records.h"
#include "src/governed/runbook/value_rules.h"
#include "src/records/reader_helpers.h"

namespace tessaline::terminal_runbook {
namespace {

// observed_at of a snapshot: at most the largest time a clock may show.
constexpr std::uint64_t kMaxObservedAt = 8'640'000'000'000;

// Being at or before now is tested ahead of the subtraction, which is unsigned and would wrap for
// a later time. An observation made exactly kObservationWindowSeconds ago still passes.
Result<void> check_freshness(const Json& conditions, std::uint64_t now) {
  TRY(all_keys_present(conditions, {"snapshot", "digest"}));
  const Json& observed = member_or_null(conditions["snapshot"], "observed_at");
  TRY(runbook_conditions_error(is_unsigned_integer(observed)));
  const auto observed_at = observed.get<std::uint64_t>();
  return runbook_conditions_error(observed_at <= kMaxObservedAt && observed_at <= now &&
                                  now - observed_at <= kObservationWindowSeconds);
}

Json condition(std::string_view kind, std::string_view status) {
  Json entry = Json::object();
  entry["kind"] = kind;
  entry["status"] = status;
  return entry;
}

// A missing or non-boolean member counts as not set instead of throwing.
bool flag(const Json& value) {
  return value.is_boolean() && value.get<bool>();
}

// One step entry as the device derives it from the manifest step and the
// snapshot step's own review members; `evaluated` holds the earlier steps.
Result<Json> derive_step(const Json& snapshot_step, const Json& manifest_step, const Json& manifest,
                         records::StepFlags& evaluated) {
  const Json& step_id = member_or_null(manifest_step, "step_id");
  const Json& approval = member_or_null(snapshot_step, "approval");
  const Json& evidence = member_or_null(snapshot_step, "evidence");
  const Json& completion = member_or_null(snapshot_step, "completion");
  // An empty optional means there is no such review, which is an ordinary case; a review that
  // fails its check is an error and ends the derivation.
  const std::optional<Json> approval_record =
      TRY(read_runbook_review_record(approval, manifest, step_id, kApprovalReview));
  const std::optional<Json> evidence_record =
      TRY(read_runbook_review_record(evidence, manifest, step_id, kEvidenceReview));
  const std::optional<Json> completion_record =
      TRY(read_runbook_review_record(completion, manifest, step_id, kCompletionReview));

  const std::span<const Json> dependencies =
      items_of(member_or_null(manifest_step, "dependencies"));
  // Null when there is no evidence record, so it equals neither "blocked" nor "complete" and the
  // evidence condition below becomes "unmet".
  const Json evidence_status =
      evidence_record ? member_or_null(*evidence_record, "status") : Json();
  // A step is blocked by its own evidence or through an earlier step, and the result is stored for
  // later ones. If step 1 has blocked evidence, step 2 depends on 1 and step 3 on 2, the block
  // reaches all three.
  const bool blocked =
      records::any_dependency_blocked(dependencies, evaluated) || evidence_status == "blocked";

  Json conditions = Json::array();
  // A condition is listed only for a requirement the step really has. The order dependency,
  // approval, evidence is part of the result, because the arrays are compared element by element.
  if (!dependencies.empty()) {
    // The step's own blocked evidence shows here too: with every dependency complete but the
    // evidence blocked, both the dependency and the evidence condition read "blocked".
    const char* status = blocked                                                ? "blocked"
                         : records::all_strings_listed(dependencies, evaluated) ? "met"
                                                                                : "unmet";
    conditions.push_back(condition("dependency", status));
  }
  if (flag(member_or_null(manifest_step, "requires_procedure_approval")))
    conditions.push_back(condition("approval", approval_record ? "met" : "unmet"));
  if (!items_of(member_or_null(manifest_step, "evidence_requirement_digests")).empty()) {
    const char* status = evidence_status == "blocked"    ? "blocked"
                         : evidence_status == "complete" ? "met"
                                                         : "unmet";
    conditions.push_back(condition("evidence", status));
  }
  // Meeting the conditions is not yet completion: without a completion record the step stays
  // ineffective, and a completion record over unmet conditions does not count either.
  const bool conditions_met = member_or_null(manifest_step, "status") == "passed" && !blocked &&
                              records::all_statuses_met(items_of(conditions));
  const bool effective = completion_record.has_value() && conditions_met;

  Json dependency_entries = Json::array();
  for (const Json& dependency : dependencies) {
    // A dependency that has not been evaluated yet, such as a step listed later in the manifest,
    // is not found and is reported as not complete.
    const auto found = dependency.is_string()
                           ? evaluated.find(dependency.get_ref<const std::string&>())
                           : evaluated.end();
    Json entry = Json::object();
    entry["step_id"] = dependency;
    entry["effective_procedure_completion"] = found != evaluated.end() && found->second.first;
    entry["terminal_outcome"] = "not_linked";
    dependency_entries.push_back(std::move(entry));
  }

  // These values are fixed, so a snapshot that claims a linked proposal or an authorized dispatch
  // differs from the derived step and is refused.
  Json terminal = Json::object();
  terminal["proposal"] = "not_linked";
  terminal["approval"] = "not_linked";
  terminal["outcome"] = "not_linked";
  terminal["dispatch_authorized"] = false;

  Json step = Json::object();
  step["step_id"] = step_id;
  step["step_digest"] = member_or_null(manifest_step, "step_digest");
  step["approval"] = approval;
  step["evidence"] = evidence;
  step["completion"] = completion;
  step["conditions"] = std::move(conditions);
  step["procedure_conditions_met"] = conditions_met;
  step["effective_procedure_completion"] = effective;
  step["dependencies"] = std::move(dependency_entries);
  step["terminal"] = std::move(terminal);
  // A snapshot step that leaves a review member out differs from the
  // derived one, which always carries all three.
  TRY(runbook_conditions_error(json_equal(snapshot_step, step)));
  // Stored after the comparison, so later steps build on results that matched the snapshot. The
  // pair holds completion first and the block second, the order in which the lookup above reads
  // it.
  if (step_id.is_string())
    evaluated[step_id.get_ref<const std::string&>()] = std::make_pair(effective, blocked);
  return step;
}

}  // namespace

Result<std::string> evaluate_runbook_conditions(const Json& conditions, const Json& entry,
                                                std::string_view actor_id, std::uint64_t now) {
  TRY(check_freshness(conditions, now));
  const Json& snapshot = conditions["snapshot"];
  const Json& manifest = member_or_null(entry, "manifest");

  Json review_state = Json::object();
  review_state["status"] = member_or_null(entry, "status");
  review_state["reviews"] = member_or_null(entry, "reviews");
  // Covers just the status and the reviews of the entry, so it changes when a review is added even
  // though the manifest stays the same. It is also the value returned to the caller.
  const std::string source_state_digest = TRY(bounded_canonical_sha256(review_state, 262'144));

  const std::span<const Json> snapshot_steps =
      TRY(manifest_conditions_error(member_or_null(snapshot, "steps"), 1, 512));
  const std::span<const Json> manifest_steps =
      TRY(manifest_conditions_error(member_or_null(manifest, "steps"), 1, 512));
  // The loop pairs steps by position and indexes both spans with one counter, so the sizes must
  // agree first.
  TRY(runbook_conditions_error(snapshot_steps.size() == manifest_steps.size()));

  records::StepFlags evaluated;
  Json steps = Json::array();
  // Runs in manifest order, since a step can see only the results of those already evaluated.
  for (std::size_t i = 0; i < manifest_steps.size(); ++i)
    steps.push_back(TRY(derive_step(snapshot_steps[i], manifest_steps[i], manifest, evaluated)));

  Json record = Json::object();
  record["schema_version"] = 1;
  record["kind"] = "terminal_runbook_conditions";
  record["tenant_id"] = member_or_null(manifest, "tenant_id");
  record["workspace_id"] = member_or_null(manifest, "workspace_id");
  // Comes from the caller, so a snapshot made for another actor fails the comparison below.
  record["actor_id"] = actor_id;
  record["runbook_id"] = member_or_null(manifest, "runbook_id");
  record["revision"] = member_or_null(manifest, "revision");
  record["manifest_digest"] = member_or_null(entry, "digest");
  record["plan_id"] = member_or_null(manifest, "plan_id");
  record["plan_digest"] = member_or_null(manifest, "plan_digest");
  record["source_status"] = member_or_null(entry, "status");
  record["source_state_digest"] = source_state_digest;
  // Copied from the snapshot because the device cannot derive it; check_freshness has already
  // judged it.
  record["observed_at"] = snapshot["observed_at"];
  record["observation_only"] = true;
  record["steps"] = std::move(steps);
  record["dispatch_authorized"] = false;
  TRY(runbook_conditions_error(json_equal(snapshot, record)));
  // Hashes the derived record, which equals the snapshot at this point, so the delivered digest is
  // held against values the device worked out itself.
  const std::string digest = TRY(bounded_canonical_sha256(record, 1'048'576));
  TRY(runbook_conditions_error(conditions["digest"] == digest));
  return source_state_digest;
}

}  // namespace tessaline::terminal_runbook

/*
 * Builds the JSON command request for one reviewed runbook step from documents the caller already
 * holds, or refuses. build_runbook_step_request checks the selection, the revision, the conditions
 * and the preparation in that order, and each stage hands on what later ones compare against: the
 * step, its source, the source state digest and the conditions digest. The request is assembled
 * only once they all agree, so no partial result leaves the function.
 */
#include "src/governed/runbook/step_request.h"

#include <span>
#include <string>

#include "common/json_equality.h"
#include "common/uuid.h"
#include "src/governed/runbook/command_request.h"
#include "src/governed/runbook/conditions.h"
#include "src/governed/runbook/projections.h"
#include "src/governed/runbook/records.h"
#include "src/governed/runbook/revision.h"
#include "src/governed/runbook/value_rules.h"
#include "src/records/reader_helpers.h"
#include "src/records/record_reader.h"
#include "src/terminal_proposal.h"

namespace tessaline::terminal_runbook {
namespace {

constexpr std::size_t kMaxStepCommandBytes = 8'192;
constexpr std::uint64_t kProcedureConditionsBound = 65'536;

std::unexpected<Error> refuse() {
  return fail(std::string(kRunbookSourceRefusal));
}

}  // namespace

// Rebuilds from the revision what a selection's source must look like. Missing members become null
// instead of failing here, so the caller's comparison does the refusing.
Json expected_step_source(const Json& entry, const Json& step, std::uint64_t command_index) {
  const Json& manifest = member_or_null(entry, "manifest");
  const std::span<const Json> digests = items_of(member_or_null(step, "command_digests"));
  Json source = Json::object();
  source["runbook_id"] = member_or_null(manifest, "runbook_id");
  source["runbook_revision"] = member_or_null(manifest, "revision");
  source["manifest_digest"] = member_or_null(entry, "digest");
  source["plan_id"] = member_or_null(manifest, "plan_id");
  source["plan_digest"] = member_or_null(manifest, "plan_digest");
  source["step_id"] = member_or_null(step, "step_id");
  source["step_digest"] = member_or_null(step, "step_digest");
  source["command_index"] = command_index;
  // An index past the list yields null. With two digests, index 2 gives null, which cannot equal
  // the digest string of the selected source.
  source["source_command_digest"] =
      command_index < digests.size() ? digests[command_index] : Json(nullptr);
  return source;
}

namespace {

// Digests the conditions of a step without dependencies. User, revision, source state and the
// step's snapshot are all hashed, so a change in one of them gives another digest and an earlier
// preparation no longer matches.
Result<std::string> procedure_conditions_digest(const StepRequestInputs& in,
                                                std::string_view source_state_digest,
                                                const Json& snapshot_step) {
  const Json& manifest = member_or_null(in.revision_entry, "manifest");
  Json record = Json::object();
  record["kind"] = "runbook_command_procedure_conditions";
  record["tenant_id"] = in.scope.tenant_id;
  record["workspace_id"] = in.scope.workspace_id;
  record["actor_id"] = in.actor_id;
  record["runbook_id"] = member_or_null(manifest, "runbook_id");
  record["revision"] = member_or_null(manifest, "revision");
  record["manifest_digest"] = member_or_null(in.revision_entry, "digest");
  record["plan_id"] = member_or_null(manifest, "plan_id");
  record["plan_digest"] = member_or_null(manifest, "plan_digest");
  record["source_state_digest"] = source_state_digest;
  record["step"] = snapshot_step;
  return bounded_canonical_sha256(record, kProcedureConditionsBound);
}

// The step's conditions digest: the retained dependency review's while it
// is current for a step with dependencies, else the digest of the step's
// own procedure conditions (a review given for such a step is not read).
Result<std::string> conditions_digest(const StepRequestInputs& in, const Json& manifest_step,
                                      const Json& source, std::string_view source_state_digest,
                                      const Json& snapshot_step) {
  if (items_of(member_or_null(manifest_step, "dependencies")).empty())
    return procedure_conditions_digest(in, source_state_digest, snapshot_step);
  // A step with dependencies cannot fall back to its own procedure conditions; without a review it
  // is refused.
  if (!in.dependency_review) return refuse();
  const std::string_view digest = TRY(check_dependency_review_current(
      *in.dependency_review, source, source_state_digest, in.conditions, in.now));
  // Copied because the view points into the retained review.
  return std::string(digest);
}

// Requires the preparation to repeat what this call has just worked out, so one made for another
// user, step or state is refused. It must run before step_command_literal, which reads a member
// whose presence is proved here.
Result<void> check_preparation(const StepRequestInputs& in, const Json& source,
                               const Json& manifest_step, std::string_view source_state_digest,
                               std::string_view conditions_digest) {
  const Json& p = in.preparation;
  TRY(all_keys_present(
      p, {"schema_version", "tenant_id", "workspace_id", "actor_id", "source", "source_ids",
          "source_command_json", "literal", "source_state_digest", "conditions_digest",
          "observed_at", "approval_available", "dispatch_authorized"}));
  // The type is proved first, so the conversion below never meets a string or a negative number.
  TRY(runbook_conditions_error(is_unsigned_integer(p["observed_at"])));
  const auto observed_at = p["observed_at"].get<std::uint64_t>();
  // The two time tests must keep their order, since now minus a later observed_at would wrap to a
  // huge unsigned value.
  return runbook_conditions_error(
      is_integer_in(p["schema_version"], 1, 1) && p["tenant_id"] == in.scope.tenant_id &&
      p["workspace_id"] == in.scope.workspace_id && p["actor_id"] == in.actor_id &&
      json_equal(p["source"], source) &&
      json_equal(p["source_ids"], member_or_null(manifest_step, "source_ids")) &&
      p["source_state_digest"] == source_state_digest &&
      p["conditions_digest"] == conditions_digest && observed_at <= in.now &&
      in.now - observed_at <= kObservationWindowSeconds && p["approval_available"] == false &&
      p["dispatch_authorized"] == false);
}

// The review literal the preparation's step command prints.
Result<std::string_view> step_command_literal(const StepRequestInputs& in,
                                              const Json& manifest_step) {
  const Json& text = in.preparation["source_command_json"];
  // Measured before the command check, which never sees an oversized text.
  TRY(runbook_conditions_error(text.is_string() &&
                               text.get_ref<const std::string&>().size() <= kMaxStepCommandBytes));
  // The expected digest comes from the selection, which by now has been matched to the manifest,
  // so the text must be the one listed at the step's command_index.
  return check_runbook_step_command(text.get_ref<const std::string&>(),
                                    in.selection.source.source_command_digest,
                                    items_of(member_or_null(manifest_step, "source_ids")));
}

}  // namespace

Result<Json> build_runbook_step_request(const StepRequestInputs& in) {
  TRY(check_runbook_source_binding(in.selection));
  TRY(records::validate_terminal_scope(in.scope.tenant_id, in.scope.workspace_id));
  TRY(runbook_conditions_error(uuid::is_canonical_uuid(in.device_id) &&
                               uuid::is_canonical_uuid(in.session_id) &&
                               in.now <= kMaxSafeInteger));
  // The steps are a view into in.revision_entry and manifest_step points into them, so the entry
  // must stay unchanged during the call.
  const std::span<const Json> steps =
      TRY(parse_runbook_revision(in.revision_entry, in.scope, in.actor_id));
  const policy::Source& selected = in.selection.source;
  const Json* manifest_step = records::find_step_by_id(steps, selected.step_id);
  if (!manifest_step || member_or_null(*manifest_step, "status") != "passed") return refuse();

  const Json source = records::write_json(selected);
  // Comparing the whole object covers each address member at once, including the digest at the
  // chosen index. From here on, source agrees with the manifest.
  TRY(runbook_conditions_error(json_equal(
      source, expected_step_source(in.revision_entry, *manifest_step, selected.command_index))));

  // The resulting digest feeds the conditions digest or the dependency review check, is compared
  // with the preparation, and goes into the finished request.
  const std::string source_state_digest =
      TRY(evaluate_runbook_conditions(in.conditions, in.revision_entry, in.actor_id, in.now));
  const Json* snapshot_step = records::find_step_by_id(
      items_of(member_or_null(member_or_null(in.conditions, "snapshot"), "steps")),
      selected.step_id);
  // A step that passed in the revision is still refused unless the conditions snapshot also lists
  // it with procedure_conditions_met true. A missing member reads as null and is refused too.
  if (!snapshot_step || member_or_null(*snapshot_step, "procedure_conditions_met") != true)
    return refuse();
  const std::string digest =
      TRY(conditions_digest(in, *manifest_step, source, source_state_digest, *snapshot_step));

  TRY(check_preparation(in, source, *manifest_step, source_state_digest, digest));
  const std::string_view literal = TRY(step_command_literal(in, *manifest_step));
  const Json& owner = member_or_null(member_or_null(in.session_target, "binding"), "owner_id");
  // The stated literal must equal the one derived from the command text, and the session must
  // belong to the acting user. A missing owner_id reads as null and matches no user.
  TRY(runbook_conditions_error(in.preparation["literal"] == literal && owner == in.actor_id));

  // The proposal resolver gets the bare literal with the selection's proposal id and limits; the
  // step's command text is not passed on.
  const terminal_proposal::Selection literal_selection{in.selection.proposal_id,
                                                       1,
                                                       std::nullopt,
                                                       std::string(literal),
                                                       in.selection.timeout_seconds,
                                                       in.selection.output_limit_bytes};
  Json diagnostic = TRY(terminal_proposal::resolve_proposal_references(
      in.scope, in.device_id, in.session_id, literal_selection, in.session_target, in.policies,
      in.executable_digest, in.now, in.random));

  Json request = Json::object();
  request["schema_version"] = 1;
  request["kind"] = kRunbookCommandRequestKind;
  request["tenant_id"] = in.scope.tenant_id;
  request["workspace_id"] = in.scope.workspace_id;
  request["source"] = source;
  request["source_state_digest"] = source_state_digest;
  request["conditions_digest"] = digest;
  // Taken from the preparation and not from in.now, so the request shows when the conditions were
  // observed rather than when it was built.
  request["conditions_observed_at"] = in.preparation["observed_at"];
  request["diagnostic"] = std::move(diagnostic);
  return request;
}

}  // namespace tessaline::terminal_runbook

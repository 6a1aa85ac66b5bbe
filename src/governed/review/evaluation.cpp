/*
 * Recomputes a hosted dependency snapshot from the step's revision and result evidence, and
 * accepts it only when both agree. The revision yields the current step and its ancestor set; the
 * ancestors are then walked in manifest order, and the completion found for one feeds those that
 * depend on it through the shared AncestorWalk. From the finished walk come the prerequisites, a
 * full expected snapshot to compare with the received one, and a smaller conditions record whose
 * digest is returned. Unmet prerequisites are a finding in the result, while a snapshot that
 * misstates them is refused.
 */
#include "src/governed/review/evaluation.h"

#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/identifier.h"
#include "common/json_equality.h"
#include "src/governed/review/result_evidence.h"
#include "src/governed/runbook/conditions.h"
#include "src/governed/runbook/projections.h"
#include "src/governed/runbook/records.h"
#include "src/governed/runbook/revision.h"
#include "src/governed/runbook/step_request.h"
#include "src/governed/runbook/value_rules.h"
#include "src/records/canonical_json.h"
#include "src/records/reader_helpers.h"
#include "src/records/record_reader.h"
#include "src/records/workspace_scope.h"

namespace tessaline::terminal_runbook_dependencies {
namespace {

using terminal_runbook::all_keys_present;
using terminal_runbook::items_of;
using terminal_runbook::member_or_null;
using terminal_runbook::runbook_conditions_error;

using AncestorSet = std::set<std::string, std::less<>>;

// 1024 * 1024, applied to the whole response, the expected snapshot and the conditions record.
constexpr std::uint64_t kDependencyBound = 1'048'576;
// Counts commands across all ancestors together, not steps: three ancestors with 30, 30 and 5
// commands make 65 and are refused.
constexpr std::size_t kMaxAncestorCommands = 64;
// Fill-ins that satisfy the selection check's rules for the members a
// source alone does not carry; they appear in no record.
constexpr std::string_view kCheckProposalId = "10000000-0000-4000-8000-000000000001";

std::unexpected<Error> refuse() {
  return fail(std::string(terminal_runbook::kRunbookSourceRefusal));
}

// A step whose id is missing or no string is no ancestor, so the entries chosen with this test
// have string ids, which derive_ancestor relies on.
bool is_ancestor_step(const Json& step, const AncestorSet& ancestors) {
  const Json& id = member_or_null(step, "step_id");
  return id.is_string() && ancestors.contains(id.get_ref<const std::string&>());
}

// Wider than is_ancestor_step by the current step itself, because the conditions record covers
// that step's procedure entry too.
bool is_step_or_ancestor(const Json& entry, const Json& source, const AncestorSet& ancestors) {
  const Json& id = member_or_null(entry, "step_id");
  if (json_equal(id, member_or_null(source, "step_id"))) return true;
  return id.is_string() && ancestors.contains(id.get_ref<const std::string&>());
}

// Every step the current step depends on, directly or through others. The
// revision check guarantees dependencies name earlier steps, so the walk
// ends; a name it cannot find is refused all the same.
Result<AncestorSet> ancestor_closure(const Json& current, std::span<const Json> steps) {
  // Maps ids to the steps in place, so the index is valid only while the span's steps are. On a
  // repeated id emplace keeps the first step.
  std::map<std::string, const Json*, std::less<>> index;
  for (const Json& step : steps) {
    const Json& id = member_or_null(step, "step_id");
    if (id.is_string()) index.emplace(id.get<std::string>(), &step);
  }
  AncestorSet ancestors;
  // A stack of pointers to dependency names still to visit. The order of visits does not matter,
  // since the result is a set and manifest order is restored by the caller.
  std::vector<const Json*> pending;
  for (const Json& id : items_of(member_or_null(current, "dependencies"))) pending.push_back(&id);
  while (!pending.empty()) {
    const Json& id = *pending.back();
    pending.pop_back();
    if (!id.is_string()) return refuse();
    const std::string& name = id.get_ref<const std::string&>();
    // A name already in the set is not expanded again. If D needs B and C and both need A, then A
    // is pushed twice but expanded once, giving {A, B, C}. The same test would also end the walk
    // on a cycle.
    if (!ancestors.insert(name).second) continue;
    const auto found = index.find(name);
    // The unknown name is already in the set at this point, which does no harm because the refusal
    // discards the set.
    if (found == index.end()) return refuse();
    for (const Json& next : items_of(member_or_null(*found->second, "dependencies")))
      pending.push_back(&next);
  }
  return ancestors;
}

// State carried from one ancestor to the next. Entries have to be added in manifest order, because
// a step reads the completion of its dependencies from `completed`.
struct AncestorWalk {
  Json entries = Json::array();           // the derived ancestor entries, in manifest order
  std::map<std::string, bool> completed;  // effective completion by step id
};

// The command source of result `index` of ancestor `step`: the prepared
// source with the ancestor's step and command in place.
Json command_source(const Json& source, const Json& step, std::size_t index) {
  // Starting from a copy keeps the members that are the same for the whole revision; the four
  // below are what differs per command.
  Json command = source;
  command["step_id"] = member_or_null(step, "step_id");
  command["step_digest"] = member_or_null(step, "step_digest");
  command["command_index"] = index;
  // The index is not checked here. derive_ancestor requires as many results as command digests
  // before it calls this.
  command["source_command_digest"] = items_of(member_or_null(step, "command_digests"))[index];
  return command;
}

// Rebuilds one ancestor's entry from its evidence and requires the received entry to equal it,
// then records the completion for later steps. `received` and `step` have to be the pair at the
// same position in manifest order.
Result<void> derive_ancestor(const Json& received, const Json& step,
                             std::span<const Json> procedure_steps, const DependencyInputs& in,
                             std::uint64_t observed_at, AncestorWalk& walk) {
  const std::span<const Json> digests = items_of(member_or_null(step, "command_digests"));
  const Json& results = member_or_null(received, "results");
  const std::span<const Json> items =
      TRY(terminal_runbook::manifest_conditions_error(results, 0, 128));
  // One result slot per command; the loop below uses the same index for both lists.
  TRY(runbook_conditions_error(items.size() == digests.size()));
  bool complete = true;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // An empty slot is a command without a result. It makes the ancestor incomplete but is no
    // reason to refuse the review.
    if (items[i].is_null()) {
      complete = false;
      continue;
    }
    // Two outcomes are kept apart: an error ends the evaluation, while false means the evidence is
    // in order but does not count as completion. The call stands before the && below, so later
    // evidence is checked even once the ancestor is known to be incomplete. Results of true, null,
    // true give false; a step without commands stays complete.
    const bool accepted = TRY(accept_runbook_result_evidence(items[i], in.scope, in.actor_id,
                                                             command_source(in.source, step, i),
                                                             step, in.devices, observed_at));
    complete = complete && accepted;
  }
  const Json* procedure = records::find_step_with_same_id(procedure_steps, step);
  if (!procedure) return refuse();
  // Needs the step's own results, the procedure's finding and the completion of its dependencies.
  // If A is incomplete and B depends on A, B can have all its results accepted and still be
  // ineffective, which in turn blocks the steps resting on B.
  const bool effective = complete &&
                         member_or_null(*procedure, "effective_procedure_completion") == true &&
                         records::all_dependencies_complete(
                             items_of(member_or_null(step, "dependencies")), walk.completed);
  // The results are copied from the received entry, having been checked one by one above; the ids
  // and digests come from the revision, and both completion flags are computed here.
  Json expected = Json::object();
  expected["step_id"] = member_or_null(step, "step_id");
  expected["step_digest"] = member_or_null(step, "step_digest");
  expected["results"] = results;
  expected["reviewed_results_complete"] = complete;
  expected["effective_dependency_completion"] = effective;
  TRY(runbook_conditions_error(json_equal(received, expected)));
  // Written only after the entry matched, so later steps build on the derived value.
  walk.completed[member_or_null(step, "step_id").get<std::string>()] = effective;
  walk.entries.push_back(std::move(expected));
  return {};
}

}  // namespace

// Works from the revision toward the snapshot: the steps and ancestors are fixed before the
// response's findings are read, so the response cannot choose which steps are examined.
Result<DependencyReview> evaluate_runbook_dependencies(const DependencyInputs& in) {
  TRY(records::validate_terminal_scope(in.scope.tenant_id, in.scope.workspace_id));
  TRY(runbook_conditions_error(is_terminal_identifier(in.actor_id) &&
                               in.now < terminal_runbook::kSafeIntegerBound));
  TRY(terminal_identity::canonical_json_bounded(in.response, kDependencyBound));
  const std::span<const Json> steps =
      TRY(terminal_runbook::parse_runbook_revision(in.revision_entry, in.scope, in.actor_id));

  // The typed form gives access to the step id and command index; the JSON form stays the one that
  // is compared and stored.
  const Result<policy::Source> read = records::read_json_value<policy::Source>(in.source);
  if (!read) return refuse();
  TRY(terminal_runbook::check_runbook_source_binding(
      terminal_runbook::Selection{*read, std::string(kCheckProposalId), 1, 1}));
  const Json* current = records::find_step_by_id(steps, read->step_id);
  if (!current) return refuse();
  // The first comparison ties the source to this revision, step and command. The second writes the
  // typed source back, so a member the typed form does not carry cannot slip into the record
  // through in.source.
  TRY(runbook_conditions_error(
      json_equal(in.source, terminal_runbook::expected_step_source(in.revision_entry, *current,
                                                                   read->command_index)) &&
      json_equal(in.source, records::write_json(*read))));

  const AncestorSet ancestors = TRY(ancestor_closure(*current, steps));
  // Loops over the steps and not over the set, whose order is alphabetical. This keeps manifest
  // order, in which a dependency stands before the steps that need it, as derive_ancestor
  // requires.
  std::vector<Json> ancestor_values;
  for (const Json& step : steps)
    if (is_ancestor_step(step, ancestors)) ancestor_values.push_back(step);
  // Applied before the evidence is examined, which limits how many results the walk below can have
  // to check.
  TRY(runbook_conditions_error(records::count_command_digests(ancestor_values) <=
                               kMaxAncestorCommands));

  TRY(all_keys_present(in.response, {"snapshot", "digest"}));
  const Json& snapshot = in.response["snapshot"];
  TRY(all_keys_present(snapshot,
                       {"schema_version", "kind", "tenant_id", "workspace_id", "actor_id", "source",
                        "source_state_digest", "observed_at", "procedure", "ancestors",
                        "prerequisites_met", "observation_only", "dispatch_authorized",
                        "execution_retry_authorized", "independent_process_witness"}));
  const Json& procedure = snapshot["procedure"];
  // The state digest comes from the check of the embedded procedure. The snapshot's own
  // source_state_digest is matched later, as part of the expected snapshot.
  const std::string source_state_digest = TRY(terminal_runbook::evaluate_runbook_conditions(
      procedure, in.revision_entry, in.actor_id, in.now));
  const std::uint64_t observed_at =
      TRY(terminal_runbook::read_safe_integer(snapshot["observed_at"]));
  const Json& procedure_snapshot = member_or_null(procedure, "snapshot");
  const Json& procedure_observed = member_or_null(procedure_snapshot, "observed_at");
  // The embedded procedure and the snapshot around it have to state the same moment, so one
  // observed_at can serve for all the result evidence.
  TRY(runbook_conditions_error(is_unsigned_integer(procedure_observed) &&
                               procedure_observed.get<std::uint64_t>() == observed_at));
  const Json& procedure_steps_value = member_or_null(procedure_snapshot, "steps");
  TRY(runbook_conditions_error(procedure_steps_value.is_array()));
  const std::span<const Json> procedure_steps = items_of(procedure_steps_value);
  const std::span<const Json> received =
      TRY(terminal_runbook::manifest_conditions_error(snapshot["ancestors"], 0, 512));
  // Entries are paired by position below, so a left out or additional ancestor has to be refused
  // here.
  TRY(runbook_conditions_error(received.size() == ancestor_values.size()));

  AncestorWalk walk;
  for (std::size_t i = 0; i < received.size(); ++i)
    TRY(derive_ancestor(received[i], ancestor_values[i], procedure_steps, in, observed_at, walk));

  const Json* current_procedure = records::find_step_with_same_id(procedure_steps, *current);
  if (!current_procedure) return refuse();
  // The current step is asked whether its conditions are met, not whether it is complete as its
  // ancestors are. Looking at direct dependencies is enough, because the completion stored for
  // each already includes that of its own dependencies.
  const bool prerequisites_met =
      member_or_null(*current_procedure, "procedure_conditions_met") == true &&
      records::all_dependencies_complete(items_of(member_or_null(*current, "dependencies")),
                                         walk.completed);

  // Source, time and procedure are carried over after their checks, while ancestors, state digest
  // and prerequisites are the values derived here. Comparing the whole object means that a wrong
  // flag or a changed finding is refused without a test of its own.
  Json expected = Json::object();
  expected["schema_version"] = 1;
  expected["kind"] = "terminal_runbook_dependency_review";
  expected["tenant_id"] = in.scope.tenant_id;
  expected["workspace_id"] = in.scope.workspace_id;
  expected["actor_id"] = in.actor_id;
  expected["source"] = in.source;
  expected["source_state_digest"] = source_state_digest;
  expected["observed_at"] = observed_at;
  expected["procedure"] = procedure;
  expected["ancestors"] = walk.entries;
  expected["prerequisites_met"] = prerequisites_met;
  expected["observation_only"] = true;
  expected["dispatch_authorized"] = false;
  expected["execution_retry_authorized"] = false;
  expected["independent_process_witness"] = false;
  TRY(runbook_conditions_error(json_equal(snapshot, expected)));
  // Hashes the expected snapshot, which at this point equals the received one.
  const std::string snapshot_digest =
      TRY(terminal_runbook::bounded_canonical_sha256(expected, kDependencyBound));
  TRY(runbook_conditions_error(in.response["digest"] == snapshot_digest));

  // Keeps the procedure entries of the current step and its ancestors, in the order received.
  // Entries of unrelated steps stay out of the conditions record.
  Json selected = Json::array();
  for (const Json& entry : procedure_steps)
    if (is_step_or_ancestor(entry, in.source, ancestors)) selected.push_back(entry);
  // The observation time is not part of this record, so the time alone does not change the digest.
  // Unmet prerequisites are hashed in as well, which gives the two findings different digests.
  Json record = Json::object();
  record["kind"] = "runbook_command_dependency_conditions_v1";
  record["tenant_id"] = in.scope.tenant_id;
  record["workspace_id"] = in.scope.workspace_id;
  record["actor_id"] = in.actor_id;
  record["source"] = in.source;
  record["source_state_digest"] = source_state_digest;
  record["prerequisites_met"] = prerequisites_met;
  record["procedure"] = std::move(selected);
  record["ancestors"] = walk.entries;
  std::string digest = TRY(terminal_runbook::bounded_canonical_sha256(record, kDependencyBound));

  // The result carries the full list of procedure steps, not just the selection that went into the
  // digest.
  return DependencyReview{std::move(digest),     source_state_digest, in.source,
                          procedure_steps_value, observed_at,         prerequisites_met};
}

}  // namespace tessaline::terminal_runbook_dependencies

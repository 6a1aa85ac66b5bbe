// The documents one runbook step command is prepared from, built around the
// fixture revision (tests/governed/runbook/runbook_fixture.h): the revision
// for a scope and actor, the hosted procedure conditions observation the
// device derives (with completion records on the steps a test names), the
// step source and selection, the plain step preparation, the session target
// and the published policy. A test changes one member and, where the
// change is not the point, reseals the digests, so each case reaches the
// rule it aims at.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common/json.h"
#include "src/governed/runbook/selection.h"
#include "src/records/reader_helpers.h"
#include "src/records/record_reader.h"
#include "tests/governed/runbook/runbook_fixture.h"
#include "tests/support/printf_review.h"

namespace tessaline::test_support {

// 300 seconds after the time completion_record() writes, so those completions lie in the past when
// the conditions are observed.
inline constexpr std::uint64_t kStepObservedAt = 1'700'000'500;
// The ids from here on all differ from one another, so an id placed in the wrong member does not
// match by accident.
inline constexpr const char* kStepDevice = "2d9a1e3c-4f5b-4c7d-8e8f-9a0b1c2d3e4f";
inline constexpr const char* kStepSession = "9d6b8f0c-1a2d-4e4f-9a5b-6c7d8e9f0a1b";
inline constexpr const char* kStepProposal = "0b7e9c1a-2d3f-4a5b-8c6d-7e8f9a0b1c2d";
inline constexpr const char* kStepBinding = "6a3e5c7f-8d9a-4b1c-8d2e-3f4a5b6c7d8e";
inline constexpr const char* kStepAcceptedRevision = "7b4f6d8a-9e0b-4c2d-9e3f-4a5b6c7d8e9f";
inline constexpr const char* kStepPolicyRevision = "8c5a7e9b-0f1c-4d3e-8f4a-5b6c7d8e9f0a";

// The fixture revision moved to `scope` and imported by `actor`.
inline Json step_revision(const policy::Scope& scope = kRunbookScope,
                          std::string_view actor = kRunbookActor) {
  // The actor must not be one of the fixture's reviewers, because a revision reviewed by its own
  // importer is refused.
  Json entry = fixture_revision();
  Json& manifest = entry["manifest"];
  manifest["tenant_id"] = scope.tenant_id;
  manifest["workspace_id"] = scope.workspace_id;
  manifest["imported_by"] = actor;
  // The reviews repeat the scope and the importer, so they have to move together with the
  // manifest.
  for (Json& review : entry["reviews"]) {
    review["review"]["tenant_id"] = scope.tenant_id;
    review["review"]["workspace_id"] = scope.workspace_id;
    review["review"]["imported_by"] = actor;
  }
  // Must come last. The manifest digest covers the members changed above, and each review digest
  // covers that manifest digest in turn.
  reseal_revision(entry);
  return entry;
}

// Covers the status and the reviews only; the manifest enters through the manifest_digest each
// review carries. Take it after resealing, or it describes reviews with outdated digests.
inline std::string source_state_digest(const Json& entry) {
  return digest_of({{"status", entry["status"]}, {"reviews", entry["reviews"]}});
}

// A completion record of `step_id`, sealed to the revision's plan.
inline Json completion_record(const Json& entry, std::string_view step_id) {
  const Json& manifest = entry["manifest"];
  // For step-1 the record_id is "completion-step-1", so records of different steps can be told
  // apart.
  Json record = {{"record_id", "completion-" + std::string(step_id)},
                 {"actor_id", "reviewer-1"},
                 {"recorded_at", 1'700'000'200}};
  // Takes its copy of the record while metadata_digest is still absent. The digest is added to the
  // record afterwards, so it never covers itself.
  const Json metadata = {{"kind", "runbook_procedure_completion_metadata"},
                         {"tenant_id", manifest["tenant_id"]},
                         {"workspace_id", manifest["workspace_id"]},
                         {"plan_id", manifest["plan_id"]},
                         {"plan_digest", manifest["plan_digest"]},
                         {"step_id", step_id},
                         {"record", record}};
  record["metadata_digest"] = digest_of(metadata);
  return record;
}

// The conditions snapshot the device derives for the revision when no step
// has an approval or evidence record and the steps in `completed` have a
// completion record.
inline Json step_conditions_snapshot(const Json& entry, std::string_view actor = kRunbookActor,
                                     std::uint64_t observed_at = kStepObservedAt,
                                     const std::set<std::string>& completed = {}) {
  const Json& manifest = entry["manifest"];
  // Steps whose completion counts for the steps after them. One pass is enough because a revision
  // may only depend on earlier steps, so a dependency has been decided by the time it is looked
  // up.
  std::set<std::string> effective;
  Json steps = Json::array();
  for (const Json& m : manifest["steps"]) {
    const std::string id = m["step_id"];
    Json conditions = Json::array();
    Json dependencies = Json::array();
    bool all_done = true;
    for (const Json& dependency : m["dependencies"]) {
      // A completion record alone is not enough: the dependency's own conditions must have been
      // met as well.
      const bool done = effective.contains(dependency.get<std::string>());
      all_done = all_done && done;
      dependencies.push_back({{"step_id", dependency},
                              {"effective_procedure_completion", done},
                              {"terminal_outcome", "not_linked"}});
    }
    // A condition is listed only where the step has that requirement. A step with no requirements
    // gets an empty list, and its own status decides alone.
    if (!m["dependencies"].empty())
      conditions.push_back({{"kind", "dependency"}, {"status", all_done ? "met" : "unmet"}});
    // Always unmet, because the snapshot holds no approval records. Evidence is treated the same
    // way below, so a step needing either one never completes effectively here.
    if (m["requires_procedure_approval"] == true)
      conditions.push_back({{"kind", "approval"}, {"status", "unmet"}});
    if (!m["evidence_requirement_digests"].empty())
      conditions.push_back({{"kind", "evidence"}, {"status", "unmet"}});
    // Starts from the step's own status, so a step that has not passed stays unmet even if all of
    // its listed conditions are met.
    bool met = m["status"] == "passed";
    for (const Json& c : conditions) met = met && c["status"] == "met";
    const bool done = completed.contains(id);
    // Suppose step-2 depends on step-1. With only step-2 in `completed`, step-2 shows a completion
    // record, but its dependency is unmet, so its completion is not effective. With step-1 named,
    // passed and free of requirements, step-1 enters the set and step-2's dependency becomes met.
    // An id in `completed` that matches no step is ignored.
    if (done && met) effective.insert(id);
    steps.push_back({{"step_id", id},
                     {"step_digest", m["step_digest"]},
                     {"approval", nullptr},
                     {"evidence", nullptr},
                     {"completion", done ? completion_record(entry, id) : Json(nullptr)},
                     {"conditions", conditions},
                     {"procedure_conditions_met", met},
                     {"effective_procedure_completion", done && met},
                     {"dependencies", dependencies},
                     {"terminal",
                      {{"proposal", "not_linked"},
                       {"approval", "not_linked"},
                       {"outcome", "not_linked"},
                       {"dispatch_authorized", false}}}});
  }
  // Copies the entry's digest as it stands, so an entry that a test has changed must be resealed
  // before its snapshot is built.
  return {{"schema_version", 1},
          {"kind", "terminal_runbook_conditions"},
          {"tenant_id", manifest["tenant_id"]},
          {"workspace_id", manifest["workspace_id"]},
          {"actor_id", actor},
          {"runbook_id", manifest["runbook_id"]},
          {"revision", manifest["revision"]},
          {"manifest_digest", entry["digest"]},
          {"plan_id", manifest["plan_id"]},
          {"plan_digest", manifest["plan_digest"]},
          {"source_status", entry["status"]},
          {"source_state_digest", source_state_digest(entry)},
          {"observed_at", observed_at},
          {"observation_only", true},
          {"steps", steps},
          {"dispatch_authorized", false}};
}

// Digests the whole snapshot, so a test that edits the snapshot has to pass it through here again
// to get a matching pair. The snapshot must fit digest_of's default bound of 1,048,576.
inline Json conditions_response(const Json& snapshot) {
  return {{"snapshot", snapshot}, {"digest", digest_of(snapshot)}};
}

// The source of command `index` of `step_id` as the revision implies it.
inline Json step_source(const Json& entry, std::string_view step_id = "step-1",
                        std::uint64_t index = 0) {
  const Json& manifest = entry["manifest"];
  // step_id has to name a step of the manifest, since the pointer is used below without a test for
  // null.
  const Json* step = nullptr;
  for (const Json& s : manifest["steps"])
    if (s["step_id"] == step_id) step = &s;
  // An index past the end is allowed and yields a null source_command_digest. With two commands,
  // index 2 gives null, so a test can build a source for a command the step does not have.
  const Json& digests = (*step)["command_digests"];
  return {{"runbook_id", manifest["runbook_id"]},
          {"runbook_revision", manifest["revision"]},
          {"manifest_digest", entry["digest"]},
          {"plan_id", manifest["plan_id"]},
          {"plan_digest", manifest["plan_digest"]},
          {"step_id", step_id},
          {"step_digest", (*step)["step_digest"]},
          {"command_index", index},
          {"source_command_digest", index < digests.size() ? digests[index] : Json(nullptr)}};
}

inline terminal_runbook::Selection step_selection(const Json& source,
                                                  std::string proposal_id = kStepProposal) {
  // The source must be readable as policy::Source, because the result is dereferenced directly.
  // The values are matched by position, so the order of Selection's members matters. 30 and 4096
  // are within what the source binding check accepts.
  return {*records::read_json_value<policy::Source>(source), std::move(proposal_id), 30, 4096};
}

// The digest of a step's own procedure conditions (a step without
// dependencies).
inline std::string procedure_conditions_digest(const Json& entry, const Json& snapshot,
                                               std::string_view step_id,
                                               const policy::Scope& scope = kRunbookScope,
                                               std::string_view actor = kRunbookActor) {
  const Json& manifest = entry["manifest"];
  // Remains null if the snapshot has no such step, and null is then digested without complaint, so
  // a mistyped step_id shows up only as a digest that matches nothing.
  Json step;
  for (const Json& s : snapshot["steps"])
    if (s["step_id"] == step_id) step = s;
  // The step's snapshot entry goes in whole, so any change to its records or conditions changes
  // the digest. The snapshot's observed_at is left out: observing the same state later gives the
  // same digest. Scope and actor come from the arguments and have to be the ones the revision was
  // built with.
  return digest_of({{"kind", "runbook_command_procedure_conditions"},
                    {"tenant_id", scope.tenant_id},
                    {"workspace_id", scope.workspace_id},
                    {"actor_id", actor},
                    {"runbook_id", manifest["runbook_id"]},
                    {"revision", manifest["revision"]},
                    {"manifest_digest", entry["digest"]},
                    {"plan_id", manifest["plan_id"]},
                    {"plan_digest", manifest["plan_digest"]},
                    {"source_state_digest", source_state_digest(entry)},
                    {"step", step}},
                   65'536);
}

// The plain step preparation of `source` under `conditions_digest`.
inline Json step_preparation(const Json& entry, const Json& source, std::string conditions_digest,
                             const policy::Scope& scope = kRunbookScope,
                             std::string_view actor = kRunbookActor,
                             std::uint64_t observed_at = kStepObservedAt) {
  // Looks up the step the source names, for its source_ids. The source must come from the same
  // entry, because the pointer is dereferenced without a check.
  const Json* step = nullptr;
  for (const Json& s : entry["manifest"]["steps"])
    if (s["step_id"] == source["step_id"]) step = &s;
  // The command text and its literal are fixed, whatever the source says. The result is consistent
  // only for a source whose source_command_digest is the SHA-256 of kStepCommand.
  return {{"schema_version", 1},
          {"tenant_id", scope.tenant_id},
          {"workspace_id", scope.workspace_id},
          {"actor_id", actor},
          {"source", source},
          {"source_ids", (*step)["source_ids"]},
          {"source_command_json", kStepCommand},
          {"literal", "VAREX_REVIEW_OK"},
          {"source_state_digest", source_state_digest(entry)},
          {"conditions_digest", std::move(conditions_digest)},
          {"observed_at", observed_at},
          {"approval_available", false},
          {"dispatch_authorized", false}};
}

// The current accepted target of the session, bound to `owner`.
inline Json step_session_target(const policy::Scope& scope = kRunbookScope,
                                std::string_view owner = kRunbookActor,
                                std::string_view device_id = kStepDevice,
                                std::string_view session_id = kStepSession) {
  // The scope appears in the binding and again in the target, both taken from the one argument so
  // that they agree. A test for a mismatch has to change one of them afterwards. kStepBinding is
  // used for binding_id and for the target's revision_id, so changing that constant alters both.
  return {{"status", "current"},
          {"binding",
           {{"owner_id", owner},
            {"tenant_id", scope.tenant_id},
            {"workspace_id", scope.workspace_id},
            {"device_id", device_id},
            {"session_id", session_id},
            {"binding_id", kStepBinding},
            {"accepted_revision_id", kStepAcceptedRevision},
            {"generation", 1}}},
          {"target",
           {{"scope", {{"tenant_id", scope.tenant_id}, {"workspace_id", scope.workspace_id}}},
            {"revision_id", kStepBinding},
            {"asset_id", "edge-cache-01"},
            {"endpoint", "https://edge.example.com/"},
            {"accepted", true},
            {"classification", "development"}}}};
}

// The u suffix makes the JSON library store the generation as an unsigned number.
inline Json step_policies() {
  return {{"published",
           {{"revision_id", kStepPolicyRevision},
            {"generation", 3u},
            {"digest", std::string(64, '7')}}}};
}

}  // namespace tessaline::test_support

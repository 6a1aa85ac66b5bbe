/*
 * Reduces loosely shaped JSON to small lists in input order. Missing members read as null instead
 * of raising an error, through two shared lookup helpers. Projecting entries also projects their
 * nested results, and the vote list is the one projection that can refuse its input.
 */
#include "src/governed/runbook/projections.h"

#include <initializer_list>
#include <optional>

namespace tessaline::terminal_runbook {

namespace {

// Member `name` of `value`, or null when `value` is no object or lacks it.
const Json& member(const Json& value, const char* name) {
  // Static, so the returned reference stays valid after the call.
  static const Json kNull;
  if (!value.is_object()) return kNull;
  const auto found = value.find(name);
  return found == value.end() ? kNull : *found;
}

// Once a link is missing, the remaining names are looked up in null and stay null. The result
// refers into `value`, which must outlive it.
const Json& chain(const Json& value, std::initializer_list<const char*> names) {
  const Json* at = &value;
  for (const char* name : names) at = &member(*at, name);
  return *at;
}

}  // namespace

// Input that is no array yields an empty list and success, not a refusal.
Result<std::vector<VoteReference>> current_vote_references(const Json& votes) {
  std::vector<VoteReference> out;
  if (!votes.is_array()) return out;
  for (const Json& vote : votes) {
    const Json& status = member(vote, "status");
    // Votes with another status are skipped before their id and digest are read, so a malformed
    // one among them does not refuse the list.
    if (!status.is_string() || status.get_ref<const std::string&>() != "current") continue;
    const Json& vote_id = chain(vote, {"vote", "vote_id"});
    const Json& digest = member(vote, "digest");
    if (!vote_id.is_string() || !digest.is_string())
      return fail(std::string(kRefreshRunbookAuthority));
    out.push_back({vote_id.get<std::string>(), digest.get<std::string>()});
  }
  return out;
}

Json dependency_result_projection(const Json& results) {
  Json out = Json::array();
  if (!results.is_array()) return out;
  for (const Json& result : results) {
    // A null keeps its slot so positions still line up: [null, r] gives two elements.
    if (result.is_null()) {
      out.push_back(nullptr);
      continue;
    }
    Json entry = Json::object();
    entry["command_digest"] = chain(result, {"command", "digest"});
    entry["grant_digest"] = chain(result, {"review", "grant_packet", "digest"});
    entry["receipt_digest"] = chain(result, {"review", "process_receipt", "digest"});
    entry["issuance"] = chain(result, {"issuance", "proof"});
    entry["acceptance"] = chain(result, {"review", "acceptance"});
    out.push_back(std::move(entry));
  }
  return out;
}

Json dependency_entry_projection(const Json& entries) {
  Json out = Json::array();
  if (!entries.is_array()) return out;
  for (const Json& entry : entries) {
    Json projected = Json::object();
    projected["step_id"] = member(entry, "step_id");
    projected["step_digest"] = member(entry, "step_digest");
    projected["effective_dependency_completion"] = member(entry, "effective_dependency_completion");
    // Missing results become an empty array here, unlike the other members, which become null.
    projected["results"] = dependency_result_projection(member(entry, "results"));
    out.push_back(std::move(projected));
  }
  return out;
}

Json dependency_completion_projection(
    std::span<const std::string> step_ids,
    const std::function<std::optional<bool>(std::string_view)>& recorded) {
  Json out = Json::array();
  for (const std::string& step_id : step_ids) {
    Json entry = Json::object();
    entry["step_id"] = step_id;
    // A step with nothing recorded and one recorded as false look the same in the output.
    entry["effective_procedure_completion"] = recorded(step_id).value_or(false);
    entry["terminal_outcome"] = "not_linked";
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tessaline::terminal_runbook

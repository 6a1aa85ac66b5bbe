// The hosted documents a runbook grant preparation reads before its printf
// inspection, served by the hosted API peer for one step command of a
// workspace and user: the prepared command (only as far as the reads look
// into it), the reviewed revision of the runbook fixture moved to that
// workspace, user and step, the step preparation, the procedure conditions,
// the session target and the approval view. The devices and policies are
// the peer's own routes.
//
// Not thread-safe: a test sets them up before its requests.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "src/governed/runbook/selection.h"
#include "src/records/record_reader.h"
#include "tests/governed/runbook/runbook_fixture.h"
#include "tests/peers/hosted_api/hosted_api.h"

namespace tessaline::test_support {

inline const std::string kRunbookGrantSessionId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Every string member equal to `from` becomes `to`.
inline void rename_text(Json& value, const std::string& from, const std::string& to) {
  if (value.is_string() && value.get_ref<const std::string&>() == from) value = to;
  if (value.is_structured())
    for (auto& item : value) rename_text(item, from, to);
}

// The fixture revision of another workspace, importer and first step id.
inline Json rescoped_revision(const policy::Scope& scope, const std::string& actor,
                              const std::string& step_id) {
  Json entry = fixture_revision();
  rename_text(entry, "tenant-a", scope.tenant_id);
  rename_text(entry, "workspace-1", scope.workspace_id);
  rename_text(entry, std::string(kRunbookActor), actor);
  rename_text(entry, "step-1", step_id);
  reseal_revision(entry);
  return entry;
}

// The route below the revision path of every runbook and revision.
inline std::string runbook_revision_route(const std::string& below = "") {
  return R"(/api/terminal/tenants/[^/]+/workspaces/[^/]+/runbooks/[^/]+/revisions/[^/]+)" + below;
}

inline void serve_json(hosted_api::Peer& peer, const std::string& pattern, const Json& body) {
  peer.route("GET", pattern,
             [text = body.dump()](const httplib::Request&, httplib::Response& response) {
               response.status = 200;
               response.set_content(text, "application/json");
             });
}

// The documents of `selection` for `actor` in `scope`; `command_request`
// is the prepared command's request as the command entry holds it.
inline void serve_runbook_grant_documents(hosted_api::Peer& peer, const policy::Scope& scope,
                                          const std::string& actor,
                                          const terminal_runbook::GrantSelection& selection,
                                          const Json& command_request) {
  Json entry = Json::object();
  entry["record"] = {{"request", command_request}};
  peer.set_runbook_command(selection.proposal_id, nlohmann::json::parse(entry.dump()));
  serve_json(peer, runbook_revision_route(),
             {{"entry", rescoped_revision(scope, actor, selection.source.step_id)}});
  serve_json(peer, runbook_revision_route("/steps/[^/]+/commands/[^/]+/preparation"),
             {{"preparation", {{"source_state_digest", std::string(64, '5')}}}});
  serve_json(peer, runbook_revision_route("/conditions"),
             {{"snapshot", Json::object()}, {"digest", std::string(64, '6')}});
  peer.set_session_target(kRunbookGrantSessionId, {{"status", "current"}});
  peer.set_runbook_approvals(selection.proposal_id, {{"kind", "approval view"}});
}

// The workspace device list as the device check reads it: the one member
// "devices", each entry under `device_id` when one is given.
inline void device_list_only(nlohmann::json& answer, const std::string& device_id = "") {
  answer = {{"devices", answer["devices"]}};
  if (!device_id.empty())
    for (auto& device : answer["devices"]) device["device_id"] = device_id;
}

// A step command's prepared request as far as grant preparation reads it
// before the inspection.
inline Json prepared_command_request(std::uint64_t schema_version = 1,
                                     const std::string& session_id = kRunbookGrantSessionId) {
  return {{"schema_version", schema_version},
          {"diagnostic", {{"session_id", session_id}, {"issued_at", 1'700'000'000}}}};
}

// The paths of the recorded requests, in order.
inline std::vector<std::string> request_paths(const std::vector<hosted_api::RecordedRequest>& log) {
  std::vector<std::string> paths;
  for (const auto& request : log) paths.push_back(request.path);
  return paths;
}

}  // namespace tessaline::test_support

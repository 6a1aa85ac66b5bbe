// The workspace record and the registered sessions of a workspace, as the
// hosted API answers the session binding checks: the signed-in account's
// role in the workspace, and every session registered there.
#include "tests/peers/hosted_api/hosted_api.h"

namespace tessaline::test_support::hosted_api {
namespace {

using nlohmann::json;

}  // namespace

// Handlers on the server's threads read the role under the same mutex, so a new role shows from
// the next workspace answer on.
void Peer::set_workspace_role(std::string role) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  workspace_role_ = std::move(role);
}

void Peer::install_terminal_routes() {
  const std::string workspace = R"(/api/terminal/tenants/([^/]+)/workspaces/([^/]+))";

  // The two captures are the tenant and workspace ids, each one path segment. They are echoed into
  // the record without a lookup, so any pair names a workspace, with the one role shared by them
  // all.
  route("GET", workspace, [this](const httplib::Request& request, httplib::Response& response) {
    if (!signed_in_account(request)) return reply(response, 401, {{"error", "unauthenticated"}});
    json record = {{"schema_version", 1},
                   {"tenant_id", request.matches[1].str()},
                   {"workspace_id", request.matches[2].str()}};
    {
      std::lock_guard<std::mutex> hold(state_mutex_);
      record["role"] = workspace_role_;
    }
    json answer = {{"workspace", record}};
    edit_answer("workspace", answer);
    reply(response, 200, answer);
  });

  route("GET", workspace + "/sessions",
        [this](const httplib::Request& request, httplib::Response& response) {
          if (!signed_in_account(request))
            return reply(response, 401, {{"error", "unauthenticated"}});
          // Starts as an empty array, so a workspace without sessions answers [] and not null.
          json answer = {{"sessions", json::array()}};
          {
            std::lock_guard<std::mutex> hold(state_mutex_);
            for (const json& session : sessions_registered_) {
              // Both ids must match: a session with the same workspace id under another tenant is
              // left out.
              if (session["tenant_id"] == request.matches[1].str() &&
                  session["workspace_id"] == request.matches[2].str())
                answer["sessions"].push_back(session);
            }
          }
          edit_answer("sessions", answer);
          reply(response, 200, answer);
        });
  install_runbook_grant_routes();
}

}  // namespace tessaline::test_support::hosted_api

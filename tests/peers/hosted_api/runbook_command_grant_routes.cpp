// The hosted API's runbook command documents that grant preparation and
// execution read besides the grant views: the reviewed command entry of a
// proposal, its approval view and the consume route of a runbook command
// grant. The peer serves what the test set; it signs and checks nothing,
// but it keeps a log of these requests and answers a set status instead
// when asked to fail.
#include "tests/peers/hosted_api/hosted_api.h"

namespace tessaline::testing::hosted_api {
namespace {

using nlohmann::json;

void reply(httplib::Response& response, int status, const json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

}  // namespace

void Peer::set_runbook_command(const std::string& proposal_id, json entry) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  runbook_commands_[proposal_id] = {{"entry", std::move(entry)}};
}

void Peer::set_runbook_approvals(const std::string& proposal_id, json view) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  runbook_approvals_[proposal_id] = std::move(view);
}

void Peer::set_runbook_consume_answer(const std::string& grant_id, json answer) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  runbook_consume_answers_[grant_id] = std::move(answer);
}

void Peer::fail_runbook_route(const std::string& kind, int status) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  if (status == 0)
    runbook_route_failures_.erase(kind);
  else
    runbook_route_failures_[kind] = status;
}

std::vector<RecordedRequest> Peer::runbook_command_grant_log() const {
  std::lock_guard<std::mutex> hold(state_mutex_);
  return runbook_grant_log_;
}

void Peer::install_runbook_command_grant_routes() {
  const std::string commands =
      R"(/api/terminal/tenants/[^/]+/workspaces/[^/]+/runbooks/[^/]+/revisions/[^/]+/commands/([^/]+))";
  const std::string consume =
      R"(/api/terminal/tenants/[^/]+/workspaces/[^/]+/runbook-command-grants/([^/]+)/consume)";
  // Serves the document `table` holds for the path's group, or the failure
  // set for `kind`; every request is logged first.
  const auto serve = [this](const char* kind, std::map<std::string, json> Peer::*table) {
    return [this, kind, table](const httplib::Request& request, httplib::Response& response) {
      std::optional<json> answer;
      std::optional<int> failure;
      {
        std::lock_guard<std::mutex> hold(state_mutex_);
        RecordedRequest recorded{request.method, request.target, {}, request.body};
        for (const auto& [name, value] : request.headers) recorded.headers.emplace(name, value);
        runbook_grant_log_.push_back(std::move(recorded));
        if (const auto found = runbook_route_failures_.find(kind);
            found != runbook_route_failures_.end())
          failure = found->second;
        const auto& documents = this->*table;
        if (const auto found = documents.find(request.matches[1].str()); found != documents.end())
          answer = found->second;
      }
      if (!signed_in_account(request)) return reply(response, 401, {{"error", "unauthenticated"}});
      if (failure) return reply(response, *failure, {{"error", "requested_failure"}});
      if (!answer) return reply(response, 404, {{"error", "not_found"}});
      edit_answer(kind, *answer);
      reply(response, 200, *answer);
    };
  };
  route("GET", commands, serve("runbook_command", &Peer::runbook_commands_));
  route("GET", commands + "/approvals", serve("runbook_approvals", &Peer::runbook_approvals_));
  route("POST", consume, serve("runbook_consume", &Peer::runbook_consume_answers_));
}

}  // namespace tessaline::testing::hosted_api

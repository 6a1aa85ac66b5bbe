// The runbook documents a step command's preparation reads under
// "{base}/runbooks/{runbook_id}/revisions/{revision}": the revision itself,
// its procedure conditions, and for one step command its preparation, its
// compensation preparation for a grant and receipt, and its dependencies.
// The peer serves what the test set for the path below "{base}/", or the
// failure status the test asked for; it derives and signs nothing itself.
#include "tests/peers/hosted_api/hosted_api.h"

namespace tessaline::test_support::hosted_api {
namespace {

using nlohmann::json;

}  // namespace

void Peer::set_runbook_document(const std::string& path, json answer) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  runbook_documents_[path] = std::move(answer);
}

void Peer::set_runbook_failure(const std::string& path, int status) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  runbook_failures_[path] = status;
}

void Peer::install_runbook_prepare_routes() {
  const std::string workspace = R"(/api/terminal/tenants/[^/]+/workspaces/[^/]+/)";
  const std::string revision = R"(runbooks/[^/]+/revisions/[^/]+)";
  const std::string command = revision + R"(/steps/[^/]+/commands/[^/]+)";
  const auto serve = [this](const httplib::Request& request, httplib::Response& response) {
    if (!signed_in_account(request)) return reply(response, 401, {{"error", "unauthenticated"}});
    // Every pattern below runs through "/runbooks/", so the path below
    // "{base}/" starts there.
    const std::string path = request.path.substr(request.path.find("/runbooks/") + 1);
    std::optional<json> answer;
    {
      std::lock_guard<std::mutex> hold(state_mutex_);
      if (const auto failure = runbook_failures_.find(path); failure != runbook_failures_.end())
        return reply(response, failure->second, {{"error", "requested_failure"}});
      if (const auto found = runbook_documents_.find(path); found != runbook_documents_.end())
        answer = found->second;
    }
    if (!answer) return reply(response, 404, {{"error", "not_found"}});
    edit_answer("runbook", *answer);
    reply(response, 200, *answer);
  };
  route("GET", workspace + revision, serve);
  route("GET", workspace + revision + "/conditions", serve);
  route("GET", workspace + command + "/preparation", serve);
  route("GET", workspace + command + "/compensation/[^/]+/[^/]+", serve);
  route("GET", workspace + command + "/dependencies", serve);
}

}  // namespace tessaline::test_support::hosted_api

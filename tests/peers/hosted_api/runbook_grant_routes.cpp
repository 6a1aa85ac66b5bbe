// The hosted API's two documents about one runbook command grant, as the
// runbook history, audit and execution read them: the grant view and the
// grant request view. The peer serves what the test set for the grant id;
// it signs nothing itself.
#include "tests/peers/hosted_api/hosted_api.h"

namespace tessaline::test_support::hosted_api {
namespace {

using nlohmann::json;

}  // namespace

void Peer::set_runbook_grant(const std::string& grant_id, json grant_view,
                             std::optional<json> request_view) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  runbook_grants_[grant_id] = {std::move(grant_view), std::move(request_view)};
}

void Peer::install_runbook_grant_routes() {
  const std::string grant =
      R"(/api/terminal/tenants/[^/]+/workspaces/[^/]+/runbook-command-grants/([^/]+))";
  const auto serve = [this](const char* kind, bool request_view) {
    return
        [this, kind, request_view](const httplib::Request& request, httplib::Response& response) {
          if (!signed_in_account(request))
            return reply(response, 401, {{"error", "unauthenticated"}});
          std::optional<json> answer;
          {
            std::lock_guard<std::mutex> hold(state_mutex_);
            const auto found = runbook_grants_.find(request.matches[1].str());
            if (found != runbook_grants_.end())
              answer = request_view ? found->second.request_view : found->second.grant_view;
          }
          if (!answer) return reply(response, 404, {{"error", "not_found"}});
          edit_answer(kind, *answer);
          reply(response, 200, *answer);
        };
  };
  route("GET", grant, serve("runbook_grant", false));
  route("GET", grant + "/request", serve("runbook_grant_request", true));
  install_runbook_command_grant_routes();
}

}  // namespace tessaline::test_support::hosted_api

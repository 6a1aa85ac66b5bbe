// The batch routes of the hosted API peer: the workspace's accepted source,
// its accepted target revisions and the frozen batches the tests set.
#include "tests/peers/hosted_api/hosted_api.h"

namespace tessaline::test_support::hosted_api {

namespace {

using json = nlohmann::json;

}  // namespace

// The value is served as it stands, as the whole body of the targets answer, until another call
// replaces it.
void Peer::set_accepted_source(json source) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  accepted_source_ = std::move(source);
}

// Setting the same batch id again replaces the entry. The route wraps it as {"entry": ...}, so the
// caller passes the bare entry.
void Peer::set_frozen_batch(const std::string& batch_id, json entry) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  frozen_batches_[batch_id] = std::move(entry);
}

void Peer::set_target_revision(const std::string& revision_id, json response) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  target_revisions_[revision_id] = std::move(response);
}

void Peer::install_batch_routes() {
  // The pattern holds two capture groups, tenant and workspace, so an id appended by a route below
  // is matches[3]. Adding a group here would shift those indexes.
  const std::string workspace = R"(/api/terminal/tenants/([^/]+)/workspaces/([^/]+))";

  route("GET", workspace + "/targets",
        [this](const httplib::Request& request, httplib::Response& response) {
          if (!signed_in_account(request))
            return reply(response, 401, {{"error", "unauthenticated"}});
          json answer;
          {
            // The answer is copied under the lock, and edited and sent after it is released, so
            // test edits work on the copy and leave the stored value as it was.
            std::lock_guard<std::mutex> hold(state_mutex_);
            answer = accepted_source_;
          }
          edit_answer("targets", answer);
          reply(response, 200, answer);
        });

  route("GET", workspace + "/targets/revisions/([^/]+)",
        [this](const httplib::Request& request, httplib::Response& response) {
          if (!signed_in_account(request))
            return reply(response, 401, {{"error", "unauthenticated"}});
          json answer;
          {
            std::lock_guard<std::mutex> hold(state_mutex_);
            // Checked before the lookup, so a revision marked offline gets the truncated body
            // whether or not it has a stored response.
            if (offline_revisions_.contains(request.matches[3]))
              return reply_cut_off(response, "{\"revision\":");
            // The stored response is sent as the whole body, without the "entry" wrapper of the
            // batch route.
            const auto found = target_revisions_.find(request.matches[3]);
            if (found == target_revisions_.end())
              return reply(response, 404, {{"error", "not_found"}});
            answer = found->second;
          }
          edit_answer("target_revision", answer);
          reply(response, 200, answer);
        });

  route("GET", workspace + "/batches/([^/]+)",
        [this](const httplib::Request& request, httplib::Response& response) {
          if (!signed_in_account(request))
            return reply(response, 401, {{"error", "unauthenticated"}});
          json answer;
          {
            std::lock_guard<std::mutex> hold(state_mutex_);
            // A batch that no test has set answers 404, while a missing account is refused earlier
            // with 401.
            const auto found = frozen_batches_.find(request.matches[3]);
            if (found == frozen_batches_.end())
              return reply(response, 404, {{"error", "not_found"}});
            answer = {{"entry", found->second}};
          }
          edit_answer("batch", answer);
          reply(response, 200, answer);
        });
}

}  // namespace tessaline::test_support::hosted_api

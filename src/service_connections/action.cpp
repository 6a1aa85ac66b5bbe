#include "src/service_connections/action.h"

#include <span>

#include "src/blocking_task.h"
#include "src/service_connections/dialogs.h"
#include "src/service_connections/mutation.h"

namespace tessaline::service_connections {
namespace {

constexpr std::string_view kAccountChanged = "Account changed. No mutation was sent.";
constexpr std::string_view kUnknownOutcome =
    "Service mutation result is unknown. Check the service before retrying; Tessaline does not "
    "automatically replay writes.";
constexpr std::string_view kNotTheDashboard = "Grafana did not return the selected dashboard.";

// The reply's status is all an action reports; its body is not read.
class StatusOnly final : public http_client::BodySink {
 public:
  bool on_head(const http_client::ResponseHead&) override { return false; }
  bool on_chunk(std::span<const std::uint8_t>) override { return false; }
};

Result<bool> confirm(const OperationCall& call, const std::string& text) {
  return terminal::run_task("Action confirmation unavailable.", [&]() -> Result<bool> {
    return service_action_confirm_worker(call.dialogs, text);
  });
}

// The one send of the action, with nothing retried whatever happens.
Result<ServiceConnectionResult> send_once(const OperationCall& call, const ServiceClient& client,
                                          const MutationRequest& request, std::string_view token) {
  const SecretString authorization = TRY(credential_header_value(call.configuration.source, token));
  http_client::Request sent =
      client.request(request.method, call.configuration.endpoint + request.path);
  sent.headers.emplace_back("Authorization", authorization.view());
  if (request.body) {
    sent.headers.emplace_back("Content-Type", "application/json");
    sent.body = request.body->dump();
  }
  StatusOnly sink;
  const http_client::Outcome outcome = client.send(sent, sink);
  if (!outcome.head) return fail(std::string(kUnknownOutcome));
  const int status = outcome.head->status;
  if (status < 200 || status > 299) {
    return fail("Service rejected the action (HTTP " + std::to_string(status) +
                "). Check its permissions and target.");
  }
  return connection_answer("connected", call.configuration,
                           "Service confirmed the requested action succeeded.");
}

}  // namespace

std::string service_action_confirmation(std::string_view action, const Configuration& configuration,
                                        const Mutation& payload) {
  std::string text(action);
  text.append(" at ").append(configuration.endpoint);
  text.append("\nTarget: ").append(payload.target);
  text.append("\nName: ").append(payload.name);
  text.append("\n");
  text.append(action == "delete"
                  ? "This can permanently delete the resource. It is not automatically retried or "
                    "undone."
                  : "This changes the real service. It is not automatically retried.");
  return text;
}

Result<Json> grafana_rename_body(const Json& reply, std::string_view uid, std::string_view name) {
  if (!reply.is_object()) return fail(std::string(kNotTheDashboard));
  const auto dashboard = reply.find("dashboard");
  if (dashboard == reply.end() || !dashboard->is_object())
    return fail(std::string(kNotTheDashboard));
  const auto found_uid = dashboard->find("uid");
  if (found_uid == dashboard->end() || !found_uid->is_string() ||
      found_uid->get_ref<const std::string&>() != uid)
    return fail(std::string(kNotTheDashboard));
  Json renamed = *dashboard;
  renamed["title"] = std::string(name);
  Json folder = nullptr;
  if (const auto meta = reply.find("meta"); meta != reply.end() && meta->is_object()) {
    if (const auto uid_of_folder = meta->find("folderUid"); uid_of_folder != meta->end())
      folder = *uid_of_folder;
  }
  Json body = Json::object();
  body["dashboard"] = std::move(renamed);
  body["folderUid"] = std::move(folder);
  body["overwrite"] = false;
  return body;
}

Result<ServiceConnectionResult> run_service_action(const OperationCall& call,
                                                   std::string_view action,
                                                   const std::optional<Mutation>& payload,
                                                   const Saved& saved) {
  if (!payload) return fail("Enter the target and name for this action.");
  (void)TRY(build_mutation_request(call.configuration, action, *payload));
  const std::string confirmation =
      service_action_confirmation(action, call.configuration, *payload);
  if (!TRY(confirm(call, confirmation))) {
    return connection_answer("cancelled", call.configuration,
                             "Service action cancelled. No mutation was sent.");
  }
  TRY(require_same_account(call, kAccountChanged));
  const ServiceReach reach = call.reach();
  const SecretString token = TRY(stored_connection_token(reach, saved));
  TRY(require_same_account(call, kAccountChanged));

  // Built again after the dialog: what is sent is what the rules allow now.
  MutationRequest request = TRY(build_mutation_request(call.configuration, action, *payload));
  const ServiceClient client = TRY(build_service_client(reach));
  if (call.configuration.source == Source::grafana && action == "update") {
    const Json reply = TRY(service_get_json(client, call.configuration, token.view(),
                                            "/api/dashboards/uid/" + payload->target));
    request.body = TRY(grafana_rename_body(reply, payload->target, payload->name));
  }
  return send_once(call, client, request, token.view());
}

}  // namespace tessaline::service_connections

// The workspace's AI provider registry as the hosted API serves it: one
// document that the test sets, sent as it is, so that a test can also serve
// a registry that breaks the rules, a value that is no registry at all, or
// an answer too large for the client's limit; and its update, which
// replaces the providers and advances the generation by one.
#include <cstdint>
#include <string>

#include "src/records/record_reader.h"
#include "src/terminal_provider/records/records.h"
#include "src/terminal_provider/records/registry.h"
#include "tests/peers/hosted_api/hosted_api.h"

namespace tessaline::test_support::hosted_api {

using nlohmann::json;

void Peer::set_provider_registry(json registry, std::size_t pad_to) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  provider_registry_ = std::move(registry);
  provider_registry_pad_ = pad_to;
}

void Peer::install_provider_routes() {
  // The development program's workspaces start with one hosted provider
  // that takes an API key (OpenRouter, model "openai/gpt-4o", pinned to
  // OpenRouter's "openai" endpoint as a request through a router must be),
  // so that the provider key's dialogs and a context's review for that
  // destination can be tried; the local AI setup adds its own profile after
  // it.
  if (options_.development) {
    using namespace tessaline::terminal_provider;
    Model model{.model_id = "openai/gpt-4o",
                .upstream = "https://api.openai.com/v1",
                .capabilities = {.stream = true, .json = true, .tools = false},
                .router_endpoint_slug = "openai"};
    Profile router{.schema_version = 1,
                   .provider_id = "openrouter",
                   .kind = "openrouter",
                   .label = "OpenRouter",
                   .endpoint = std::string(kRouterApiEndpoint),
                   .models = {std::move(model)}};
    provider_registry_ = json::parse(records::write_json(Registry{{std::move(router)}, 1}).dump());
  }
  const std::string workspace = R"(/api/terminal/tenants/([^/]+)/workspaces/([^/]+))";
  route("GET", workspace + "/providers",
        [this](const httplib::Request& request, httplib::Response& response) {
          response.status = 200;
          if (!signed_in_account(request)) {
            response.status = 401;
            response.set_content(R"({"error":"unauthenticated"})", "application/json");
            return;
          }
          json answer;
          std::size_t pad_to = 0;
          {
            std::lock_guard<std::mutex> hold(state_mutex_);
            answer = provider_registry_;
            pad_to = provider_registry_pad_;
          }
          edit_answer("providers", answer);
          std::string body = answer.dump();
          if (body.size() < pad_to) body.append(pad_to - body.size(), ' ');
          response.set_content(body, "application/json");
        });

  // An update {"schema_version": 1, "previous_generation", "providers"}
  // names the generation it was made from (null for 0); one made from
  // another generation is a 409, so a stale update never lands.
  route("POST", workspace + "/providers",
        [this](const httplib::Request& request, httplib::Response& response) {
          if (!signed_in_account(request))
            return reply(response, 401, {{"error", "unauthenticated"}});
          const json update = json::parse(request.body, nullptr, false);
          if (!update.is_object() || update.value("schema_version", json()) != 1 ||
              !update.contains("previous_generation") || !update.contains("providers") ||
              !update["providers"].is_array())
            return reply(response, 400, {{"error", "invalid_request"}});
          std::lock_guard<std::mutex> hold(state_mutex_);
          const json current = provider_registry_.value("generation", json(0));
          const json& named = update["previous_generation"];
          const bool from_current =
              current.is_number_integer() &&
              (named.is_null() ? current.get<std::uint64_t>() == 0
                               : named.is_number_integer() && named == current);
          if (!from_current)
            return reply(response, 409, {{"error", "registry_generation_changed"}});
          provider_registry_ = {{"providers", update["providers"]},
                                {"generation", current.get<std::uint64_t>() + 1}};
          reply(response, 200, provider_registry_);
        });
}

}  // namespace tessaline::test_support::hosted_api

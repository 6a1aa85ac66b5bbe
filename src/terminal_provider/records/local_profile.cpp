/*
 * Builds the one fixed local profile and works out whether a fetched registry needs it added. The
 * update reads and checks the registry, looks the profile up by its id, and then returns nothing,
 * fails, or returns a full replacement document. The input value is left unchanged; sending the
 * document is up to the caller.
 */
#include "src/terminal_provider/records/local_profile.h"

#include <algorithm>
#include <string>

#include "src/terminal_provider/records/registry.h"

namespace tessaline::terminal_provider {
namespace {

// The hosted API moves to generation + 1, which must stay a valid one.
constexpr std::uint64_t kLastExtensibleGeneration = kGenerationLimit - 2;

}  // namespace

// `update_local_provider_registry` compares stored profiles with this value, so a change here
// makes the profiles already stored count as different and stops their update.
Profile build_fixed_local_profile() {
  Model model{.model_id = std::string(kLocalModelId),
              .upstream = std::string(kLocalEndpoint),
              .capabilities = {.stream = true, .json = true, .tools = false},
              .router_endpoint_slug = {}};
  return Profile{.schema_version = 1,
                 .provider_id = std::string(kLocalProviderId),
                 .kind = "ollama",
                 .label = "Local Ollama validation",
                 .endpoint = std::string(kLocalEndpoint),
                 .models = {std::move(model)}};
}

Result<std::optional<Json>> update_local_provider_registry(const Json& value) {
  Result<Registry> read = read_registry(value);
  if (!read) return fail("Invalid provider registry.");
  Registry registry = std::move(*read);
  // Generation 0 stands for a registry without a predecessor: it must be empty, and it skips the
  // profile rules.
  if (registry.generation == 0) {
    if (!registry.providers.empty()) return fail("Invalid empty provider registry.");
  } else {
    TRY(validate_registry_profile(registry));
  }
  Profile local = build_fixed_local_profile();
  const auto found = std::ranges::find(registry.providers, kLocalProviderId, &Profile::provider_id);
  if (found != registry.providers.end()) {
    if (*found == local) return std::optional<Json>();
    return fail(
        "The dedicated local profile differs from the reviewed configuration. Ask the workspace "
        "owner to review it.");
  }
  // Tested only once the profile is known to be absent, so a full registry that already holds it
  // still succeeds.
  if (registry.providers.size() >= kMaxRegistryProfiles ||
      registry.generation > kLastExtensibleGeneration)
    return fail("Provider registry capacity reached.");
  registry.providers.push_back(std::move(local));
  Json document = Json::object();
  document["schema_version"] = 1;
  document["previous_generation"] =
      registry.generation == 0 ? Json(nullptr) : Json(registry.generation);
  document["providers"] = serialize_profiles(registry.providers);
  return std::optional<Json>(std::move(document));
}

}  // namespace tessaline::terminal_provider

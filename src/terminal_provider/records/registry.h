// The rules a workspace provider registry must pass before any selection is
// made from it or used, and the test of a saved selection on its own.
//
// A registry is valid as a whole or not at all: one bad profile anywhere
// fails every lookup in it, so that a workspace cannot hide a rogue
// endpoint behind a well-formed one. Endpoints are read with the WHATWG
// parser (common/url.h) and then compared by their parts or, where the
// rule says so, by their raw texts. The router's API endpoint is a
// constant of the build, never a setting.
//
// Pure functions over values; safe from any thread.
#pragma once

#include <string_view>

#include "common/result.h"
#include "common/url.h"
#include "src/terminal_provider/records/records.h"

namespace tessaline::terminal_provider {

// The only endpoint a profile of kind "openrouter" may name, byte for byte.
inline constexpr std::string_view kRouterApiEndpoint = "https://openrouter.ai/api/v1";

inline constexpr std::size_t kMaxRegistryProfiles = 16;
inline constexpr std::size_t kMaxProfileModels = 32;
inline constexpr std::size_t kMaxProfileLabelBytes = 80;
inline constexpr std::size_t kMaxEndpointBytes = 512;
// Registry generations stay below 2^53, the largest exact JSON integer.
inline constexpr std::uint64_t kGenerationLimit = 9'007'199'254'740'992ull;

// An absolute http or https URL of at most 512 bytes without a backslash,
// user name, password, query (even an empty one) or fragment; otherwise
// "Invalid provider endpoint.".
Result<url::Url> parse_provider_endpoint(std::string_view text);

// A router endpoint slug: 1 to 128 bytes of ASCII letters, digits, "-", ".",
// "/" and "_", starting with a letter or digit, not ending with "/", with
// no "//" and no "." or ".." segment.
bool is_valid_model_slug(std::string_view text);

// The sentence of the first rule the registry breaks, in this order: the
// profile count and the generation, then each profile (schema version,
// provider id and its repeat, label, model count, endpoint, endpoint by
// kind) and each of its models (slug, model id and its repeat, capability
// flags, upstream, upstream by kind). The name is the one its callers use;
// it checks the whole registry.
Result<void> validate_registry_profile(const Registry& registry);

// One profile of a registry and one of its models; both point into the
// registry the lookup ran on.
struct ProfileMatch {
  const Profile* profile = nullptr;
  const Model* model = nullptr;
};

// Validates the whole registry, then takes the first profile with the
// provider id and its first model with the model id ("Provider or model is
// not configured for this workspace.") and requires the flag the capability
// text ("stream", "json" or "tools", exact case) names ("Requested model
// capability is not supported.").
Result<ProfileMatch> check_profile_capability(const Registry& registry,
                                              std::string_view provider_id,
                                              std::string_view model_id,
                                              std::string_view capability);

// A saved selection passes on its own: exactly one model, a generation
// below 2^53, and the capability lookup succeeds on a registry of just its
// profile at its generation (so generation 0 fails too). Sends nothing.
bool is_selected_profile_usable(const SelectedProfile& selection);

// True when the two selections differ in any member: the generation, the
// capability text, or any field of the profile and its models (an absent
// slug differs from a present one). Texts compare byte for byte.
bool selected_profile_differs(const SelectedProfile& a, const SelectedProfile& b);

}  // namespace tessaline::terminal_provider

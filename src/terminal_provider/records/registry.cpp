/*
 * Decides whether a provider registry may be used and finds the profile and model a request names.
 * `check_profile_capability` validates the whole registry, looks up the two ids and tests the
 * capability; `is_selected_profile_usable` sends a saved selection down the same path as a
 * registry of one. Validation goes profile by profile, then model by model, and stops at the first
 * failure with one of the fixed messages below.
 */
#include "src/terminal_provider/records/registry.h"

#include <algorithm>
#include <ranges>
#include <span>
#include <utility>

#include "common/identifier.h"
#include "common/unicode_text.h"

namespace tessaline::terminal_provider {
namespace {

constexpr char kInvalidRegistry[] = "Invalid provider registry.";
constexpr char kInvalidEndpoint[] = "Invalid provider endpoint.";
constexpr char kInvalidPin[] = "Invalid router endpoint pin.";
constexpr char kInvalidModel[] = "Invalid provider model.";
constexpr char kInvalidUpstream[] = "Invalid provider upstream.";
constexpr char kNotConfigured[] = "Provider or model is not configured for this workspace.";
constexpr char kUnsupportedCapability[] = "Requested model capability is not supported.";

constexpr std::size_t kMaxModelIdBytes = 128;
constexpr std::size_t kMaxSlugBytes = 128;

bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Takes the colon that `is_valid_model_slug` refuses: "vendor/name:tag" is a model id but not a
// slug.
bool is_valid_model_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxModelIdBytes || !is_ascii_alnum(text.front())) return false;
  return std::ranges::all_of(text, [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
  });
}

bool is_valid_label(std::string_view label) {
  return !label.empty() && label.size() <= kMaxProfileLabelBytes &&
         !unicode_text::has_control_character(label);
}

// Only the numeric loopback addresses with an explicit port and the "/v1"
// path: a host name could be re-pointed by the resolver, and the parser
// drops a default port, so port 80 never passes.
bool is_loopback_endpoint(const url::Url& url) {
  const std::string path = url.pathname();
  return url.scheme == "http" && (url.host == "127.0.0.1" || url.host == "[::1]") &&
         url.port.has_value() && (path == "/v1" || path == "/v1/");
}

// Parsing comes first for every kind, so a malformed endpoint fails before the kind matters. An
// "openrouter" endpoint must then equal the constant byte for byte, while the two local kinds are
// judged on the parsed parts. An unknown kind leaves `allowed` false.
Result<void> check_endpoint_for_kind(const Profile& profile) {
  const url::Url endpoint = TRY(parse_provider_endpoint(profile.endpoint));
  const bool allowed = profile.kind == "openrouter"
                           ? profile.endpoint == kRouterApiEndpoint
                           : (profile.kind == "vibeproxy" || profile.kind == "ollama") &&
                                 is_loopback_endpoint(endpoint);
  if (!allowed) return fail(kInvalidEndpoint);
  return {};
}

// `earlier` holds the models before this one in the same profile, so a model id must be unique
// there but may recur under another profile.
Result<void> check_model(const Profile& profile, const Model& model,
                         std::span<const Model> earlier) {
  if (model.router_endpoint_slug &&
      (profile.kind != "openrouter" || !is_valid_model_slug(*model.router_endpoint_slug)))
    return fail(kInvalidPin);
  if (!is_valid_model_id(model.model_id)) return fail(kInvalidModel);
  if (std::ranges::any_of(earlier, [&](const Model& m) { return m.model_id == model.model_id; }))
    return fail(kInvalidModel);
  const Capabilities& flags = model.capabilities;
  // A model with no capability at all could never satisfy a request, so it is refused here.
  if (!flags.stream && !flags.json && !flags.tools) return fail(kInvalidModel);
  const url::Url upstream = TRY(parse_provider_endpoint(model.upstream));
  bool fits = false;
  if (profile.kind == "ollama") {
    // Compares the raw texts, not the parsed URLs: an endpoint ending in "/v1" does not match an
    // upstream ending in "/v1/", though either form passes the loopback check.
    fits = model.upstream == profile.endpoint;
  } else if (profile.kind == "vibeproxy") {
    fits = model.upstream != profile.endpoint;
  } else {
    // Only "openrouter" gets here, because `check_profile` has already refused unknown kinds
    // through `check_endpoint_for_kind`.
    fits = model.upstream != profile.endpoint && upstream.scheme == "https";
  }
  if (!fits) return fail(kInvalidUpstream);
  return {};
}

Result<void> check_profile(const Profile& profile, std::span<const Profile> earlier) {
  if (profile.schema_version != 1 || !is_terminal_identifier(profile.provider_id))
    return fail(kInvalidRegistry);
  if (std::ranges::any_of(earlier,
                          [&](const Profile& p) { return p.provider_id == profile.provider_id; }))
    return fail(kInvalidRegistry);
  if (!is_valid_label(profile.label) || profile.models.empty() ||
      profile.models.size() > kMaxProfileModels)
    return fail(kInvalidRegistry);
  TRY(check_endpoint_for_kind(profile));
  const std::span<const Model> models(profile.models);
  // `first(i)` is empty for the first model and grows by one each step, so every pair of models is
  // compared once.
  for (std::size_t i = 0; i < models.size(); ++i)
    TRY(check_model(profile, models[i], models.first(i)));
  return {};
}

// The names are matched exactly; an unknown one such as "Stream" counts as unsupported.
bool has_capability(const Capabilities& flags, std::string_view capability) {
  if (capability == "stream") return flags.stream;
  if (capability == "json") return flags.json;
  if (capability == "tools") return flags.tools;
  return false;
}

}  // namespace

// The length and backslash checks look at the raw text before it is parsed. A parser error is
// replaced by the fixed endpoint message, and user names, passwords, queries and fragments are
// refused.
Result<url::Url> parse_provider_endpoint(std::string_view text) {
  if (text.size() > kMaxEndpointBytes || text.find('\\') != std::string_view::npos)
    return fail(kInvalidEndpoint);
  Result<url::Url> parsed = url::parse(text);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") ||
      !parsed->username.empty() || !parsed->password.empty() || parsed->query || parsed->fragment)
    return fail(kInvalidEndpoint);
  return parsed;
}

// The first character must be a letter or digit, and a trailing or doubled slash is refused, so no
// segment is ever empty.
bool is_valid_model_slug(std::string_view text) {
  if (text.empty() || text.size() > kMaxSlugBytes || !is_ascii_alnum(text.front()) ||
      text.back() == '/' || text.find("//") != std::string_view::npos)
    return false;
  const bool allowed_bytes = std::ranges::all_of(text, [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_';
  });
  if (!allowed_bytes) return false;
  // Dots are allowed bytes, so whole segments are tested too: "a/../b" fails here, while "a/b..c"
  // passes.
  return std::ranges::none_of(unicode_text::split(text, '/'), [](std::string_view segment) {
    return segment == "." || segment == "..";
  });
}

Result<void> validate_registry_profile(const Registry& registry) {
  // An empty provider list passes, but generation 0 does not; valid generations run from 1 to
  // `kGenerationLimit` - 1.
  if (registry.providers.size() > kMaxRegistryProfiles || registry.generation == 0 ||
      registry.generation >= kGenerationLimit)
    return fail(kInvalidRegistry);
  const std::span<const Profile> profiles(registry.providers);
  for (std::size_t i = 0; i < profiles.size(); ++i)
    TRY(check_profile(profiles[i], profiles.first(i)));
  return {};
}

Result<ProfileMatch> check_profile_capability(const Registry& registry,
                                              std::string_view provider_id,
                                              std::string_view model_id,
                                              std::string_view capability) {
  // One bad profile makes every lookup fail, even for a sound provider. Validation also guarantees
  // unique ids, so the first match below is the only one.
  TRY(validate_registry_profile(registry));
  const auto profile = std::ranges::find(registry.providers, provider_id, &Profile::provider_id);
  if (profile == registry.providers.end()) return fail(kNotConfigured);
  const auto model = std::ranges::find(profile->models, model_id, &Model::model_id);
  if (model == profile->models.end()) return fail(kNotConfigured);
  if (!has_capability(model->capabilities, capability)) return fail(kUnsupportedCapability);
  // The match points into `registry`; the caller must keep that object alive and its lists
  // unchanged while using it.
  return ProfileMatch{&*profile, &*model};
}

bool is_selected_profile_usable(const SelectedProfile& selection) {
  // The single-model rule also makes the `front()` call below valid. Generation 0 gets past this
  // test and is refused by the registry validation.
  if (selection.profile.models.size() != 1 || selection.registry_generation >= kGenerationLimit)
    return false;
  const Registry alone{{selection.profile}, selection.registry_generation};
  // Only success is reported, since the match itself points into the local `alone` and would
  // dangle after the return.
  return check_profile_capability(alone, selection.profile.provider_id,
                                  selection.profile.models.front().model_id, selection.capability)
      .has_value();
}

// A change of generation alone counts: the same profile and capability saved at generations 4 and
// 5 differ.
bool selected_profile_differs(const SelectedProfile& a, const SelectedProfile& b) {
  // The records' member-wise equality is exactly the rule: every field,
  // the models in order, and an optional slug equal only to the same.
  return !(a == b);
}

}  // namespace tessaline::terminal_provider

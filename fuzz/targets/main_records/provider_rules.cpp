// The rules a provider registry passes before anything is selected from
// it, the selection the provider commands make from a registry answer, and
// a saved selection's own test.
#include <array>
#include <string_view>

#include "fuzz/targets/main_records/families.h"
#include "src/terminal_provider/records/registry.h"

namespace tessaline::fuzz::main_records {

namespace {

using namespace terminal_provider;

// Tried against every model. No entry has a required answer: a lookup that finds nothing is
// skipped, and only a match is checked further. "Stream" differs from "stream" by case alone.
constexpr std::array<std::string_view, 5> kCapabilities = {"stream", "json", "tools", "Stream", ""};

// What the registry fetch keeps of a match: the profile with only the
// matched model, the registry's generation and the capability text.
SelectedProfile selection_of(const Registry& registry, const ProfileMatch& match,
                             std::string_view capability) {
  SelectedProfile selection{*match.profile, registry.generation, std::string(capability)};
  // Narrows the profile to the match: if it lists models a, b and c and b was matched, the
  // selection's list is just b.
  selection.profile.models = {*match.model};
  return selection;
}

// Asks for each profile, model and capability in turn, so two profiles of three models each make 2
// * 3 * 5 = 30 lookups.
void check_selections(const Registry& registry) {
  // Kept as a flag instead of an early return, so that a registry breaking the rules is still
  // searched and has to yield no match at all.
  const bool valid = validate_registry_profile(registry).has_value();
  for (const Profile& profile : registry.providers) {
    (void)parse_provider_endpoint(profile.endpoint);
    for (const Model& model : profile.models) {
      (void)is_valid_model_slug(model.upstream);
      for (std::string_view capability : kCapabilities) {
        auto match =
            check_profile_capability(registry, profile.provider_id, model.model_id, capability);
        if (!match) continue;
        require(valid, "only a valid registry selects");
        // Compared by id, not by address, so the match need not point at the very objects of this
        // loop.
        require(match->profile->provider_id == profile.provider_id &&
                    match->model->model_id == model.model_id,
                "the match is the profile and model asked for");
        const SelectedProfile selection = selection_of(registry, *match, capability);
        require(is_selected_profile_usable(selection), "a fresh selection is usable on its own");
        require(!selected_profile_differs(selection, selection), "a selection equals itself");
        // Changes nothing but the generation, say from 4 to 5. Both argument orders are tested
        // because a comparison that noticed only a higher generation would pass one of them.
        SelectedProfile later = selection;
        ++later.registry_generation;
        require(selected_profile_differs(selection, later) &&
                    selected_profile_differs(later, selection),
                "a new generation differs both ways");
      }
    }
  }
}

}  // namespace

void read_provider_rules(const Parsed& input) {
  (void)parse_provider_endpoint(input.text);
  (void)is_valid_model_slug(input.text);
  if (input.value) {
    if (auto registry = read_registry(*input.value)) {
      // The same registry is judged twice and must get the same verdict. Messages are compared
      // only when both runs failed: the equal has_value results come first, so again has an error
      // whenever first has one.
      const auto first = validate_registry_profile(*registry);
      const auto again = validate_registry_profile(*registry);
      require(first.has_value() == again.has_value() &&
                  (first || first.error().message == again.error().message),
              "a registry's rules give one answer");
      check_selections(*registry);
    }
  }
  if (auto saved = read_selected_profile_text(input.text)) {
    require(!selected_profile_differs(*saved, *saved), "a saved selection equals itself");
    if (is_selected_profile_usable(*saved)) {
      // Builds a registry holding just the saved profile, at the saved generation, and looks the
      // selection up in it. front() needs at least one model, so this step relies on the usable
      // test above refusing an empty list.
      const Registry alone{{saved->profile}, saved->registry_generation};
      require(check_profile_capability(alone, saved->profile.provider_id,
                                       saved->profile.models.front().model_id, saved->capability)
                  .has_value(),
              "a usable selection is found in a registry of its profile");
    }
  }
}

}  // namespace tessaline::fuzz::main_records

// The dedicated local profile and the registry update that adds it: the
// document it sends back, the exact-match test and the capacity limits.
#include "src/terminal_provider/records/local_profile.h"

#include <gtest/gtest.h>

#include <string>

#include "src/terminal_provider/records/registry.h"

namespace tessaline::terminal_provider {
namespace {
namespace local_profile_test {

// Builds registry documents as JSON, feeds them to update_local_provider_registry and compares
// what comes back with literal expectations. The builders put ordinary profiles first and the
// dedicated local one last, and the edits in UpdateOutcomes rely on that order. Three results are
// told apart: an error with its message, a document to send, and success with nothing to send.
constexpr char kDiffers[] =
    "The dedicated local profile differs from the reviewed configuration. Ask the workspace owner "
    "to review it.";
constexpr char kCapacity[] = "Provider registry capacity reached.";

// Varies the provider_id alone, so index 3 gives "proxy-3" and profiles built with different
// indexes stay distinct within one registry.
Profile other_profile(std::size_t index) {
  return Profile{1,
                 "proxy-" + std::to_string(index),
                 "vibeproxy",
                 "Proxy",
                 "http://127.0.0.1:8317/v1",
                 {Model{"m", "https://api.example.com/v1", {true, false, false}, {}}}};
}

// The local profile comes in addition to the others: registry_value(15, 7, true) holds 16
// providers.
Json registry_value(std::size_t others, std::uint64_t generation, bool with_local = false) {
  Json providers = Json::array();
  for (std::size_t i = 0; i < others; ++i) providers.push_back(serialize_profile(other_profile(i)));
  if (with_local) providers.push_back(serialize_profile(build_fixed_local_profile()));
  return Json{{"providers", providers}, {"generation", generation}};
}

// Folds the nested result into one string so that a table row can state it. A success holding an
// empty optional becomes "present", meaning the profile is already there and no document is
// needed.
std::string outcome(const Result<std::optional<Json>>& result) {
  if (!result) return result.error().message;
  return *result ? "document" : "present";
}

TEST(FixedLocalProfile, ProfileIsFixedAndValid) {
  const Profile local = build_fixed_local_profile();
  // Compares serialized text rather than parsed values, so a change in member order fails here
  // too.
  EXPECT_EQ(profile_text(local),
            R"({"schema_version":1,"provider_id":"tessaline-local-ollama","kind":"ollama",)"
            R"("label":"Local Ollama validation","endpoint":"http://127.0.0.1:11435/v1","models":[)"
            R"({"model_id":"qwen2.5:14b-instruct","upstream":"http://127.0.0.1:11435/v1",)"
            R"("capabilities":{"stream":true,"json":true,"tools":false}}]})");
  EXPECT_TRUE(validate_registry_profile(Registry{{local}, 1}));
}

TEST(FixedLocalProfile, DocumentsItSendsBack) {
  // An empty registry carries generation 0, and the document answers it with a null
  // previous_generation, not with 0.
  const auto empty = update_local_provider_registry(registry_value(0, 0));
  // Both layers are tested, the result and then the optional inside it, because the lines below
  // dereference twice.
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty,
            (Json{{"schema_version", 1},
                  {"previous_generation", nullptr},
                  {"providers", Json::array({serialize_profile(build_fixed_local_profile())})}}));
  // Position 0 means the text begins with these members in this order.
  EXPECT_EQ((*empty)->dump().find(R"({"schema_version":1,"previous_generation":null,)"), 0u);

  const auto fifteen = update_local_provider_registry(registry_value(15, 7));
  ASSERT_TRUE(fifteen && *fifteen);
  const Json& document = **fifteen;
  // The document names the generation that was read, 7, not the one that would follow it.
  EXPECT_EQ(document["previous_generation"], 7);
  ASSERT_EQ(document["providers"].size(), 16u);
  // Existing providers keep their places and the local profile is appended, here at index 15 of
  // 16.
  EXPECT_EQ(document["providers"][0], serialize_profile(other_profile(0)));
  EXPECT_EQ(document["providers"][15], serialize_profile(build_fixed_local_profile()));
}

TEST(FixedLocalProfile, UpdateOutcomes) {
  using Edit = std::function<void(Json&)>;
  // Returns an edit that runs after this call has ended, hence the captures by value. It changes
  // the last provider, so it suits registries built with with_local set.
  const auto local_member = [](const char* path, Json value) {
    return [path, value](Json& r) { r["providers"].back()[Json::json_pointer(path)] = value; };
  };
  struct Case {
    const char* name;
    Json registry;
    Edit edit;
    std::string expected;
  };
  // Capacity counts the profile to be added: 15 others make 16 and pass, 16 others fail, yet 16
  // including the local one is "present" since nothing is added. Generation 2^53 - 2 still gets a
  // document, 2^53 - 1 meets the capacity error, and 2^53 is refused as a registry. A profile
  // under the local id that differs by one letter's case is an error, while the same content under
  // another id counts as another provider.
  const Case cases[] = {
      {"15 others at generation 7", registry_value(15, 7), {}, "document"},
      {"16 others", registry_value(16, 7), {}, kCapacity},
      {"16 with the local one", registry_value(15, 7, true), {}, "present"},
      {"generation 2^53 - 2", registry_value(1, 9'007'199'254'740'990ull), {}, "document"},
      {"generation 2^53 - 1", registry_value(1, 9'007'199'254'740'991ull), {}, kCapacity},
      {"generation 2^53",
       registry_value(1, 9'007'199'254'740'992ull),
       {},
       "Invalid provider registry."},
      {"generation 0 with profiles", registry_value(1, 0), {}, "Invalid empty provider registry."},
      {"unreadable", Json{{"providers", Json::array()}}, {}, "Invalid provider registry."},
      {"not a registry", Json::array({1, 2}), {}, "Invalid provider registry."},
      {"invalid profile", registry_value(1, 3),
       [](Json& r) { r["providers"][0]["endpoint"] = "http://localhost:8317/v1"; },
       "Invalid provider endpoint."},
      {"label case", registry_value(2, 3, true), local_member("/label", "local Ollama validation"),
       kDiffers},
      {"tools on", registry_value(2, 3, true), local_member("/models/0/capabilities/tools", true),
       kDiffers},
      {"another id, same endpoint and model", registry_value(0, 3, true),
       local_member("/provider_id", "local-copy"), "document"},
  };
  for (const Case& c : cases) {
    // The cases are const, so the edit works on a copy.
    Json registry = c.registry;
    // Rows without an edit hold an empty std::function, and calling one would throw.
    if (c.edit) c.edit(registry);
    EXPECT_EQ(outcome(update_local_provider_registry(registry)), c.expected) << c.name;
  }
}

}  // namespace local_profile_test
}  // namespace
}  // namespace tessaline::terminal_provider

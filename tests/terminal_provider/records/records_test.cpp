// The provider registry records: both forms, the never-null slug that is
// left out when absent, and the list readers.
#include "src/terminal_provider/records/records.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/result_message.h"

namespace tessaline::terminal_provider {
namespace {
namespace records_test {

using test_support::error_of;

// The members stand in the order the writer emits them, because TextPathAndWriters compares this
// value's dump() with profile_text byte for byte. Reordering them here breaks that test.
Json profile_value() {
  return Json{{"schema_version", 1},
              {"provider_id", "p"},
              {"kind", "openrouter"},
              {"label", "Router"},
              {"endpoint", "https://r"},
              {"models",
               {{{"model_id", "m"},
                 {"upstream", "u"},
                 {"capabilities", {{"stream", true}, {"json", false}, {"tools", true}}}}}}};
}

TEST(ProviderRegistryRecord, RegistryRules) {
  auto empty = read_registry(Json{{"providers", Json::array()}, {"generation", 7}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->providers.empty());
  EXPECT_EQ(error_of(read_registry(Json{{"providers", Json::array()}})),
            "missing field `generation`");
  EXPECT_EQ(error_of(read_registry(Json{{"providers", Json::array()}, {"generation", -1}})),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(error_of(read_registry(Json{{"providers", Json::array()}, {"generation", 1.5}})),
            "invalid type: floating point `1.5`, expected u64");
  // The largest value an unsigned 64-bit integer holds, 2^64 - 1, is read without loss. The reader
  // checks the type alone; the tighter bound of 2^53 - 1 belongs to validate_registry_profile.
  auto widest = read_registry(
      Json{{"providers", Json::array({profile_value()})}, {"generation", 18446744073709551615ull}});
  ASSERT_TRUE(widest) << widest.error().message;
  EXPECT_EQ(widest->generation, 18446744073709551615ull);
  EXPECT_EQ(
      error_of(read_registry(Json{{"providers", Json::array()}, {"generation", 1}, {"x", 1}})),
      "unknown field `x`, expected `providers` or `generation`");
  // A record may also come as an array whose elements are matched by position. Here the one
  // element stands for the providers, so the generation is what the array lacks.
  EXPECT_EQ(error_of(read_registry(Json::array({Json::array()}))),
            "invalid length 1, expected struct Registry with 2 elements");
}

// Reading settles shape and number range, not meaning: an unknown kind and schema version 2 both
// pass here, and the registry rules refuse them later.
TEST(ProviderRegistryRecord, ProfileRules) {
  Json profile = profile_value();
  profile["kind"] = "mystery";
  profile["schema_version"] = 2;
  EXPECT_TRUE(read_profile(profile));
  // This is 2^32, one more than a 32-bit unsigned field can hold, so it is refused instead of
  // wrapping to 0.
  profile["schema_version"] = 4294967296ull;
  EXPECT_EQ(error_of(read_profile(profile)), "invalid value: integer `4294967296`, expected u32");
  Json headers = profile_value();
  headers["headers"] = Json::object();
  EXPECT_EQ(error_of(read_profile(headers)),
            "unknown field `headers`, expected one of `schema_version`, `provider_id`, `kind`, "
            "`label`, `endpoint`, `models`");
  Json object_models = profile_value();
  object_models["models"] = Json::object();
  EXPECT_EQ(error_of(read_profile(object_models)), "invalid type: map, expected a sequence");
}

TEST(ProviderRegistryRecord, ModelSlugAndCapabilities) {
  auto read_model = [](const Json& value) { return records::read_json_value<Model>(value); };
  // By position the flags are stream, json, tools, so this value means stream and tools without
  // json.
  const Json caps = Json::array({true, false, true});
  // Three elements are enough because the slug, the fourth, may be left out.
  auto three = read_model(Json::array({"m", "u", caps}));
  ASSERT_TRUE(three) << three.error().message;
  EXPECT_FALSE(three->router_endpoint_slug);
  EXPECT_TRUE(three->capabilities.stream && !three->capabilities.json && three->capabilities.tools);
  // An absent slug leaves no member behind. Writing it as null would produce text that the reader
  // itself refuses, as the next checks show.
  EXPECT_EQ(
      records::write_json(*three).dump(),
      R"({"model_id":"m","upstream":"u","capabilities":{"stream":true,"json":false,"tools":true}})");
  EXPECT_EQ(error_of(read_model(Json::array({"m", "u", caps, nullptr}))),
            "invalid type: null, expected a string");
  EXPECT_EQ(error_of(read_model(Json::array({"m", "u", caps, "s", 1}))),
            "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(error_of(read_model(Json{{"model_id", "m"},
                                     {"upstream", "u"},
                                     {"capabilities", caps},
                                     {"router_endpoint_slug", nullptr}})),
            "invalid type: null, expected a string");
  // With a slug the record has four members and the slug is written last. Reading the written
  // object back gives an equal model, although the source was an array.
  auto slug = read_model(Json::array({"m", "u", caps, "pinned"}));
  ASSERT_TRUE(slug);
  const Json written = records::write_json(*slug);
  EXPECT_EQ(written.size(), 4u);
  EXPECT_EQ(written.back(), "pinned");
  EXPECT_EQ(*read_model(written), *slug);

  EXPECT_EQ(error_of(read_model(Json::array({"m", "u", Json::array({true, false})}))),
            "invalid length 2, expected struct Capabilities with 3 elements");
  // The json and tools flags are missing too, but the wrong type of stream is met first and
  // decides the message. Neither text nor the number 1 is converted to a boolean.
  EXPECT_EQ(error_of(read_model(Json::array({"m", "u", Json{{"stream", "true"}}}))),
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(error_of(read_model(Json::array({"m", "u", Json{{"stream", 1}}}))),
            "invalid type: integer `1`, expected a boolean");
}

TEST(ProviderRegistryRecord, TextPathAndWriters) {
  auto profile = read_profile(profile_value());
  ASSERT_TRUE(profile);
  const std::string text = profile_text(*profile);
  EXPECT_EQ(text, profile_value().dump());
  auto from_text = read_profile_text(text);
  ASSERT_TRUE(from_text);
  EXPECT_EQ(*from_text, *profile);
  // A repeated key can be noticed only while the text is being read, since a parsed object keeps
  // one value per key. Just the start of the message is fixed here.
  const std::string doubled = R"({"schema_version":1,"schema_version":1})";
  EXPECT_TRUE(error_of(read_profile_text(doubled)).starts_with("duplicate field `schema_version`"));
  // The list writer keeps repeats; refusing two profiles with one id is a registry rule.
  EXPECT_EQ(serialize_profiles({*profile, *profile}).size(), 2u);
}

}  // namespace records_test
}  // namespace
}  // namespace tessaline::terminal_provider

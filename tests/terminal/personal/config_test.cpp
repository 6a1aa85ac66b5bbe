// The personal AI configuration and provider kind: read from the stored
// connection's text and from the actions' buffered arguments, written as a
// value and as compact text. The serde oracle's texts for the text and
// parsed-value paths are compared in tests/records/policy_records_serde_test.cpp.
#include "src/terminal/personal/config.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaline::personal_ai {
namespace {
namespace config_test {

std::string text_outcome(std::string_view text) {
  auto read = read_personal_configuration_text(text);
  return read ? "ok " + write_personal_configuration(*read) : "err " + read.error().message;
}

std::string buffered_outcome(std::string_view json) {
  auto read = read_personal_configuration(records::content_from_json(Json::parse(json)));
  return read ? "ok " + write_personal_configuration(*read) : "err " + read.error().message;
}

TEST(PersonalConfigurationRecord, ReadFromTextAndBuffered) {
  struct Case {
    const char* json;
    const char* text;      // from the stored connection's text
    const char* buffered;  // from an action's argument
  };
  const char* const kOpenai = R"(ok {"provider":"openai","model":"m","local_endpoint":null})";
  const Case cases[] = {
      {R"({"provider":"openai","model":"m"})", kOpenai, kOpenai},
      {R"({"model":"m","local_endpoint":null,"provider":"openai"})", kOpenai, kOpenai},
      // Two elements: the front end's form for the hosted providers.
      {R"(["openai","m"])", kOpenai, kOpenai},
      {R"(["openai","m",null])", kOpenai, kOpenai},
      {R"(["openai"])",
       "err invalid length 1, expected struct Configuration with 3 elements at line 1 column 10",
       "err invalid length 1, expected struct Configuration with 3 elements"},
      {R"(["openai","m",null,1])", "err trailing characters at line 1 column 20",
       "err invalid length 4, expected 3 elements in sequence"},
      {R"({"provider":"openai","model":"m","endpoint":"e"})",
       "err unknown field `endpoint`, expected one of `provider`, `model`, `local_endpoint` at "
       "line "
       "1 column 43",
       "err unknown field `endpoint`, expected one of `provider`, `model`, `local_endpoint`"},
      {R"({"provider":"openai"})", "err missing field `model` at line 1 column 21",
       "err missing field `model`"},
      {R"({"provider":{"openai":null},"model":"m"})", kOpenai, kOpenai},
      // Only an argument takes {} for "no data".
      {R"({"provider":{"openai":{}},"model":"m"})",
       "err invalid type: map, expected unit at line 1 column 22", kOpenai},
      {R"({"provider":"OpenAI","model":"m"})",
       "err unknown variant `OpenAI`, expected one of `openai`, `anthropic`, `xai`, `ollama`, "
       "`lmstudio`, `codex`, `grok` at line 1 column 20",
       "err unknown variant `OpenAI`, expected one of `openai`, `anthropic`, `xai`, `ollama`, "
       "`lmstudio`, `codex`, `grok`"},
      {R"({"provider":"ollama","model":"","local_endpoint":"http://127.0.0.1:8080"})",
       R"(ok {"provider":"ollama","model":"","local_endpoint":"http://127.0.0.1:8080"})",
       R"(ok {"provider":"ollama","model":"","local_endpoint":"http://127.0.0.1:8080"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_outcome(c.json), c.text) << c.json;
    EXPECT_EQ(buffered_outcome(c.json), c.buffered) << c.json;
  }
  // The stored text is the only path that sees a member given twice.
  EXPECT_EQ(text_outcome(R"({"provider":"openai","model":"m","model":"n"})"),
            "err duplicate field `model` at line 1 column 40");
}

TEST(PersonalConfigurationRecord, WritersAlwaysWriteAllThreeMembers) {
  const Configuration hosted{Provider::anthropic, "claude", std::nullopt};
  EXPECT_EQ(serialize_personal_configuration(hosted).dump(),
            R"({"provider":"anthropic","model":"claude","local_endpoint":null})");
  EXPECT_EQ(write_personal_configuration(hosted), serialize_personal_configuration(hosted).dump());
  const Configuration local{Provider::lmstudio, "q", "http://127.0.0.1:1234/v1"};
  auto again = read_personal_configuration_text(write_personal_configuration(local));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, local);
}

TEST(PersonalConfigurationRecord, ProviderKinds) {
  // Declared order, not alphabetical: the position is what a buffered tag
  // would name, and the text is the credential-store account's part.
  const struct {
    Provider provider;
    const char* name;
  } kinds[] = {{Provider::openai, "openai"},     {Provider::anthropic, "anthropic"},
               {Provider::xai, "xai"},           {Provider::ollama, "ollama"},
               {Provider::lmstudio, "lmstudio"}, {Provider::codex, "codex"},
               {Provider::grok, "grok"}};
  int position = 0;
  for (const auto& kind : kinds) {
    EXPECT_EQ(static_cast<int>(kind.provider), position++);
    EXPECT_EQ(write_provider_value(kind.provider), Json(kind.name));
    EXPECT_EQ(serialize_provider_kind(kind.provider), Json(kind.name).dump());
    auto text = read_provider_text(serialize_provider_kind(kind.provider));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, kind.provider);
  }
  auto content = [](std::string_view json) {
    return read_provider_content(records::content_from_json(Json::parse(json)));
  };
  ASSERT_TRUE(content(R"({"xai":{}})"));
  EXPECT_EQ(*content(R"({"xai":{}})"), Provider::xai);
  EXPECT_EQ(read_provider_text(R"({"xai":{}})").error().message,
            "invalid type: map, expected unit at line 1 column 7");
  EXPECT_EQ(read_provider_text(R"("lm-studio")").error().message,
            "unknown variant `lm-studio`, expected one of `openai`, `anthropic`, `xai`, `ollama`, "
            "`lmstudio`, `codex`, `grok` at line 1 column 11");
  EXPECT_EQ(content("[\"xai\"]").error().message, "invalid type: sequence, expected string or map");
}

}  // namespace config_test
}  // namespace
}  // namespace tessaline::personal_ai

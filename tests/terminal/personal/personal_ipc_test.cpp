// The personal assistant's actions as they arrive inside "personal_ai":
// buffered, so a tag may also be the variant's position. The serde oracle's
// texts for the same cases are compared through the command table in
// ipc_actions_test.cpp; this table is what the owner relies on.
#include "src/terminal/personal/personal_ipc.h"

#include <gtest/gtest.h>

#include <string>

#include "src/records/content.h"

namespace tessaline::terminal::personal_ipc {
namespace {
namespace personal_ipc_test {

// Reads JSON text into a personal action and compares either the parsed fields or the exact error
// sentence. Input takes one path in nearly every test: text to Json, Json to a content tree, the
// tree to an action variant. The outcome is folded into one string where a table is used, so
// accepted and refused inputs sit side by side. The last test leaves that path and hands one
// untagged body straight to two of the body readers. The tests share nothing but a constant
// configuration text.
Result<PersonalAction> read(std::string_view json) {
  return read_personal_action(records::content_from_json(Json::parse(json)));
}

// Success becomes a fixed marker text rather than a value, so a table row can expect acceptance in
// the same column that holds error sentences.
std::string error_of(std::string_view json) {
  auto action = read(json);
  return action ? std::string("<read>") : action.error().message;
}

// Spliced into larger JSON texts by plain concatenation, so it must stay a complete object. It
// leaves out local_endpoint, which makes each successful read of it a test of the omitted member
// too.
const char* const kConfig = R"({"provider":"openai","model":"m"})";

TEST(PersonalActionArgs, TagsByNameOrPosition) {
  // The same action in three forms: tag by name in an object, tag as the first element of a
  // sequence, and tag as the variant's position, where select is 0.
  for (const char* json : {R"({"kind":"select"})", R"(["select"])", R"({"kind":0})"}) {
    auto action = read(json);
    ASSERT_TRUE(action) << json << ": " << action.error().message;
    EXPECT_TRUE(std::holds_alternative<Select>(*action)) << json;
  }
  // Position 3 is save, counting from zero in the order the unknown-variant message lists: select,
  // status, cancel, save.
  auto save = read(std::string(R"({"kind":3,"configuration":)") + kConfig + R"(,"forget":false})");
  ASSERT_TRUE(save) << save.error().message;
  const Save& body = std::get<Save>(*save);
  // Members absent from the text read as nullopt, both the endpoint here and the secret on the
  // next line; forget has no such default.
  EXPECT_EQ(body.configuration, (Configuration{Provider::openai, "m", std::nullopt}));
  EXPECT_FALSE(body.secret.has_value());
  EXPECT_FALSE(body.forget);

  struct Case {
    const char* json;
    const char* expected;
  };
  // Ten variants make 0 to 9 the valid positions, so 10 is a bad value, while -1 and 3.0 are
  // refused by type before any range is considered. Lengths in the sequence errors leave out the
  // tag: the cancel row holds two elements but reports length 1, and the send row holds only its
  // tag and reports 0.
  const Case cases[] = {
      {R"({"kind":10})", "invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":3.0})", "invalid type: floating point `3.0`, expected variant identifier"},
      {R"({"kind":"Select"})",
       "unknown variant `Select`, expected one of `select`, `status`, `cancel`, `save`, "
       "`restore`, `remove`, `discover`, `preview`, `send`, `freshness`"},
      {R"("select")",
       R"(invalid type: string "select", expected internally tagged enum PersonalAction)"},
      {"[]", "missing field `kind`"},
      {R"({"kind":"select","provider":"openai"})", "unknown field `provider`, there are no fields"},
      {R"(["cancel",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["send"])",
       "invalid length 0, expected struct variant PersonalAction::Send with 1 element"},
      {R"(["preview","xai"])",
       "invalid length 1, expected struct variant PersonalAction::Preview with 2 elements"},
      {R"({"kind":"freshness","request_id":"q","provider":"openai"})",
       "unknown field `provider`, expected `request_id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.json), c.expected) << c.json;
}

TEST(PersonalActionArgs, SaveSecretAndForget) {
  // Left without its closing brace so that each case can append its own members. Adding just the
  // brace gives the smallest well-formed object, which then fails for want of forget.
  const std::string head = std::string(R"({"kind":"save","configuration":)") + kConfig;
  auto with_secret = read(head + R"(,"secret":"sk-test-0123456789","forget":true})");
  ASSERT_TRUE(with_secret) << with_secret.error().message;
  const Save& save = std::get<Save>(*with_secret);
  ASSERT_TRUE(save.secret.has_value());
  EXPECT_EQ(save.secret->view(), "sk-test-0123456789");
  EXPECT_TRUE(save.forget);

  // An explicit null in the object form means the same as leaving the secret out.
  auto null_secret = read(head + R"(,"secret":null,"forget":false})");
  ASSERT_TRUE(null_secret);
  EXPECT_FALSE(std::get<Save>(*null_secret).secret.has_value());
  // The empty text is a given (if malformed) key, not "no key".
  auto empty_secret = read(head + R"(,"secret":"","forget":false})");
  ASSERT_TRUE(empty_secret);
  ASSERT_TRUE(std::get<Save>(*empty_secret).secret.has_value());

  struct Case {
    std::string json;
    const char* expected;
  };
  // After the tag, the positional order is configuration, secret, forget. Dropping the secret
  // shifts false into its place, so the error is about a string and not about the length; with the
  // configuration alone the count is reported, 1 of 3.
  const Case cases[] = {
      {head + "}", "missing field `forget`"},
      {head + R"(,"forget":"false"})", R"(invalid type: string "false", expected a boolean)"},
      {head + R"(,"forget":1})", "invalid type: integer `1`, expected a boolean"},
      {head + R"(,"secret":5,"forget":false})", "invalid type: integer `5`, expected a string"},
      // The positional form holds the secret's place, even when null.
      {std::string(R"(["save",)") + kConfig + ",null,false]", "<read>"},
      {std::string(R"(["save",)") + kConfig + ",false]",
       "invalid type: boolean `false`, expected a string"},
      {std::string(R"(["save",)") + kConfig + "]",
       "invalid length 1, expected struct variant PersonalAction::Save with 3 elements"},
      {R"({"kind":"save","forget":false})", "missing field `configuration`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.json), c.expected) << c.json;
}

TEST(PersonalActionArgs, ConfigurationAndProviderForms) {
  struct Case {
    const char* json;
    const char* expected;
  };
  // As a sequence, a configuration may omit its last element, the optional endpoint, so two or
  // three elements are read while one or four are refused. A provider is either its name or an
  // object with exactly one key, whose value must be null or an empty object.
  const Case cases[] = {
      {R"({"kind":"restore","configuration":["ollama","llama3"]})", "<read>"},
      {R"({"kind":"restore","configuration":["ollama","llama3",null]})", "<read>"},
      {R"({"kind":"restore","configuration":["ollama","llama3",null,1]})",
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"kind":"restore","configuration":["ollama"]})",
       "invalid length 1, expected struct Configuration with 3 elements"},
      {R"({"kind":"restore","configuration":{"provider":"ollama"}})", "missing field `model`"},
      {R"({"kind":"restore","configuration":{"provider":"openai","model":"m","endpoint":"e"}})",
       "unknown field `endpoint`, expected one of `provider`, `model`, `local_endpoint`"},
      {R"({"kind":"status","provider":"openai"})", "<read>"},
      {R"({"kind":"status","provider":{"openai":{}}})", "<read>"},
      {R"({"kind":"status","provider":{"xai":null}})", "<read>"},
      {R"({"kind":"status","provider":"OpenAI"})",
       "unknown variant `OpenAI`, expected one of `openai`, `anthropic`, `xai`, `ollama`, "
       "`lmstudio`, `codex`, `grok`"},
      {R"({"kind":"status","provider":{"openai":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"kind":"status","provider":{"openai":{"a":1}}})", "invalid type: map, expected unit"},
      {R"({"kind":"status","provider":{}})", "invalid value: map, expected map with a single key"},
      {R"({"kind":"status","provider":{"openai":null,"xai":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"kind":"status","provider":["openai"]})",
       "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.json), c.expected) << c.json;

  // Both alternative forms at once: a positional action whose only element is a provider written
  // as a single-key object.
  auto xai = read(R"(["discover",{"xai":null}])");
  ASSERT_TRUE(xai);
  EXPECT_EQ(std::get<Discover>(*xai).provider, Provider::xai);
  // Members arrive in another order than in the struct, and the empty model and the endpoint come
  // through unchanged: reading checks the shape and not whether the values are usable.
  auto restore = read(
      R"({"kind":"restore","configuration":{"model":"","provider":"lmstudio","local_endpoint":"http://[::1]:1234/v1/"}})");
  ASSERT_TRUE(restore);
  EXPECT_EQ(std::get<Restore>(*restore).configuration,
            (Configuration{Provider::lmstudio, "", "http://[::1]:1234/v1/"}));
}

TEST(PersonalActionArgs, NamedBodyReadersAreTheTables) {
  // There is no kind member here, since these readers are called once the variant is already
  // known.
  const auto body = records::content_from_json(Json::parse(R"({"question":"","provider":"grok"})"));
  auto preview = read_personal_action_preview(body);
  ASSERT_TRUE(preview);
  EXPECT_EQ(*preview, (Preview{Provider::grok, ""}));
  // The first unknown member in text order is the one reported: question precedes provider in the
  // body, although provider would come first alphabetically.
  EXPECT_EQ(read_personal_action_select(body).error().message,
            "unknown field `question`, there are no fields");
}

}  // namespace personal_ipc_test
}  // namespace
}  // namespace tessaline::terminal::personal_ipc

// Personal AI connections: the endpoint rule, the connection scope, the
// account names of the credential-store entries, the stored text of a
// connection in both directions, the status reply and the failure value.
#include "src/terminal/personal/connections.h"

#include <gtest/gtest.h>

#include <string>

#include "common/crypto.h"
#include "platform/credential_store_memory.h"
#include "src/terminal/personal/records.h"

namespace tessaline::personal_ai {
namespace {
namespace connections_test {

// One sentence serves both the endpoint rule and the scope rule, so a refusal does not say which
// part was wrong; the `what` label of the row has to tell.
constexpr char kInvalid[] =
    "Choose an exact model and an official provider or loopback local endpoint.";

Configuration config(Provider provider, std::string model,
                     std::optional<std::string> endpoint = std::nullopt) {
  return {provider, std::move(model), std::move(endpoint)};
}

// Joins the destination and the configuration as validation leaves them, so one comparison covers
// both the resolved address and the endpoint written back into the record.
std::string resolved_text(const Configuration& configuration) {
  auto resolved = validate_personal_endpoint(configuration);
  if (!resolved) return std::string(resolved.error().message());
  return resolved->destination + " | " + write_personal_configuration(resolved->configuration);
}

TEST(PersonalConnectionRecord, EndpointRule) {
  struct Case {
    const char* what;
    Configuration configuration;
    std::string outcome;
  };
  // The endpoint limit counts the text as given, before it is normalised: 17 bytes up to the port,
  // 231 zeros and the 8 bytes of "11434/v1" make 256 and pass, though the result is far shorter;
  // one more zero makes 257 and is refused. In the control-character row the bytes c2 85 are one
  // character, U+0085, which a check for bytes below 0x20 would miss.
  const Case cases[] = {
      {"openai", config(Provider::openai, "gpt-4o"),
       R"(https://api.openai.com/v1 | {"provider":"openai","model":"gpt-4o","local_endpoint":null})"},
      {"openai with its own address given",
       config(Provider::openai, "gpt-4o", "https://api.openai.com/v1"), kInvalid},
      {"anthropic", config(Provider::anthropic, "claude"),
       R"(https://api.anthropic.com/v1 | {"provider":"anthropic","model":"claude","local_endpoint":null})"},
      {"xai", config(Provider::xai, "grok-4"),
       R"(https://api.x.ai/v1 | {"provider":"xai","model":"grok-4","local_endpoint":null})"},
      {"codex", config(Provider::codex, ""),
       R"(official-client://codex | {"provider":"codex","model":"","local_endpoint":null})"},
      {"grok", config(Provider::grok, "g"),
       R"(official-client://grok | {"provider":"grok","model":"g","local_endpoint":null})"},
      {"ollama default", config(Provider::ollama, "llama3"),
       R"(http://127.0.0.1:11434/v1 | {"provider":"ollama","model":"llama3","local_endpoint":"http://127.0.0.1:11434/v1"})"},
      {"lmstudio default", config(Provider::lmstudio, "m"),
       R"(http://127.0.0.1:1234/v1 | {"provider":"lmstudio","model":"m","local_endpoint":"http://127.0.0.1:1234/v1"})"},
      {"no path", config(Provider::ollama, "m", "http://127.0.0.1:8080"),
       R"(http://127.0.0.1:8080/v1 | {"provider":"ollama","model":"m","local_endpoint":"http://127.0.0.1:8080/v1"})"},
      {"path /", config(Provider::ollama, "m", "http://127.0.0.1:8080/"),
       R"(http://127.0.0.1:8080/v1 | {"provider":"ollama","model":"m","local_endpoint":"http://127.0.0.1:8080/v1"})"},
      {"path /v1/", config(Provider::ollama, "m", "http://127.0.0.2:8080/v1/"),
       R"(http://127.0.0.2:8080/v1 | {"provider":"ollama","model":"m","local_endpoint":"http://127.0.0.2:8080/v1"})"},
      {"ipv6 loopback", config(Provider::lmstudio, "m", "http://[::1]:1234/v1"),
       R"(http://[::1]:1234/v1 | {"provider":"lmstudio","model":"m","local_endpoint":"http://[::1]:1234/v1"})"},
      {"https loopback", config(Provider::ollama, "m", "https://127.0.0.1:8443"),
       R"(https://127.0.0.1:8443/v1 | {"provider":"ollama","model":"m","local_endpoint":"https://127.0.0.1:8443/v1"})"},
      {"default port 80", config(Provider::ollama, "m", "http://127.0.0.1"),
       R"(http://127.0.0.1/v1 | {"provider":"ollama","model":"m","local_endpoint":"http://127.0.0.1/v1"})"},
      {"host name", config(Provider::ollama, "m", "http://localhost:11434/v1"), kInvalid},
      {"other ipv6", config(Provider::ollama, "m", "http://[::2]:11434/v1"), kInvalid},
      {"private network", config(Provider::ollama, "m", "http://192.168.1.2:11434/v1"), kInvalid},
      {"port 0", config(Provider::ollama, "m", "http://127.0.0.1:0/v1"), kInvalid},
      {"other path", config(Provider::ollama, "m", "http://127.0.0.1:11434/api"), kInvalid},
      {"two-character path", config(Provider::ollama, "m", "http://127.0.0.1:11434/v"), kInvalid},
      {"query", config(Provider::ollama, "m", "http://127.0.0.1:11434/v1?x=1"), kInvalid},
      {"fragment", config(Provider::ollama, "m", "http://127.0.0.1:11434/v1#x"), kInvalid},
      {"user name", config(Provider::ollama, "m", "http://me@127.0.0.1:11434/v1"), kInvalid},
      {"other scheme", config(Provider::ollama, "m", "ftp://127.0.0.1/v1"), kInvalid},
      // Leading zeros of the port make a valid endpoint of any length.
      {"256-byte endpoint",
       config(Provider::ollama, "m", "http://127.0.0.1:" + std::string(231, '0') + "11434/v1"),
       R"(http://127.0.0.1:11434/v1 | {"provider":"ollama","model":"m","local_endpoint":"http://127.0.0.1:11434/v1"})"},
      {"257-byte endpoint",
       config(Provider::ollama, "m", "http://127.0.0.1:" + std::string(232, '0') + "11434/v1"),
       kInvalid},
      {"256-byte model", config(Provider::openai, std::string(256, 'm')),
       "https://api.openai.com/v1 | {\"provider\":\"openai\",\"model\":\"" + std::string(256, 'm') +
           "\",\"local_endpoint\":null}"},
      {"257-byte model", config(Provider::openai, std::string(257, 'm')), kInvalid},
      {"leading space", config(Provider::openai, " gpt"), kInvalid},
      {"trailing line feed", config(Provider::openai, "gpt\n"), kInvalid},
      {"C1 control", config(Provider::openai, "gp\xc2\x85t"), kInvalid},
  };
  for (const Case& c : cases) EXPECT_EQ(resolved_text(c.configuration), c.outcome) << c.what;
}

TEST(PersonalConnectionRecord, Scope) {
  struct Case {
    const char* what;
    std::string identifier;
    std::string origin;
    std::string owner;
    std::string outcome;  // "service origin subject" or the sentence
  };
  // Owner ids of 256 and 257 bytes sit on the two sides of the limit. An empty owner, one with a
  // tab and an empty identifier are refused too.
  const Case cases[] = {
      {"plain", "com.varexworks.desktop", "https://api.example.com", "owner-1",
       "com.varexworks.desktop.personal-ai.v1 https://api.example.com owner-1"},
      {"default port written", "id", "https://api.example.com:443/", "o",
       "id.personal-ai.v1 https://api.example.com o"},
      {"other port kept", "id", "http://127.0.0.1:8787", "o",
       "id.personal-ai.v1 http://127.0.0.1:8787 o"},
      {"owner of 256 bytes", "id", "https://a.example", std::string(256, 'o'),
       "id.personal-ai.v1 https://a.example " + std::string(256, 'o')},
      {"empty owner", "id", "https://a.example", "", kInvalid},
      {"owner of 257 bytes", "id", "https://a.example", std::string(257, 'o'), kInvalid},
      {"owner with a tab", "id", "https://a.example", "o\tx", kInvalid},
      {"empty identifier", "", "https://a.example", "o", kInvalid},
      {"origin with a path", "id", "https://a.example/api", "o", kInvalid},
      {"origin with a query", "id", "https://a.example/?x", "o", kInvalid},
      {"origin with credentials", "id", "https://u:p@a.example", "o", kInvalid},
      {"not a URL", "id", "a.example", "o", kInvalid},
      {"other scheme", "id", "ftp://a.example", "o", kInvalid},
  };
  for (const Case& c : cases) {
    auto scope = build_personal_connection_scope(c.identifier, c.origin, c.owner);
    EXPECT_EQ(scope ? scope->service + " " + scope->origin + " " + scope->subject
                    : std::string(scope.error().message()),
              c.outcome)
        << c.what;
  }
  // The binding supplies the origin and the owner id, so the caller adds just the identifier. The
  // origin here ends in a slash and is still accepted.
  terminal::session::Binding binding;
  binding.origin = "https://api.example.com/";
  binding.owner_id = "owner-9";
  EXPECT_EQ(personal_connection_scope("id", binding)->subject, "owner-9");
}

// An account name is a digest, so an entry is found again only if the same parts are hashed in the
// same form. A change to that form puts entries already saved out of reach.
TEST(PersonalConnectionRecord, AccountNames) {
  const PersonalConnectionScope scope = *build_personal_connection_scope(
      "com.varexworks.desktop", "https://api.example.com", "owner-1");
  const auto name = [&](const Configuration& configuration) {
    return personal_connection_account_name(scope, *validate_personal_endpoint(configuration));
  };
  const std::string openai = name(config(Provider::openai, "gpt-4o"));
  // The hashed text is a compact JSON array: 1, the origin, the subject, the provider and the
  // destination, in that order and without spaces. The service is not in it; it stands beside the
  // account name in the entry.
  EXPECT_EQ(openai, crypto::sha256_hex(R"([1,"https://api.example.com","owner-1","openai",)"
                                       R"("https://api.openai.com/v1"])"));
  // The model is not hashed, so changing it keeps the same entry and its key.
  EXPECT_EQ(name(config(Provider::openai, "gpt-5")), openai);
  // Two ports are two destinations and so two entries, which keeps the keys of two local servers
  // apart.
  EXPECT_NE(name(config(Provider::ollama, "m", "http://127.0.0.1:11434")),
            name(config(Provider::ollama, "m", "http://127.0.0.1:11435")));
  // Validation fills in the default address before the hash is made, so leaving the endpoint out
  // and writing the default out reach the same entry.
  EXPECT_EQ(name(config(Provider::ollama, "m", "http://127.0.0.1:11434")),
            name(config(Provider::ollama, "other")));

  // The entry is opened under the scope's service and that account.
  auto memory = std::make_shared<platform::MemoryCredentialStore>();
  // The cell is given a function that yields the store. The function captures `memory` by
  // reference, so `memory` is declared first and outlives the cell.
  platform::CredentialStoreCell cell(
      [&] { return Result<std::shared_ptr<platform::CredentialStore>>(memory); });
  const auto entry = open_personal_connection_entry(
      cell, scope, *validate_personal_endpoint(config(Provider::openai, "m")));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->names().service, "com.varexworks.desktop.personal-ai.v1");
  EXPECT_EQ(entry->names().account, openai);

  // The store fails with a text of its own, but the caller sees the fixed sentence and the class
  // storage_unavailable, not "no bus".
  platform::CredentialStoreCell broken(
      [] { return Result<std::shared_ptr<platform::CredentialStore>>(fail("no bus")); });
  const auto refused = open_personal_connection_entry(
      broken, scope, *validate_personal_endpoint(config(Provider::openai, "m")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().failure_class(), PersonalFailureClass::storage_unavailable);
  EXPECT_EQ(refused.error().message(), "OS credential store is locked or unavailable.");
}

// Reads a stored text and writes it back, so the table checks both directions at once and shows
// the accepted forms turning into the one the writer uses. Refusals collapse to "err"; the
// reader's reason is not examined.
std::string stored_outcome(std::string_view text) {
  auto stored = read_stored_personal_connection(text);
  if (!stored) return "err";
  // The text is copied within this statement, because the view belongs to the temporary that the
  // writer returns.
  return std::string(
      write_stored_personal_connection(stored->configuration, stored->secret).view());
}

TEST(PersonalConnectionRecord, StoredText) {
  // The writer's own form: local_endpoint is present even when null, and the members have a fixed
  // order.
  const std::string openai_no_key =
      R"({"configuration":{"provider":"openai","model":"m","local_endpoint":null},"secret":[]})";
  struct Case {
    const char* what;
    std::string text;
    std::string outcome;  // the text written back, or "err"
  };
  // The reader is lenient about form and strict about content. Member order, outer white space, a
  // missing local_endpoint and positional arrays are accepted: [["openai","m"],[]] gives provider,
  // model and an empty secret. Unknown, repeated or missing members, text after the value and
  // secret elements such as 256, -1 or 1.5 are refused.
  const Case cases[] = {
      {"openai without a key", openai_no_key, openai_no_key},
      {"without local_endpoint",
       R"({"configuration":{"provider":"openai","model":"m"},"secret":[]})", openai_no_key},
      {"members in another order, white space around",
       " \n{\"secret\":[],\"configuration\":{\"model\":\"m\",\"provider\":\"openai\"}}\t ",
       openai_no_key},
      {"byte values",
       R"({"configuration":{"provider":"lmstudio","model":"m","local_endpoint":"http://[::1]:1/v1"},"secret":[0,9,10,255]})",
       R"({"configuration":{"provider":"lmstudio","model":"m","local_endpoint":"http://[::1]:1/v1"},"secret":[0,9,10,255]})"},
      {"array forms", R"([["openai","m"],[]])", openai_no_key},
      {"array forms with object", R"([{"provider":"openai","model":"m"},[]])", openai_no_key},
      {"secret as a string",
       R"({"configuration":{"provider":"openai","model":"m"},"secret":"abc"})", "err"},
      {"secret holds 256", R"({"configuration":{"provider":"openai","model":"m"},"secret":[256]})",
       "err"},
      {"secret holds -1", R"({"configuration":{"provider":"openai","model":"m"},"secret":[-1]})",
       "err"},
      {"secret holds 1.5", R"({"configuration":{"provider":"openai","model":"m"},"secret":[1.5]})",
       "err"},
      {"provider in upper case",
       R"({"configuration":{"provider":"OpenAI","model":"m"},"secret":[]})", "err"},
      {"undeclared member",
       R"({"configuration":{"provider":"openai","model":"m"},"secret":[],"x":1})", "err"},
      {"undeclared member inside",
       R"({"configuration":{"provider":"openai","model":"m","x":1},"secret":[]})", "err"},
      {"member twice",
       R"({"configuration":{"provider":"openai","model":"m"},"secret":[],"secret":[]})", "err"},
      {"missing secret", R"({"configuration":{"provider":"openai","model":"m"}})", "err"},
      {"configuration array of one", R"([["openai"],[]])", "err"},
      {"three elements", R"([["openai","m"],[],1])", "err"},
      {"trailing text", openai_no_key + "x", "err"},
      {"null", "null", "err"},
  };
  for (const Case& c : cases) EXPECT_EQ(stored_outcome(c.text), c.outcome) << c.what;

  // Checks the writer without the reader, so a mistake shared by the two cannot cancel out: s, k,
  // - and 1 become 115, 107, 45 and 49.
  const SecretBytes key{'s', 'k', '-', '1'};
  EXPECT_EQ(write_stored_personal_connection(config(Provider::xai, "grok"), key).view(),
            R"({"configuration":{"provider":"xai","model":"grok","local_endpoint":null},)"
            R"("secret":[115,107,45,49]})");
}

TEST(PersonalConnectionRecord, StatusReply) {
  // The two flags differ, so a mix-up between them would show in the text. An absent message is
  // written as null and not left out.
  const ConnectionStatus status{"ready", config(Provider::ollama, "m", "http://127.0.0.1:1/v1"),
                                true, false, std::nullopt};
  EXPECT_EQ(serialize_connection_status_to_value(status).dump(),
            R"({"state":"ready","configuration":{"provider":"ollama","model":"m",)"
            R"("local_endpoint":"http://127.0.0.1:1/v1"},"credential_saved":true,)"
            R"("embedded_available":false,"message":null})");
  ConnectionStatus with_message = status;
  with_message.message = "Save this provider connection and API key first.";
  EXPECT_EQ(serialize_connection_status_to_value(with_message)["message"],
            "Save this provider connection and API key first.");
}

TEST(PersonalConnectionRecord, FailureKeepsItsClassAndSentence) {
  const PersonalFailure failure = PersonalFailure::no_usable_answer();
  // personal_result() carries the sentence over into a plain Result. The failure is copied into
  // it, so its class can still be read from the original below.
  const Result<int> passed = personal_result(PersonalResult<int>(std::unexpected(failure)));
  EXPECT_EQ(passed.error().message, "AI returned no usable plain text response.");
  EXPECT_EQ(failure.failure_class(), PersonalFailureClass::no_usable_answer);
  EXPECT_EQ(PersonalFailure::grok_sign_in_required().failure_class(),
            PersonalFailureClass::sign_in_required);
}

}  // namespace connections_test
}  // namespace
}  // namespace tessaline::personal_ai

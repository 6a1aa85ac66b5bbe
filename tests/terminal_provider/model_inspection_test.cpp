// The pure half of the model inspection: the record the runtime's
// "/api/show" reply is read as, the rules the reply must meet, and the URL
// formed from a numeric loopback endpoint.
#include "src/terminal_provider/model_inspection.h"

#include <gtest/gtest.h>

namespace tessaline::terminal_provider {
namespace {
namespace model_inspection_test {

// Shared by capability rules and remote-name rules alike. A row that expects this sentence cannot
// show which rule fired, so its body has to make the cause plain.
constexpr char kRefused[] = "Selected model does not report valid completion capabilities.";
constexpr char kInvalid[] = "Ollama model metadata is invalid.";
constexpr char kEndpoint[] =
    "Model inspection requires a configured numeric loopback Ollama endpoint.";

// Checks just whether the text reads as a record, not whether the record is acceptable: an empty
// capability list reads here and is refused later in ReplyRules. Undeclared members are skipped,
// the remote members may be absent or null, and capabilities must be an array of strings. The
// array form is positional and needs all three elements, even when the last is null. A repeated
// member or text after the value makes the read fail.
TEST(ShowResponse, RecordShapes) {
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {"full runtime answer",
       R"({"modelfile":"FROM x","template":"{{ .Prompt }}","parameters":"stop x",)"
       R"("details":{"format":"gguf","families":["qwen2"]},"model_info":{"a.b":[1,{"c":null}]},)"
       R"("capabilities":["completion","tools"],"modified_at":"2026-01-01T00:00:00Z"})",
       true},
      {"empty capabilities", R"({"capabilities":[]})", true},
      {"null remotes", R"({"capabilities":["completion"],"remote_host":null,"remote_model":null})",
       true},
      {"three-element array", R"([["completion"],"host",null])", true},
      {"two-element array", R"([["completion"],"host"])", false},
      {"no capabilities", R"({"remote_host":"h"})", false},
      {"a number among them", R"({"capabilities":["completion",1]})", false},
      {"null among them", R"({"capabilities":[null]})", false},
      {"null capabilities", R"({"capabilities":null})", false},
      {"numeric remote host", R"({"capabilities":["completion"],"remote_host":7})", false},
      {"capabilities twice", R"({"capabilities":["completion"],"capabilities":["tools"]})", false},
      {"a string", R"("completion")", false},
      {"trailing text", R"({"capabilities":[]} x)", false},
  };
  // The row name is printed on failure because the two booleans alone would not identify the row.
  for (const Case& c : cases) EXPECT_EQ(read_show_response(c.text).has_value(), c.reads) << c.name;
  const auto full = read_show_response(cases[0].text);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->capabilities, (std::vector<std::string>{"completion", "tools"}));
  EXPECT_FALSE(full->remote_host);
  // Index 3 is the three-element array row, so rows added above it must move this index. The value
  // shows that the second position is the remote host.
  EXPECT_EQ(read_show_response(cases[3].text)->remote_host, "host");
}

// Flattens a report or its error into one string so a table row can hold either. Each name is
// followed by a comma, the last one too: a local report with one capability gives
// "local:completion,".
std::string outcome(const Result<ModelReport>& report) {
  if (!report) return report.error().message;
  std::string text = report->remote_model_reported ? "remote:" : "local:";
  for (const auto& name : report->capabilities) text += name + ",";
  return text;
}

TEST(ShowResponse, ReplyRules) {
  // Holds sixteen quoted names, "ca" to "cp", each with a trailing comma. The row that uses it
  // appends "completion" as the seventeenth. The names are distinct and lower case, so the count
  // is what gets the reply refused.
  std::string seventeen;
  for (int i = 0; i < 16; ++i)
    seventeen += "\"c" + std::string(1, static_cast<char>('a' + i)) + "\",";
  struct Case {
    const char* name;
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {"in reply order", R"({"capabilities":["tools","completion","insert"]})",
       "local:tools,completion,insert,"},
      {"empty body", "", "Model metadata exceeds its limit."},
      {"262,145 bytes", std::string(262'145, ' '), "Model metadata exceeds its limit."},
      {"not the record", R"({"capabilities":"completion"})", kInvalid},
      {"empty capabilities", R"({"capabilities":[]})", kRefused},
      {"17 capabilities", "{\"capabilities\":[" + seventeen + "\"completion\"]}", kRefused},
      {"upper case", R"({"capabilities":["completion","Tools"]})", kRefused},
      {"a digit", R"({"capabilities":["completion","v2"]})", kRefused},
      {"33 bytes", "{\"capabilities\":[\"completion\",\"" + std::string(33, 'a') + "\"]}",
       kRefused},
      {"completion twice", R"({"capabilities":["completion","completion"]})", kRefused},
      {"no completion", R"({"capabilities":["tools"]})", kRefused},
      {"only spaces", R"({"capabilities":["completion"],"remote_model":"   "})",
       "local:completion,"},
      {"a remote model", R"({"capabilities":["completion"],"remote_model":" m "})",
       "remote:completion,"},
      {"a remote host", R"({"capabilities":["completion"],"remote_host":"h.example"})",
       "remote:completion,"},
      {"a control character", R"({"capabilities":["completion"],"remote_host":"a\u0085b"})",
       kRefused},
      {"513 bytes",
       "{\"capabilities\":[\"completion\"],\"remote_model\":\"" + std::string(513, 'm') + "\"}",
       kRefused},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(parse_ollama_show_response(c.body)), c.answer) << c.name;
}

// The accepted rows swap the "/v1" path, with or without a final slash, for "/api/show". Port 80
// must be written in the endpoint yet disappears from the result, being the default for http. A
// query or user name fails with the general endpoint sentence, while a well-formed URL with the
// wrong scheme, host, port or path gets the loopback one.
TEST(ShowResponse, ShowUrls) {
  struct Case {
    const char* endpoint;
    std::string answer;
  };
  const Case cases[] = {
      {"http://127.0.0.1:11434/v1", "http://127.0.0.1:11434/api/show"},
      {"http://[::1]:11434/v1/", "http://[::1]:11434/api/show"},
      {"http://127.0.0.1:80/v1", "http://127.0.0.1/api/show"},
      {"http://127.0.0.1/v1", kEndpoint},
      {"http://localhost:11434/v1", kEndpoint},
      {"http://127.0.0.2:11434/v1", kEndpoint},
      {"https://127.0.0.1:11434/v1", kEndpoint},
      {"http://127.0.0.1:11434/", kEndpoint},
      {"http://127.0.0.1:11434/v2", kEndpoint},
      {"http://127.0.0.1:11434/v1?x", "Invalid provider endpoint."},
      {"http://user@127.0.0.1:11434/v1", "Invalid provider endpoint."},
  };
  for (const Case& c : cases) {
    const auto url = ollama_show_url(c.endpoint);
    // Success and failure both become text here, so a row's answer is either the URL or the error
    // sentence.
    EXPECT_EQ(url ? *url : url.error().message, c.answer) << c.endpoint;
  }
}

}  // namespace model_inspection_test
}  // namespace
}  // namespace tessaline::terminal_provider

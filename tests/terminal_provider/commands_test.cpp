// The three provider commands against the hosted API peer's registry and a
// local runtime peer on a free port: the key status, the import and removal
// of a key through the scripted dialogs (a real private file read from a
// temporary directory), the single-flight credential dialog, and the model
// inspection with its reply checks. Keys go to a memory credential store.
#include "src/terminal_provider/commands.h"

#include <sys/stat.h>

#include <fstream>

#include "platform/credential_store_memory.h"
#include "platform/shell/headless.h"
#include "src/terminal_provider/records/registry.h"
#include "tests/desktop_api/hosted_api_fixture.h"
#include "tests/peers/local_runtime/local_runtime.h"
#include "tests/support/recording_fixture.h"

namespace tessaline::terminal_provider {
namespace {
namespace commands_test {

namespace fs = std::filesystem;

// Drives the status, credential and inspection commands end to end and compares their whole
// answers as text. A fixture signs in to the hosted API peer, starts the local runtime, then
// publishes a registry of generation 4 that names both. Status, credential and inspection calls
// all draw on one services record, so a key imported by one call is seen by the next. Credential
// calls also take a dialogs object, and its scripted answer must be queued before the call that
// consumes it. Replies from the runtime are scripted per case in the inspection tests.
constexpr char kIdentifier[] = "com.varexworks.desktop";
constexpr char kKey[] = "sk-or-v1-abcdef0123456789";
// One sentence answers both a file with the wrong mode and a file with the wrong content. The
// tests therefore vary one property at a time: the 0644 file holds a valid key, and the
// environment file has mode 0600.
constexpr char kKeyFileRefusedText[] =
    "Choose a private key-only file owned by you (permissions 600), up to 8 KiB. Environment "
    "files are not accepted.";

// The inner braces become a JSON object because each element is a pair that starts with a string.
// A list of whole models, as used below, stays an array.
Json model_value(const std::string& id, const std::string& upstream) {
  return Json{{"model_id", id},
              {"upstream", upstream},
              {"capabilities", {{"stream", true}, {"json", true}, {"tools", false}}}};
}

// A hosted router and the local runtime at `runtime_endpoint`.
Json registry_value(const std::string& runtime_endpoint, std::uint64_t generation = 4) {
  // Two models under one provider let a test show that the key belongs to the provider and not to
  // the model.
  Json router = {{"schema_version", 1},
                 {"provider_id", "router"},
                 {"kind", "openrouter"},
                 {"label", "Router"},
                 {"endpoint", std::string(kRouterApiEndpoint)},
                 {"models",
                  {model_value("openai/gpt-4o", "https://api.openai.com/v1"),
                   model_value("x/y", "https://api.x.ai/v1")}}};
  // The runtime's address serves as the provider endpoint and as each model's upstream, so a test
  // that passes another endpoint changes all three together.
  Json runtime = {{"schema_version", 1},
                  {"provider_id", "runtime"},
                  {"kind", "ollama"},
                  {"label", "Runtime"},
                  {"endpoint", runtime_endpoint},
                  {"models",
                   {model_value("qwen2.5:14b-instruct", runtime_endpoint),
                    model_value("missing:1b", runtime_endpoint)}}};
  // The default generation of 4 matches the default in the fixture's credential and inspect
  // helpers. A test that changes one side alone gets a stale selection.
  return Json{{"providers", {router, runtime}}, {"generation", generation}};
}

// The JSON content type is the default, so a case that tests the status or the body does not trip
// over the media type.
test_support::local_runtime::Reply reply(int status, std::string body,
                                         std::string content_type = "application/json") {
  return {status, std::move(body), std::move(content_type), {}};
}

// Folds success and failure into one string, so a table can hold either kind of answer. Success is
// compared as dumped text, which means field order counts as well as values.
std::string outcome(const Result<Json>& answer) {
  return answer ? answer->dump() : answer.error().message;
}

struct ProviderCommandTest : desktop_api::HostedApiTest {
  // The order matters: the runtime must be started before its endpoint is put in the registry,
  // because the port is only known then. The fatal assertions stop a test early if the login or
  // the runtime fails.
  void SetUp() override {
    HostedApiTest::SetUp();
    ASSERT_EQ(login().value().status, 200);
    ASSERT_TRUE(runtime.start());
    peer.set_provider_registry(registry_value(runtime.endpoint()));
    // Replaces the empty callback in the services with one that answers the test's temporary
    // directory whatever identifier it is given. The path is captured by value.
    services.data_directory = [dir = data.path()](std::string_view) -> Result<fs::path> {
      return dir;
    };
  }

  ProviderCommandArgs router(const char* model = "openai/gpt-4o") {
    return {desktop_api::kApiBase, {"tenant-1", "workspace-1"}, "router", model, "stream"};
  }
  ProviderCommandArgs local(const char* model = "qwen2.5:14b-instruct") {
    return {desktop_api::kApiBase, {"tenant-1", "workspace-1"}, "runtime", model, "stream"};
  }
  Result<Json> status(const ProviderCommandArgs& args) {
    return provider_status_now(*client, args, services);
  }
  // Acts on the router provider only. A test may pass its own dialogs to run code while one is
  // open; otherwise the scripted ones answer.
  Result<Json> credential(const std::string& operation, std::uint64_t generation = 4,
                          shell::Dialogs* via = nullptr) {
    return provider_credential_now(via ? *via : dialogs, *client, router(), generation, operation,
                                   services);
  }
  Result<Json> inspect(const ProviderCommandArgs& args, std::uint64_t generation = 4) {
    return provider_inspect_now(*client, args, generation, services);
  }
  fs::path key_file(const char* name, const std::string& content, mode_t mode) {
    const fs::path path = data.path() / name;
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the mode changes. Setting the mode explicitly afterwards keeps the process umask from
    // deciding it.
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }
  // The flag marks the location as a local path; the remote case below passes false with a web
  // address.
  void choose(const fs::path& path) {
    dialogs.answer_location(shell::ChosenLocation{true, path.string()});
  }

  test_support::TempDir data;
  test_support::local_runtime::Peer runtime;
  // The cell's callback hands out this same shared store, so a key written by one command is still
  // there for the next one.
  std::shared_ptr<platform::MemoryCredentialStore> keys =
      std::make_shared<platform::MemoryCredentialStore>();
  platform::CredentialStoreCell cell{
      [this]() -> Result<std::shared_ptr<platform::CredentialStore>> { return keys; }};
  ProviderCredentialLock lock;
  CredentialDialogFlag dialog_flag;
  std::atomic<bool> inspection_flag{false};
  // Holds the addresses of the two flags and is built from the cell and the lock, so it is
  // declared after them and is destroyed before them.
  ProviderCommandServices services{.application_identifier = kIdentifier,
                                   .data_directory = {},
                                   .credentials = {.credentials = cell,
                                                   .lock = lock,
                                                   .files = platform::file_io::system_file_io(),
                                                   .clock = system_clock()},
                                   .dialog_flag = &dialog_flag,
                                   .inspection_flag = &inspection_flag,
                                   .show = {}};
  shell::ScriptedDialogs dialogs;
};

using ProviderStatusCommand = ProviderCommandTest;
using ProviderCredentialCommand = ProviderCommandTest;
using ModelInspectCommand = ProviderCommandTest;

// Walks through three states: a local runtime needs no key, a router starts without one, and an
// import makes it available. The reply keeps request_authorized false even when a key is present.
TEST_F(ProviderStatusCommand, StatesOfTheKey) {
  EXPECT_EQ(
      outcome(status(local())),
      R"({"credential_state":"not_required","registry_generation":4,"request_authorized":false})");
  EXPECT_EQ(outcome(status(router())),
            R"({"credential_state":"missing","registry_generation":4,"request_authorized":false})");
  choose(key_file("key", kKey, 0600));
  ASSERT_TRUE(credential("import"));
  // The key id ignores the model: both models of the router see the key.
  for (const char* model : {"openai/gpt-4o", "x/y"}) {
    EXPECT_EQ(
        outcome(status(router(model))),
        R"({"credential_state":"available","registry_generation":4,"request_authorized":false})")
        << model;
  }
}

TEST_F(ProviderStatusCommand, Refusals) {
  // The provider exists but the model does not, which is enough to refuse the status call.
  EXPECT_EQ(
      outcome(status(
          {desktop_api::kApiBase, {"tenant-1", "workspace-1"}, "router", "gone/model", "stream"})),
      "Provider or model is not configured for this workspace.");
  // The callback's own text, "none", does not reach the caller; a fixed sentence takes its place.
  services.data_directory = [](std::string_view) -> Result<fs::path> { return fail("none"); };
  EXPECT_EQ(outcome(status(router())), "Credential storage unavailable.");
  // The local runtime needs no directory and no store.
  EXPECT_TRUE(status(local()));
}

// The steps share one store and run in order, so each state_after is the starting point of the
// next step. Moving the successful import, for example, would change what the two removals after
// it find.
TEST_F(ProviderCredentialCommand, ImportsAndRemovesThroughTheDialogs) {
  struct Step {
    const char* name;
    std::string operation;
    std::function<void()> script;
    std::string answer;
    std::string state_after;
  };
  const std::string key_path = key_file("key", kKey, 0600).string();
  const std::string open_path = key_file("open-key", kKey, 0644).string();
  const std::string env_path =
      key_file("env", std::string("OPENAI_API_KEY=") + kKey, 0600).string();
  // Returns a closure that queues the chosen path later, when its step runs. The path is copied
  // into it because the parameter is gone by then.
  const auto pick = [this](std::string path) {
    return [this, path] { dialogs.answer_location(shell::ChosenLocation{true, path}); };
  };
  // Removing a key that was never stored still asks for confirmation and answers "removed", not an
  // error. Closing the chooser and declining the removal both answer "cancelled" with the state
  // "unchanged".
  const Step steps[] = {
      {"remove with no key", "remove", [this] { dialogs.answer_message(true); },
       R"({"action":"removed","credential_state":"missing","registry_generation":4,"request_authorized":false})",
       "missing"},
      {"chooser closed", "import", [this] { dialogs.answer_location(std::nullopt); },
       R"({"action":"cancelled","credential_state":"unchanged","registry_generation":4,"request_authorized":false})",
       "missing"},
      {"a 0644 file", "import", pick(open_path), kKeyFileRefusedText, "missing"},
      {"an environment file", "import", pick(env_path), kKeyFileRefusedText, "missing"},
      {"a remote location", "import",
       [this] {
         dialogs.answer_location(shell::ChosenLocation{false, "https://example.com/key"});
       },
       "Choose a local private key file.", "missing"},
      {"a 0600 key-only file", "import", pick(key_path),
       R"({"action":"imported","credential_state":"available","registry_generation":4,"request_authorized":false})",
       "available"},
      {"removal declined", "remove", [this] { dialogs.answer_message(false); },
       R"({"action":"cancelled","credential_state":"unchanged","registry_generation":4,"request_authorized":false})",
       "available"},
      {"removal confirmed", "remove", [this] { dialogs.answer_message(true); },
       R"({"action":"removed","credential_state":"missing","registry_generation":4,"request_authorized":false})",
       "missing"},
  };
  for (const Step& step : steps) {
    // Queues the answer first, since the command asks its dialog during the call on the next line.
    step.script();
    EXPECT_EQ(outcome(credential(step.operation)), step.answer) << step.name;
    // Asks the status command separately, so the stored state is checked and not just what the
    // credential reply claims. This matters most for refusals, which carry no state, and for
    // "unchanged".
    const auto state = status(router());
    ASSERT_TRUE(state) << step.name;
    EXPECT_EQ((*state)["credential_state"], step.state_after) << step.name;
  }
  // The first message belongs to the first step, the removal with no key, so the wording is the
  // same whether or not a key is stored.
  const auto shown = dialogs.messages_shown();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front().title, "Remove provider key");
  EXPECT_EQ(shown.front().text,
            "Remove the key for router (Router) from this device? The "
            "workspace configuration is kept.");
  EXPECT_EQ(shown.front().kind, shell::MessageDialog::Kind::kWarning);
  EXPECT_FALSE(shown.front().parent_window);
  // Index 0 is the message of the first step and index 1 is the file chooser of the second, so
  // this line depends on the order of the steps.
  EXPECT_EQ(dialogs.shown()[1], "Import key for router \u2014 private file, key only");
}

TEST_F(ProviderCredentialCommand, RefusalsBeforeAnyDialog) {
  struct Case {
    const char* name;
    std::function<Result<Json>()> call;
    std::string sentence;
  };
  // The viewer case has to stay last: it changes the role on the peer, and nothing sets it back
  // for a later case.
  const Case cases[] = {
      {"operation", [this] { return credential("delete"); }, "Invalid credential operation."},
      {"stale generation", [this] { return credential("import", 3); },
       "Provider registry changed. Refresh and retry."},
      {"ollama",
       [this] { return provider_credential_now(dialogs, *client, local(), 4, "remove", services); },
       "Ollama does not require a provider key."},
      {"viewer",
       [this] {
         peer.set_workspace_role("viewer");
         return credential("import");
       },
       "Provider account or workspace permission changed. Refresh and retry."},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.call()), c.sentence) << c.name;
  // No answer was queued for any case, and this confirms that none was asked for. A check moved
  // behind the dialog would show up here.
  EXPECT_TRUE(dialogs.shown().empty());
}

// A dialog during which the front end sends a second credential call.
class ReenteringDialogs final : public shell::Dialogs {
 public:
  explicit ReenteringDialogs(std::function<Result<Json>()> second) : second_(std::move(second)) {}
  // Runs the second call while the first is still waiting inside its dialog and keeps that answer
  // for the test. Returning false then declines the first call's own question.
  bool message(const shell::MessageDialog&) override {
    during = outcome(second_());
    return false;
  }
  std::optional<shell::ChosenLocation> pick_file(const shell::OpenDialog&) override {
    return std::nullopt;
  }
  std::optional<shell::ChosenLocation> save_file(const shell::SaveDialog&) override {
    return std::nullopt;
  }
  // Stays empty if no message dialog was shown, so comparing it with a sentence also proves that
  // the callback ran.
  std::string during;

 private:
  std::function<Result<Json>()> second_;
};

TEST_F(ProviderCredentialCommand, ASecondCallDuringTheDialogIsRefused) {
  // The inner call uses the fixture's scripted dialogs, which have no answer queued, so it has to
  // be refused before it gets as far as a dialog.
  ReenteringDialogs reentering([this] { return credential("remove"); });
  EXPECT_EQ(
      outcome(credential("remove", 4, &reentering)),
      R"({"action":"cancelled","credential_state":"unchanged","registry_generation":4,"request_authorized":false})");
  EXPECT_EQ(reentering.during, "Finish the current credential dialog first.");
  // The flag went with the first call.
  dialogs.answer_message(true);
  EXPECT_TRUE(credential("remove"));
}

TEST_F(ProviderCredentialCommand, ARegistryChangeDuringTheDialogFailsEvenWhenCancelled) {
  // The callback makes no credential call. It moves the registry from generation 4 to 5 while the
  // outer call still holds 4, and its null reply is of no interest.
  ReenteringDialogs changing([this]() -> Result<Json> {
    peer.set_provider_registry(registry_value(runtime.endpoint(), 5));
    return Json();
  });
  // The dialog was declined, yet the answer is an error and not "cancelled". The selection is
  // therefore checked again after the dialog closes, whatever the user chose, and with a different
  // sentence from the check made before it.
  EXPECT_EQ(outcome(credential("remove", 4, &changing)),
            "Provider selection or account changed. Refresh and retry.");
}

TEST_F(ModelInspectCommand, Replies) {
  using test_support::local_runtime::Script;
  struct Case {
    const char* name;
    // An empty function leaves the runtime's default script in place, as in the "installed" and
    // "404" cases.
    std::function<void(Script&)> edit;
    std::string model;
    std::string answer;
  };
  // 262,143 spaces plus the two braces added below make 262,145 bytes, one more than 256 KiB. The
  // padded body is still valid JSON, so its size is the only reason to refuse it.
  const std::string big(262'145 - 2, ' ');
  // The media type is matched in lower case but may carry a charset parameter. An empty body gets
  // the same sentence as one that is too large. Capability names outside the known set are dropped
  // silently, while a list without "completion" is refused.
  const Case cases[] = {
      {"installed",
       {},
       "qwen2.5:14b-instruct",
       R"({"registry_generation":4,"reported_capabilities":["completion","tools"],"remote_model_reported":false,"upstream_verified":false,"request_authorized":false})"},
      {"unknown names left out",
       [](Script& s) {
         s.capabilities = {"insert", "completion"};
       },
       "qwen2.5:14b-instruct",
       R"({"registry_generation":4,"reported_capabilities":["completion"],"remote_model_reported":false,"upstream_verified":false,"request_authorized":false})"},
      {"remote model",
       [](Script& s) {
         s.show = reply(200, R"({"capabilities":["completion"],"remote_model":"gpt-oss:120b"})");
       },
       "qwen2.5:14b-instruct",
       R"({"registry_generation":4,"reported_capabilities":["completion"],"remote_model_reported":true,"upstream_verified":false,"request_authorized":false})"},
      {"404",
       {},
       "missing:1b",
       "Selected Ollama model is not available. Choose an installed model or install it using "
       "Ollama."},
      {"500", [](Script& s) { s.show = reply(500, "{}"); }, "qwen2.5:14b-instruct",
       "Ollama returned an unexpected model response."},
      {"text reply", [](Script& s) { s.show = reply(200, "{}", "text/plain"); },
       "qwen2.5:14b-instruct", "Ollama returned an unexpected model response."},
      {"media type in capitals", [](Script& s) { s.show = reply(200, "{}", "Application/JSON"); },
       "qwen2.5:14b-instruct", "Ollama returned an unexpected model response."},
      {"charset parameter",
       [](Script& s) {
         s.show =
             reply(200, R"({"capabilities":["completion"]})", "application/json; charset=utf-8");
       },
       "qwen2.5:14b-instruct",
       R"({"registry_generation":4,"reported_capabilities":["completion"],"remote_model_reported":false,"upstream_verified":false,"request_authorized":false})"},
      {"262,145 bytes", [&](Script& s) { s.show = reply(200, "{" + big + "}"); },
       "qwen2.5:14b-instruct", "Model metadata exceeds its limit."},
      {"empty reply", [](Script& s) { s.show = reply(200, ""); }, "qwen2.5:14b-instruct",
       "Model metadata exceeds its limit."},
      {"no completion", [](Script& s) { s.capabilities = {"tools"}; }, "qwen2.5:14b-instruct",
       "Selected model does not report valid completion capabilities."},
  };
  for (const Case& c : cases) {
    // A fresh script for each case keeps one case's edits from reaching the next.
    Script script;
    // Calling an empty std::function throws, so cases without an edit skip it.
    if (c.edit) c.edit(script);
    runtime.set_script(script);
    EXPECT_EQ(outcome(inspect(local(c.model.c_str()))), c.answer) << c.name;
  }
  // The first request comes from the "installed" case, so the checks below rely on that case
  // staying first.
  const auto requests = runtime.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/show");
  EXPECT_EQ(requests[0].body, R"({"model":"qwen2.5:14b-instruct","verbose":false})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // The flag must be clear after the failed inspections as well as the successful ones; a flag
  // left set would refuse later inspections.
  EXPECT_FALSE(inspection_flag.load());
}

TEST_F(ModelInspectCommand, SelectionAndEndpointRefusals) {
  struct Case {
    const char* name;
    std::string endpoint;
    ProviderCommandArgs args;
    std::uint64_t generation;
    std::string sentence;
  };
  // Read while the runtime is up, because the port is needed again after it has stopped.
  const std::string port = std::to_string(runtime.port());
  const Case cases[] = {
      {"hosted provider", runtime.endpoint(), router(), 4,
       "Refresh and select a configured Ollama model."},
      {"stale generation", runtime.endpoint(), local(), 3,
       "Refresh and select a configured Ollama model."},
      // The registry's own endpoint rule stops it before the inspection's.
      {"no explicit port", "http://127.0.0.1/v1", local(), 4, "Invalid provider endpoint."},
  };
  for (const Case& c : cases) {
    // Published anew for each case, though only the last one changes the endpoint. The first two
    // fail on the provider kind and on the generation, 3 against 4.
    peer.set_provider_registry(registry_value(c.endpoint));
    EXPECT_EQ(outcome(inspect(c.args, c.generation)), c.sentence) << c.name;
  }
  runtime.stop();
  // This endpoint is well formed and names an explicit port, so it passes the endpoint rule.
  // Nothing listens there any more, which leaves the failed connection as the cause.
  peer.set_provider_registry(registry_value("http://127.0.0.1:" + port + "/v1"));
  EXPECT_EQ(outcome(inspect(local())),
            "Ollama is unavailable. Start your local service and retry.");
}

TEST_F(ModelInspectCommand, OneInspectionAtATime) {
  // Set by hand to act as an inspection that is still running.
  inspection_flag = true;
  EXPECT_EQ(outcome(inspect(local())), "Another model inspection is still finishing.");
  // A refused call must leave the flag alone, since it belongs to the inspection that set it.
  // Clearing it here would let a further one start beside the first.
  EXPECT_TRUE(inspection_flag.load());
  EXPECT_TRUE(runtime.requests().empty());
}

}  // namespace commands_test
}  // namespace
}  // namespace tessaline::terminal_provider

#include "src/lib/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <set>
#include <span>

#include "platform/shell/args.h"
#include "tests/lib/headless_app.h"
#include "tests/support/command_samples.h"
#include "tests/support/startup_parts.h"

namespace tessaline {
namespace {
namespace dispatch_test {

using test_support::HeadlessApp;

using test_support::sample_record;

// An argument object that holds every key a command reads, each with a
// value of its form, so the call reaches the body.
std::string complete_args(const lib::CommandEntry& entry) {
  Json args = Json::object();
  for (const auto& param : entry.params) {
    switch (param.kind) {
      case lib::ParamKind::kText:
      case lib::ParamKind::kOptionalText:
        args[std::string(param.key)] = "text";
        break;
      case lib::ParamKind::kOptionalBool:
        args[std::string(param.key)] = true;
        break;
      case lib::ParamKind::kBytes:
        args[std::string(param.key)] = Json::array({1, 2, 3});
        break;
      case lib::ParamKind::kRecord:
      case lib::ParamKind::kJsonRecord:
        args[std::string(param.key)] = sample_record(param.type_name);
        break;
      case lib::ParamKind::kUntyped:
        // A registry generation: a number, so that the provider rows pass
        // their generation check and reach the task that runs their body.
        args[std::string(param.key)] = 1;
        break;
      default:
        break;
    }
  }
  return args.dump();
}

// The dispatch on its own: a context without the access check, so that
// every call reaches the handler as the check would hand it on.
using test_support::without_access_check;

TEST(CommandDispatch, EveryNameReachesItsOwnBody) {
  HeadlessApp app;
  const auto& table = lib::command_table();
  ASSERT_EQ(table.size(), 55u);
  std::set<std::string_view> names;
  std::map<std::size_t, int> by_length;
  for (const auto& entry : table) {
    names.insert(entry.name);
    ++by_length[entry.name.size()];
    const auto answer = app.call(std::string(entry.name), complete_args(entry));
    // A built body answers for itself (here: its own refusal of the
    // placeholder arguments); the others say they are not there yet.
    if (entry.built) {
      EXPECT_NE(answer.value, lib::not_yet_available(entry.name)) << entry.name;
      continue;
    }
    EXPECT_FALSE(answer.ok) << entry.name;
    EXPECT_EQ(answer.value, lib::not_yet_available(entry.name)) << entry.name;
  }
  EXPECT_EQ(names.size(), 55u);
  const std::map<std::size_t, int> expected{
      {13, 1}, {14, 1}, {15, 1}, {16, 4}, {19, 4}, {20, 1}, {21, 5}, {22, 7}, {23, 3}, {24, 7},
      {25, 6}, {26, 2}, {27, 4}, {28, 2}, {30, 1}, {37, 1}, {38, 1}, {39, 2}, {41, 2}};
  EXPECT_EQ(by_length, expected);
}

TEST(CommandDispatch, NearMissNamesAreNotFound) {
  HeadlessApp app(without_access_check());
  const std::vector<std::string> near_misses{
      "Terminal_start",
      "terminal_Start",
      "terminal_startx",
      "terminal_star",
      "terminal_recording",
      "desktop_secure_networkx",
      std::string(12, 'a'),
      "terminal_sta",
      std::string(42, 'a'),
      "terminal_runbook_process_reconcile_reviewx",  // 42 bytes
      "plugin:dialog|save",
      "",
  };
  for (const auto& name : near_misses) {
    const auto answer = app.call(name, "{}");
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.value, shell::command_not_found(name)) << name;
  }
}

TEST(CommandDispatch, TwoCallsRunAsTwoTasks) {
  std::latch first_entered(1);
  std::latch release_first(1);
  lib::CommandTable table = lib::command_table();
  for (auto& entry : table) {
    if (entry.name != "terminal_start") continue;
    entry = lib::command("terminal_start", lib::ShellParams::kAppAndWindow,
                         lib::optional_text("remoteId"))
                .runs([&](lib::CommandContext&,
                          std::optional<std::string> remote_id) -> asio::awaitable<Result<Json>> {
                  if (remote_id == "first") {
                    first_entered.count_down();
                    release_first.wait();
                  }
                  co_return Json(*remote_id);
                });
  }
  lib::StartupParts parts;
  parts.command_handler = [&table](const shell::AppHandle& app, shell::Invoke& call) {
    return lib::dispatch_with(table, app, call);
  };
  HeadlessApp app(parts);
  auto first = app.send("terminal_start", R"({"reference":{},"size":{},"remoteId":"first"})");
  first_entered.wait();
  const auto second =
      app.call("terminal_start", R"({"reference":{},"size":{},"remoteId":"second"})");
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(second.value, "second");
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release_first.count_down();
  EXPECT_EQ(first.get().value, "first");
}

TEST(CommandDispatch, ArgumentsAreReadInOrderWithTheShellsTexts) {
  HeadlessApp app(without_access_check());
  struct Case {
    std::string command;
    std::string args;
    std::optional<std::string> window;
    std::string error;
  };
  const std::vector<Case> cases{
      {"save_plan_export", R"({"fileName":"varex-works-a.csv"})", "main",
       "command save_plan_export missing required key bytes"},
      {"save_plan_export", R"({"bytes":[1]})", "main",
       "command save_plan_export missing required key fileName"},
      {"save_plan_export", R"({"fileName":7,"bytes":[1]})", "main",
       "invalid args `fileName` for command `save_plan_export`: invalid type: integer `7`, "
       "expected a string"},
      {"save_plan_export", R"({"fileName":"a","bytes":[1,256]})", "main",
       "invalid args `bytes` for command `save_plan_export`: invalid value: integer `256`, "
       "expected u8"},
      {"save_plan_export", R"({"fileName":"a","bytes":[1,-1]})", "main",
       "invalid args `bytes` for command `save_plan_export`: invalid value: integer `-1`, "
       "expected u8"},
      {"save_plan_export", R"({"fileName":"a","bytes":[1.5]})", "main",
       "invalid args `bytes` for command `save_plan_export`: invalid type: floating point "
       "`1.5`, expected u8"},
      {"save_plan_export", R"({"fileName":"a","bytes":["1"]})", "main",
       "invalid args `bytes` for command `save_plan_export`: invalid type: string \"1\", "
       "expected u8"},
      {"save_plan_export", R"({"fileName":"a","bytes":{"0":1}})", "main",
       "invalid args `bytes` for command `save_plan_export`: invalid type: map, expected a "
       "sequence"},
      {"terminal_audit_verify",
       R"({"origin":"o","scope":["t","w"],"stream":"server_intents","archiveMode":"yes"})", "main",
       "invalid args `archiveMode` for command `terminal_audit_verify`: invalid type: string "
       "\"yes\", expected a boolean"},
      // A record argument is read in its place, before the texts after it.
      {"terminal_control", R"({"attachmentId":5})", "main",
       "invalid args `reference` for command `terminal_control`: command terminal_control "
       "missing required key reference"},
      {"terminal_control", R"({"reference":[],"attachmentId":5})", "main",
       "invalid args `reference` for command `terminal_control`: invalid length 0, expected "
       "struct SessionReference with 4 elements"},
      // The window is read before any front-end argument.
      {"terminal_start", "{}", std::nullopt,
       "command terminal_start was called from a web view without a window"},
      // Optional arguments may be absent or null.
      {"terminal_audit_verify",
       R"({"origin":"o","scope":["t","w"],"stream":"server_intents","importedExport":null,"requestId":null})",
       "main", "Protected native audit witnesses are unavailable on this platform."},
      // The sign-in commands take no window; the Google status of a build
      // without a hosted API endpoint has no origin to ask.
      {"desktop_google_sign_in", R"({"action":{"kind":"status"}})", std::nullopt,
       "Google sign-in API origin invalid."},
  };
  for (const auto& c : cases) {
    const auto answer = app.call(c.command, c.args, c.window);
    EXPECT_FALSE(answer.ok) << c.args;
    EXPECT_EQ(answer.value, c.error) << c.args;
  }
  EXPECT_TRUE(app.app().dialogs().shown().empty());
}

// Every text argument of every command is UTF-8 checked, also when it holds
// no escape; a raw invalid text is refused with the very text an escaped
// lone surrogate gets.
TEST(TextArgumentUtf8, EveryTextArgumentOfEveryCommand) {
  HeadlessApp app(without_access_check());
  const std::string raw_invalid = "\"\xFF\xFE\xFD\xFC\xFB\xFA\xF9\xF8\xF7\xF6\xF5\xF4\xF3\"";
  const std::string escaped_invalid = R"("passphrase\ud800")";
  std::set<std::string> checked;
  for (const auto& entry : lib::command_table()) {
    for (const auto& param : entry.params) {
      if (param.kind != lib::ParamKind::kText && param.kind != lib::ParamKind::kOptionalText)
        continue;
      Json args = Json::parse(complete_args(entry));
      args[std::string(param.key)] = "\x01marker";
      const std::string text = args.dump();
      const std::string marker = R"("\u0001marker")";
      const std::size_t at = text.find(marker);
      ASSERT_NE(at, std::string::npos) << text;
      const std::string expected = "invalid args `" + std::string(param.key) + "` for command `" +
                                   std::string(entry.name) + "`: invalid JSON string";
      for (const std::string& value : {raw_invalid, escaped_invalid}) {
        std::string sent = text;
        sent.replace(at, marker.size(), value);
        const auto answer = app.call(std::string(entry.name), sent);
        EXPECT_FALSE(answer.ok) << entry.name << " " << param.key;
        EXPECT_EQ(answer.value, expected) << entry.name << " " << param.key;
      }
      checked.insert(std::string(entry.name) + "." + std::string(param.key));
    }
  }
  EXPECT_TRUE(checked.contains("terminal_recording_export.passphrase"));
  EXPECT_TRUE(checked.contains("save_plan_export.fileName"));
}

// A request of many headers is read in time linear in its size and refused
// before anything is sent: the bound is far below what an argument can hold.
TEST(RequestHeaders, TooManyAreRefusedBeforeSending) {
  HeadlessApp app(without_access_check());
  std::string headers;
  for (int i = 0; i < 100'000; ++i)
    headers += (i ? ",\"x-h" : "\"x-h") + std::to_string(i) + "\":\"v\"";
  const auto answer =
      app.call("desktop_api_request", R"({"request":{"url":"http://127.0.0.1:8787/api/test/echo",)"
                                      R"("method":"GET","headers":{)" +
                                          headers + R"(},"body":null}})");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "The desktop API request has too many headers.");
}

TEST(CommandDispatch, BytesPayloadInsteadOfAnObject) {
  HeadlessApp app;
  std::promise<Json> answered;
  app.app().invoke("save_plan_export", shell::InvokePayload::raw({1, 2, 3}), "main",
                   shell::Responder([&](bool, Json value) { answered.set_value(value); }));
  EXPECT_EQ(answered.get_future().get(),
            "command save_plan_export expected a value for key fileName but the IPC call used a "
            "bytes payload");
}

TEST(CommandDispatch, CancelProcedureExportIsAnsweredBeforeTheHandlerReturns) {
  HeadlessApp app;
  for (const auto& [window, args, expected] :
       std::vector<std::tuple<std::optional<std::string>, std::string, Json>>{
           {"main", R"({"exportId":"e"})", "Invalid export identity."},
           {"main", R"({"exportId":"7d1c2b9e-4a5f-4c3d-9e8f-1a2b3c4d5e6f"})", nullptr},
           {"main", R"({})", "command cancel_procedure_export missing required key exportId"},
           {std::nullopt, R"({"exportId":"e"})",
            "command cancel_procedure_export was called from a web view without a window"},
           {"other", R"({"exportId":"e"})", "Procedure export requires the main window."},
       }) {
    std::optional<Json> answer;
    shell::Invoke call;
    call.command = "cancel_procedure_export";
    call.payload = shell::InvokePayload(args);
    if (window) call.window = shell::Window{*window};
    call.responder = shell::Responder([&](bool, Json value) { answer = value; });
    ASSERT_TRUE(lib::dispatch_command(app.handle(), call));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, expected);
  }
}

class RefuseEverything final : public shell::AccessCheck {
 public:
  std::optional<std::string> refuse(const shell::Invoke& call) const override {
    return "Command " + call.command + " not allowed by ACL";
  }
  bool admits(const shell::DirectCall&) const override { return false; }
};

TEST(CommandDispatch, TheAccessCheckRunsBeforeDispatch) {
  lib::StartupParts parts;
  parts.create_generated_context = []() -> Result<shell::AppContext> {
    shell::AppContext context;
    context.access = std::make_shared<RefuseEverything>();
    return context;
  };
  HeadlessApp app(parts);
  EXPECT_EQ(app.call("no_such_command", "{}").value, "Command no_such_command not allowed by ACL");
  EXPECT_EQ(app.call("terminal_start", "{}").value, "Command terminal_start not allowed by ACL");
}

TEST(CommandDispatch, TheMainWindowCheck) {
  std::optional<shell::Window> window;
  const std::string sentence = "Plan export requires the main app window.";
  for (const std::optional<std::string>& label :
       std::vector<std::optional<std::string>>{std::nullopt, "Main", "main2", "mai", ""}) {
    window = label ? std::optional(shell::Window{*label}) : std::nullopt;
    EXPECT_EQ(command_call::require_main_window(window, sentence).error().message, sentence);
  }
  window = shell::Window{"main"};
  EXPECT_TRUE(command_call::require_main_window(window, sentence));
}

// Arguments that every reader of a row accepts, so that a call passes the
// reading and meets the window rule: the owners' own readers get a value of
// their type, and a connection operation that the body takes first (for
// the service connection one that reads only the configuration's source,
// so the placeholder configuration reaches the window check).
Json readable_args(const lib::CommandEntry& entry, HeadlessApp& app) {
  Json args = Json::parse(complete_args(entry));
  for (const auto& param : entry.params) {
    if (param.kind != lib::ParamKind::kUntyped) continue;
    const std::string key(param.key);
    if (param.type_name == "bool") args[key] = false;
    if (param.type_name == "u64") args[key] = 1;
    if (param.type_name == "Channel")
      args[key] = app.app().open_channel([](std::uint32_t, std::span<const std::uint8_t>) {});
  }
  if (args.contains("operation"))
    args["operation"] = entry.name == "desktop_service_connection" ? "load" : "list";
  return args;
}

// Every row that only the main window may call answers its own sentence to
// any other window once its arguments are read, whether the table checks
// the rule (built or not) or a built body does after checks of its own; an
// argument that cannot be read is still that argument's error.
TEST(CommandDispatch, EveryMainWindowRuleAnswersItsSentenceAfterTheArguments) {
  HeadlessApp app(without_access_check());
  std::set<std::string_view> checked;
  for (const auto& entry : lib::command_table()) {
    const bool by_table = entry.window == lib::WindowRule::kMainWindow;
    const bool by_body = entry.window == lib::WindowRule::kMainWindowInBody;
    if (!by_table && !by_body) continue;
    EXPECT_TRUE(std::ranges::any_of(
        entry.params, [](const auto& p) { return p.kind == lib::ParamKind::kWindow; }))
        << entry.name << " has a main-window rule but reads no window";
    ASSERT_FALSE(entry.main_window_sentence.empty()) << entry.name;
    if (by_body && !entry.built) continue;
    const std::string name(entry.name);
    Json args = readable_args(entry, app);
    for (const char* label : {"other", "Main", "main2", ""}) {
      const auto answer = app.call(name, args.dump(), label);
      EXPECT_FALSE(answer.ok) << name << " from " << label;
      EXPECT_EQ(answer.value, entry.main_window_sentence) << name << " from " << label;
    }
    const auto first =
        std::ranges::find_if(entry.params, [](const auto& p) { return !p.key.empty(); });
    ASSERT_NE(first, entry.params.end()) << name;
    args[std::string(first->key)] = 5;
    const auto unread = app.call(name, args.dump(), "other");
    EXPECT_TRUE(unread.value.get<std::string>().starts_with(
        "invalid args `" + std::string(first->key) + "` for command `" + name + "`"))
        << name << ": " << unread.value.dump();
    checked.insert(entry.name);
  }
  EXPECT_TRUE(checked.contains("terminal_start"));
  EXPECT_TRUE(checked.contains("terminal_remote_profiles"));
  EXPECT_TRUE(checked.contains("terminal_policy_sync"));
  EXPECT_TRUE(checked.contains("save_plan_export"));
}

TEST(CommandDispatch, ByteArrayReader) {
  EXPECT_EQ(*shell::read_u8_sequence(" [ 0 , 255,1 ] "), (std::vector<std::uint8_t>{0, 255, 1}));
  EXPECT_EQ(*shell::read_u8_sequence("[]"), std::vector<std::uint8_t>{});
  EXPECT_EQ(shell::read_u8_sequence("[1,2,3]", 2).error().message,
            "invalid length 3, expected at most 2 bytes");
  EXPECT_EQ(shell::read_u8_sequence("[1e2]").error().message,
            "invalid type: floating point `100.0`, expected u8");
  EXPECT_EQ(shell::read_u8_sequence("[null]").error().message, "invalid type: null, expected u8");
  EXPECT_EQ(shell::read_u8_sequence("[[1]]").error().message,
            "invalid type: sequence, expected u8");
  EXPECT_TRUE(shell::read_u8_sequence("[99999999999999999999999]")
                  .error()
                  .message.starts_with("invalid type: floating point"));
  EXPECT_FALSE(shell::read_u8_sequence("[1,]"));
  EXPECT_FALSE(shell::read_u8_sequence("[01]"));
}

}  // namespace dispatch_test
}  // namespace
}  // namespace tessaline

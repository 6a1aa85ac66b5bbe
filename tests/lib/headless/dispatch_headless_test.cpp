// Every row of the command table through the whole program: one
// `tessaline --headless` against the loopback development peer, signed in
// with the peer's account, with a device and a session of its own, is sent
// for each command its smallest well-formed line and then the hostile forms
// of every argument (wrong types, missing and extra members, unknown kinds,
// a 1 MiB string, 10,000 levels of nesting, invalid UTF-8 raw and escaped,
// lone surrogates, numbers out of range, path traversal in every string).
// It must stay alive, answer each line with exactly one JSON line (channel
// messages aside) and keep its resident memory bounded.
//
// The rows come from the command table itself, so a new command is covered
// (and must be answered) the day it is added.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/shell/json_scan.h"
#include "src/lib/dispatch.h"
#include "src/terminal_provider/records/local_profile.h"
#include "src/terminal_provider/records/records.h"
#include "tests/support/child_process.h"
#include "tests/support/command_samples.h"
#include "tests/support/keyring_session.h"
#include "tests/support/process.h"

extern char** environ;

namespace tessaline::dispatch_headless_test {
namespace {
namespace dispatch_headless_test {

constexpr const char* kOrigin = "http://localhost:8787";
// Stands in a line's JSON text for a value written raw (a deep nesting, a
// byte that is not UTF-8, a number no JSON library keeps).
constexpr std::string_view kRawMark = "@@raw-value@@";
// Each line's answer is waited for this long: a body that reaches the peer
// answers in milliseconds, but the sanitizer tree on a loaded machine is slow.
constexpr auto kAnswerLimit = std::chrono::seconds(60);
// The whole table, some thousands of lines, within this (the sanitizer tree
// takes the longest).
constexpr auto kSessionLimit = std::chrono::seconds(280);
// The program's resident memory may grow this much over what it holds once
// signed in: its caches, the allocator's and the sanitizers' reserves. A
// line whose reading kept its input, or a reader that copied a value for
// each level, would pass it within the first hundred hostile lines.
constexpr std::uint64_t kRssGrowthLimitKib = 768 * 1024;

Json scope() {
  return Json{{"tenant_id", "tenant-1"}, {"workspace_id", "workspace-1"}};
}

Json bridge_request(const std::string& method, const std::string& path,
                    std::optional<Json> body = std::nullopt) {
  Json request = {{"url", std::string(kOrigin) + path},
                  {"method", method},
                  {"headers", {{"content-type", "application/json"}}}};
  if (body) request["body"] = {{"kind", "text"}, {"value", body->dump()}};
  return request;
}

// The program's environment: the test's (the throw-away keyring session and
// home), without a display, and with a browser that opens nothing, for the
// sign-in and client rows that hand an address to xdg-open.
std::vector<std::string> program_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (text.starts_with("DISPLAY=") || text.starts_with("WAYLAND_DISPLAY=") ||
        text.starts_with("XDG_CURRENT_DESKTOP=") || text.starts_with("BROWSER="))
      continue;
    out.push_back(text);
  }
  out.push_back("BROWSER=/bin/true");
  return out;
}

std::string describe_exit(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "ended";
}

// An output line as JSON. A long one (an answer that quotes a 1 MiB value)
// is checked by the runner's own scanner and kept as its id, channel and
// ok members only: the test's JSON library, unoptimised, would take most
// of the run's time.
Json read_answer(const std::string& text) {
  if (text.size() < 65'536) return Json::parse(text, nullptr, false);
  if (!shell::json_scan::check_document(text) || !text.starts_with("{")) return Json();
  Json kept = Json::object();
  for (const char* name : {"id", "channel", "ok"}) {
    auto member = shell::json_scan::find_member(text, name);
    if (member && *member) kept[name] = Json::parse(**member, nullptr, false);
  }
  return kept;
}

// One running program, driven one line at a time: each line's answer is
// read before the next line goes, so an answer that comes twice, or for no
// line, shows as a line with an id not waited for.
class Program {
 public:
  Program()
      : child_({test_support::binary_path("tessaline"), "--headless"}, program_environment()) {}

  bool running() const { return child_.running(); }
  pid_t pid() const { return child_.pid(); }

  Json call(const std::string& command, const Json& args) {
    const int id = ++next_id_;
    return send_line(Json{{"id", id}, {"window", "main"}, {"cmd", command}, {"args", args}}.dump(),
                     id, command);
  }

  // A request line whose args text is `args_text` (kRawMark in it replaced
  // by `raw`): its one answer, or a gtest failure and nothing.
  std::optional<Json> call_text(const std::string& command, const std::string& args_text,
                                const std::string& raw = {}) {
    const int id = ++next_id_;
    std::string line = R"({"id":)" + std::to_string(id) + R"(,"window":"main","cmd":)" +
                       Json(command).dump() + R"(,"args":)" + args_text + "}";
    const std::string quoted_mark = Json(kRawMark).dump();
    if (const auto mark = line.find(quoted_mark); mark != std::string::npos)
      line.replace(mark, quoted_mark.size(), raw);
    Json answer = send_line(line, id, command);
    if (answer.is_null()) return std::nullopt;
    return answer;
  }

  // Ends the input and waits for the program: its exit status. Every line
  // it writes on the way must be a channel message.
  int finish() {
    child_.close_input();
    while (auto line = child_.read_line(kAnswerLimit)) {
      const Json message = Json::parse(*line, nullptr, false);
      EXPECT_TRUE(message.is_object() && message.contains("channel"))
          << "a line after the last answer: " << line->substr(0, 300);
    }
    return child_.wait_exit();
  }
  std::uint64_t peak_kib() const { return peak_kib_; }
  int lines_sent() const { return next_id_; }

 private:
  // The answer to line `id` (the runner answers a line it cannot read with
  // id null), or null after a gtest failure naming the line.
  Json send_line(const std::string& line, int id, const std::string& command) {
    if (failed_) return Json();
    child_.write_line(line);
    const std::string shown = line.size() > 300 ? line.substr(0, 300) + "..." : line;
    while (true) {
      auto text = child_.read_line(kAnswerLimit);
      if (!text) {
        failed_ = true;
        if (child_.exited()) {
          ADD_FAILURE() << "the program " << describe_exit(child_.wait_status())
                        << " after the line of " << command << ": " << shown;
        } else {
          ADD_FAILURE() << "no answer within the limit to the line of " << command << ": " << shown;
        }
        return Json();
      }
      const Json message = read_answer(*text);
      if (!message.is_object()) {
        ADD_FAILURE() << "not a JSON object on standard output: " << text->substr(0, 300);
        failed_ = true;
        return Json();
      }
      if (message.contains("channel")) continue;
      const Json answer_id = message.value("id", Json());
      if (answer_id != id && !answer_id.is_null()) {
        ADD_FAILURE() << "an answer with id " << answer_id.dump() << " while line " << id
                      << " waits (" << command << "): " << text->substr(0, 300);
        continue;
      }
      EXPECT_TRUE(message.contains("ok") && message["ok"].is_boolean()) << *text;
      if (id % 25 == 0) note_resident();
      return message;
    }
  }
  void note_resident() {
    peak_kib_ = std::max(peak_kib_, test_support::process_status_kib(child_.pid(), "VmRSS"));
  }

  test_support::ChildProcess child_;
  int next_id_ = 0;
  bool failed_ = false;
  std::uint64_t peak_kib_ = 0;
};

Json value_of(const Json& answer) {
  EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
  return answer.value("value", Json());
}

// What the signed-in program holds that well-formed lines name.
struct SignedIn {
  Json reference;
  std::string device_id;
  std::string session_id;
  std::uint64_t registry_generation = 0;
};

// Signs in with the peer's development account, saves the fixed local
// provider in the workspace's registry (so the provider rows find their
// model at a real generation), enrols the device and registers a session.
void sign_in(Program& program, SignedIn& state) {
  const Json login = bridge_request(
      "POST", "/api/auth/login",
      Json{{"email", "operator@example.test"}, {"password", "correct horse battery staple"}});
  ASSERT_EQ(value_of(program.call("desktop_api_request", {{"request", login}}))["status"], 200);
  // The registry as the peer holds it now (its development workspaces
  // start with a hosted provider at generation 1).
  const Json held = value_of(program.call(
      "desktop_api_request",
      {{"request",
        bridge_request("GET", "/api/terminal/tenants/tenant-1/workspaces/workspace-1/providers",
                       std::nullopt)}}));
  const Json current = Json::parse(held["body"].get<std::string>())["generation"];
  const Json update = {{"schema_version", 1},
                       {"previous_generation", current == 0 ? Json(nullptr) : current},
                       {"providers", Json::array({terminal_provider::serialize_profile(
                                         terminal_provider::build_fixed_local_profile())})}};
  const Json saved = value_of(program.call(
      "desktop_api_request",
      {{"request",
        bridge_request("POST", "/api/terminal/tenants/tenant-1/workspaces/workspace-1/providers",
                       update)}}));
  ASSERT_EQ(saved["status"], 200) << saved.dump();
  state.registry_generation =
      Json::parse(saved["body"].get<std::string>())["generation"].get<std::uint64_t>();
  const Json device =
      value_of(program.call("terminal_enroll_device", {{"origin", kOrigin}, {"scope", scope()}}));
  ASSERT_TRUE(device.contains("device_id")) << device.dump();
  state.device_id = device["device_id"];
  const Json session = value_of(
      program.call("terminal_register_session",
                   {{"origin", kOrigin}, {"scope", scope()}, {"deviceId", state.device_id}}));
  ASSERT_TRUE(session.contains("session_id")) << session.dump();
  state.session_id = session["session_id"];
  state.reference = {{"origin", kOrigin},
                     {"scope", scope()},
                     {"device_id", state.device_id},
                     {"session_id", state.session_id}};
}

// The smallest value of one argument that its reader accepts, with what the
// signed-in program holds where the argument names it.
Json well_formed(const lib::ParamInfo& param, const SignedIn& state) {
  const std::string_view key = param.key;
  const std::string_view type = param.type_name;
  if (type == "Scope") return scope();
  if (type == "SessionReference") return state.reference;
  if (type == "sign_in::Action") return Json{{"kind", "status"}};
  if (type == "DesktopApiRequest") return bridge_request("GET", "/api/auth/me");
  if (key == "registryGeneration") return state.registry_generation;
  switch (param.kind) {
    case lib::ParamKind::kText:
    case lib::ParamKind::kOptionalText:
      if (key == "origin") return kOrigin;
      if (key == "deviceId") return state.device_id;
      if (key == "sessionId") return state.session_id;
      if (key == "providerId") return "tessaline-local-ollama";
      if (key == "modelId") return "qwen2.5:14b-instruct";
      if (key == "capability") return "stream";
      if (key == "fileName") return "plan.md";
      return "text";
    case lib::ParamKind::kOptionalBool:
      return true;
    case lib::ParamKind::kBytes:
      return Json::array({1, 2, 3});
    case lib::ParamKind::kRecord:
    case lib::ParamKind::kJsonRecord:
      return test_support::sample_record(type);
    case lib::ParamKind::kUntyped:
      return 1;
    default:
      return Json();
  }
}

// The arguments a command reads (the shell's and managed ones have no key).
std::vector<const lib::ParamInfo*> front_end_params(const lib::CommandEntry& entry) {
  std::vector<const lib::ParamInfo*> out;
  for (const auto& param : entry.params) {
    if (!param.key.empty()) out.push_back(&param);
  }
  return out;
}

Json well_formed_args(const lib::CommandEntry& entry, const SignedIn& state) {
  Json args = Json::object();
  for (const auto* param : front_end_params(entry))
    args[std::string(param->key)] = well_formed(*param, state);
  return args;
}

// A hostile value: JSON (`value`) or raw text written where the value goes.
struct Hostile {
  std::string name;
  std::optional<Json> value;
  std::string raw;
};

std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// The forms every argument is also sent in.
const std::vector<Hostile>& hostile_values() {
  static const std::vector<Hostile> values = {
      {"integer", Json(7), {}},
      {"negative", Json(-1), {}},
      {"fraction", Json(1.5), {}},
      {"boolean", Json(false), {}},
      {"null", Json(nullptr), {}},
      {"string", Json("x"), {}},
      {"empty string", Json(""), {}},
      {"array", Json::array(), {}},
      {"array of strings", Json::array({"a", "b"}), {}},
      {"object", Json::object(), {}},
      {"object with unknown kind", Json{{"kind", "no_such_kind"}}, {}},
      {"unknown kind", Json("no_such_kind"), {}},
      {"1 MiB string", std::nullopt, '"' + std::string(1 << 20, 'a') + '"'},
      {"1 MiB array", std::nullopt, "[" + repeated("255,", 1 << 18) + "0]"},
      {"10,000 levels", std::nullopt, nested(10'000)},
      {"10,000 levels in an object", std::nullopt, R"({"kind":)" + nested(10'000) + "}"},
      {"invalid UTF-8", std::nullopt, "\"a\xff\xfe\""},
      {"overlong UTF-8 slash", std::nullopt, "\"..\xc0\xaf..\xc0\xaf\""},
      {"truncated UTF-8", std::nullopt, "\"\xe2\x82\""},
      {"lone low surrogate", std::nullopt, R"("\udc00")"},
      {"lone high surrogate", std::nullopt, R"("a\ud800")"},
      {"high surrogate and a letter", std::nullopt, R"("\ud800\u0041")"},
      {"escaped NUL", std::nullopt, R"("a\u0000b")"},
      {"2^64", std::nullopt, "18446744073709551616"},
      {"below -2^63", std::nullopt, "-9223372036854775809"},
      {"1e400", std::nullopt, "1e400"},
      {"-1e400", std::nullopt, "-1e400"},
      {"2^53+1 as float", std::nullopt, "9007199254740993.0"},
  };
  return values;
}

const std::vector<std::string>& traversals() {
  static const std::vector<std::string> paths = {"../../../../../../etc/passwd",
                                                 "/etc/passwd",
                                                 "..",
                                                 "a/../../b",
                                                 "..\\..\\windows",
                                                 "~/.ssh/id_rsa",
                                                 "./.",
                                                 "%2e%2e%2fetc%2fpasswd"};
  return paths;
}

// Each string in `value` (members and elements, at any depth) replaced by
// `text` in turn: one value per string.
void each_string_replaced(const Json& value, const std::string& text,
                          const std::function<void(Json)>& use) {
  std::function<void(Json&, Json&)> walk = [&](Json& root, Json& at) {
    if (at.is_string()) {
      const Json kept = at;
      at = text;
      use(root);
      at = kept;
    } else if (at.is_structured()) {
      for (auto& item : at) walk(root, item);
    }
  };
  Json copy = value;
  walk(copy, copy);
}

// Lines that are not a call of a command: the arguments of the wrong type
// or missing, and the runner's own members malformed.
const std::vector<std::string>& hostile_argument_texts() {
  static const std::vector<std::string> texts = {
      "5",
      "[]",
      R"("args")",
      "null",
      "true",
      "{}",
      R"({"unexpected":1})",
      nested(10'000),
      "[" + Json(kRawMark).dump() + "]" /* raw: invalid UTF-8 */};
  return texts;
}

TEST(CommandTableHeadless, EveryRowStaysAnsweredUnderHostileArguments) {
  if (!test_support::inside_keyring_session()) {
    test_support::rerun_inside_keyring_session(
        "CommandTableHeadless.EveryRowStaysAnsweredUnderHostileArguments", kSessionLimit);
    return;
  }
  test_support::ChildProcess peer({test_support::binary_path("tests/peers/hosted_api")});
  ASSERT_TRUE(peer.running());
  ASSERT_TRUE(peer.read_line(std::chrono::seconds(30))) << "the peer did not start";

  Program program;
  ASSERT_TRUE(program.running());
  SignedIn state;
  ASSERT_NO_FATAL_FAILURE(sign_in(program, state));
  const std::uint64_t signed_in_kib = test_support::process_status_kib(program.pid(), "VmRSS");
  ASSERT_GT(signed_in_kib, 0u);

  // The lines that ended the program when a co_await call's arguments built
  // a braced temporary: both rows reach the provider task at the registry's
  // real generation (the local runtime is not running, so they answer its
  // failure).
  const Json provider = {{"origin", kOrigin},
                         {"scope", scope()},
                         {"providerId", "tessaline-local-ollama"},
                         {"modelId", "qwen2.5:14b-instruct"},
                         {"registryGeneration", state.registry_generation}};
  // Past the argument readers: an answer of the task itself, not the
  // refusal of an argument.
  const auto reached_the_task = [](const Json& answer) {
    const Json error = answer.value("error", Json());
    return answer.contains("ok") &&
           !(error.is_string() && error.get<std::string>().starts_with("invalid args"));
  };
  for (const std::string capability : {"stream", "json"}) {
    Json inspect = provider;
    inspect["capability"] = capability;
    const Json inspected = program.call("terminal_provider_inspect", inspect);
    ASSERT_TRUE(reached_the_task(inspected)) << inspected.dump();
    for (const std::string operation : {"import", "remove"}) {
      Json credential = inspect;
      credential["operation"] = operation;
      const Json answered = program.call("terminal_provider_credential", credential);
      ASSERT_TRUE(reached_the_task(answered)) << answered.dump();
    }
  }

  int rows = 0;
  for (const auto& entry : lib::command_table()) {
    ++rows;
    const std::string command(entry.name);
    SCOPED_TRACE(command);
    const Json args = well_formed_args(entry, state);
    ASSERT_TRUE(program.call_text(command, args.dump())) << "the well-formed line";
    for (const auto& text : hostile_argument_texts()) {
      ASSERT_TRUE(program.call_text(command, text, "\"\xff\"")) << text.substr(0, 80);
    }
    for (const auto* param : front_end_params(entry)) {
      const std::string key(param->key);
      SCOPED_TRACE(key);
      Json missing = args;
      missing.erase(key);
      ASSERT_TRUE(program.call_text(command, missing.dump())) << "missing";
      Json extra = args;
      extra["unexpected"] = Json::array({1});
      if (extra[key].is_object()) extra[key]["unexpected"] = 1;
      ASSERT_TRUE(program.call_text(command, extra.dump())) << "extra members";
      for (const auto& hostile : hostile_values()) {
        Json line = args;
        line[key] = hostile.value.value_or(Json(kRawMark));
        ASSERT_TRUE(program.call_text(command, line.dump(), hostile.raw)) << hostile.name;
      }
      for (const auto& path : traversals()) {
        each_string_replaced(args[key], path, [&](Json value) {
          Json line = args;
          line[key] = std::move(value);
          ASSERT_TRUE(program.call_text(command, line.dump())) << path << " in " << key;
        });
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
  EXPECT_EQ(rows, static_cast<int>(lib::command_table().size()));
  const std::uint64_t peak =
      std::max(program.peak_kib(), test_support::process_status_kib(program.pid(), "VmRSS"));
  EXPECT_LT(peak, signed_in_kib + kRssGrowthLimitKib)
      << "signed in: " << signed_in_kib << " KiB, peak: " << peak << " KiB over "
      << program.lines_sent() << " lines";
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace dispatch_headless_test
}  // namespace
}  // namespace tessaline::dispatch_headless_test

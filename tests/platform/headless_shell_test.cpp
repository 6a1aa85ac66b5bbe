#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/base64.h"
#include "platform/shell/headless.h"
#include "platform/shell/line_runner.h"
#include "platform/shell/request_dialogs.h"
#include "tests/support/child_process.h"
#include "tests/support/memory_input.h"
#include "tests/support/process.h"
#include "tests/support/recording_fixture.h"

extern char** environ;

namespace tessaline {
namespace {
namespace headless_shell_test {

// The runner's output lines by their id, a dialog line's as "dropped <id>".
std::map<std::string, Json> lines_by_id(const std::string& output) {
  std::map<std::string, Json> lines;
  std::istringstream out(output);
  for (std::string line; std::getline(out, line);) {
    const Json parsed = Json::parse(line);
    const std::string id = parsed["id"].dump();
    lines[parsed.contains("dialog") ? "dropped " + id : id] = parsed;
  }
  return lines;
}

// This process's environment with HOME at `home`, so that nothing the
// runner starts reads the user's own files.
std::vector<std::string> environment_with_home(const std::filesystem::path& home) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (!std::string_view(*entry).starts_with("HOME=")) environment.emplace_back(*entry);
  environment.push_back("HOME=" + home.string());
  return environment;
}

TEST(HeadlessShell, ScriptedDialogsAnswerInOrderAndAreRecorded) {
  shell::ScriptedDialogs dialogs;
  dialogs.answer_message(true);
  dialogs.answer_location(shell::ChosenLocation{true, "/tmp/a.csv"});
  dialogs.answer_location(std::nullopt);
  shell::MessageDialog confirm;
  confirm.title = "Confirm";
  EXPECT_TRUE(dialogs.message(confirm));
  confirm.title = "Confirm again";
  EXPECT_FALSE(dialogs.message(confirm));  // nothing scripted: dismissed
  EXPECT_EQ(dialogs.save_file({"Save", "main", "a.csv", "Plan export", "csv"})->value,
            "/tmp/a.csv");
  EXPECT_FALSE(dialogs.pick_file({"Open"}).has_value());
  EXPECT_FALSE(dialogs.pick_file({"Open again"}).has_value());
  EXPECT_EQ(dialogs.shown(),
            (std::vector<std::string>{"Confirm", "Confirm again", "Save", "Open", "Open again"}));
}

TEST(HeadlessShell, ResponderAnswersOnce) {
  int answers = 0;
  shell::Responder responder([&](bool, Json) { ++answers; });
  shell::Responder copy = responder;
  responder.resolve(1);
  copy.reject("late");
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(copy.answered());
}

TEST(HeadlessShell, ChannelsCarryMessagesToTheirView) {
  shell::HeadlessBuilder builder;
  auto app = builder.build({});
  ASSERT_TRUE(app);
  auto& headless = static_cast<shell::HeadlessApplication&>(**app);
  std::vector<std::vector<std::uint8_t>> received;
  const std::string reference =
      headless.open_channel([&](std::uint32_t, std::span<const std::uint8_t> message) {
        received.emplace_back(message.begin(), message.end());
      });
  auto channel = headless.handle().channel(reference);
  ASSERT_TRUE(channel);
  const std::uint8_t frame[] = {1, 0, 255};
  ASSERT_TRUE((*channel)->send(frame));
  EXPECT_EQ(received, (std::vector<std::vector<std::uint8_t>>{{1, 0, 255}}));
  EXPECT_FALSE(headless.handle().channel("__CHANNEL__:999"));
  EXPECT_FALSE(headless.handle().channel("other"));
}

// A channel lives while something holds it (a session's attachment): a
// view that names a new channel number each time it attaches, and lets the
// last one go, leaves nothing behind in the runner.
TEST(HeadlessShell, AChannelNoOneHoldsKeepsNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator does not count what is in use";
#else
  test_support::MemoryInput no_lines("");
  std::ostringstream out;
  shell::HeadlessBuilder builder;
  auto app = builder.build({});
  auto& headless = static_cast<shell::HeadlessApplication&>(**app);
  // The runner's sink serves every channel number a view names.
  headless.serve_lines(no_lines.fd(), out);
  const auto reference = [](std::uint32_t id) { return "__CHANNEL__:" + std::to_string(id); };
  auto held = headless.handle().channel(reference(1));
  ASSERT_TRUE(held);
  const std::size_t before = ::mallinfo2().uordblks;
  for (std::uint32_t id = 2; id < 200'002; ++id)
    ASSERT_TRUE(headless.handle().channel(reference(id)));
  const std::size_t after = ::mallinfo2().uordblks;
  // About 150 bytes a number when each was kept: some 30 MB.
  EXPECT_LT(after, before + 1024 * 1024) << before << " bytes in use before, " << after << " after";
  // A channel still held is the one a view gets for its number.
  auto again = headless.handle().channel(reference(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(held->get(), again->get());
#endif
}

TEST(HeadlessShell, UnknownAndPluginCommandsAreNotFound) {
  shell::HeadlessBuilder builder;
  builder.invoke_handler([](const shell::AppHandle&, shell::Invoke& call) {
    call.responder.resolve("taken");
    return true;
  });
  auto app = builder.build({});
  auto& headless = static_cast<shell::HeadlessApplication&>(**app);
  std::vector<Json> answers;
  for (const char* command : {"plugin:dialog|save", "anything"}) {
    headless.invoke(command, {}, "main",
                    shell::Responder([&](bool, Json value) { answers.push_back(value); }));
  }
  headless.request_exit(0);
  EXPECT_EQ(headless.run([](const shell::AppHandle&, shell::RunEvent&) {}), 0);
  EXPECT_EQ(answers, (std::vector<Json>{"Command save not found", "taken"}));
}

// The runner's answer lines to `input`, sorted by their text (answers to
// calls come from the loop, refusals from the reader, in either order),
// from the application `builder` builds over `context`.
std::vector<std::string> serve_sorted(shell::HeadlessBuilder& builder, shell::AppContext context,
                                      const std::string& input) {
  auto app = builder.build(std::move(context));
  auto& headless = static_cast<shell::HeadlessApplication&>(**app);
  test_support::MemoryInput in(input);
  std::ostringstream out;
  headless.serve_lines(in.fd(), out);
  EXPECT_EQ(headless.run([](const shell::AppHandle&, shell::RunEvent&) {}), 0);
  std::vector<std::string> lines;
  std::istringstream written(out.str());
  for (std::string line; std::getline(written, line);) {
    EXPECT_FALSE(Json::parse(line, nullptr, false).is_discarded()) << line;
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The same for a runner of lines up to `max_line` bytes, with `handler`
// taking the calls.
std::vector<std::string> run_lines_with(const std::string& input, std::size_t max_line,
                                        shell::CommandHandler handler) {
  shell::HeadlessOptions options;
  options.max_request_line = max_line;
  shell::HeadlessBuilder builder(options);
  builder.invoke_handler(std::move(handler));
  return serve_sorted(builder, {}, input);
}

// A dialog line answers the dialogs of the request it names, given before
// or after that request's line; an answer its request leaves unused, or
// whose request never comes, is dropped with a line saying so, and never
// reaches another request's dialog, which is cancelled instead.
TEST(HeadlessRunner, DialogLinesAnswerOnlyTheRequestTheyName) {
  const std::string input =
      // Before its request, then after it.
      R"({"id":1,"request":2,"dialog":{"save":"/tmp/two"}})"
      "\n"
      R"({"id":2,"cmd":"save"})"
      "\n"
      R"({"id":3,"cmd":"save"})"
      "\n"
      R"({"id":4,"request":3,"dialog":{"save":"/tmp/three"}})"
      "\n"
      // Request 6 is refused before its dialog: its answers are dropped
      // and request 7, which has none, is cancelled.
      R"({"id":5,"request":6,"dialog":{"save":"/tmp/six"}})"
      "\n"
      R"({"id":6,"cmd":"refuse"})"
      "\n"
      R"({"id":7,"cmd":"save"})"
      "\n"
      R"({"id":8,"request":6,"dialog":{"save":"/tmp/late"}})"
      "\n"
      R"({"id":9,"request":99,"dialog":{"confirm":true}})"
      "\n"
      R"({"id":10,"cmd":"confirm"})"
      "\n"
      R"({"id":11,"request":10,"dialog":{"confirm":true}})"
      "\n"
      R"({"id":12,"dialog":{"save":"/a"}})"
      "\n"
      R"({"id":13,"request":2,"dialog":{"save":7}})"
      "\n"
      R"({"id":14,"request":2,"dialog":{"save":"/a","open":"/b"}})"
      "\n"
      R"({"id":15,"request":null,"dialog":{"open":null}})"
      "\n";
  const auto lines = run_lines_with(
      input, shell::kDefaultMaxRequestLine, [](const shell::AppHandle& app, shell::Invoke& call) {
        if (call.command == "save") {
          const auto chosen = app.dialogs().save_file({"Save", "main", "a", "A", "vwexp"});
          call.responder.resolve(chosen ? Json(chosen->value) : Json("cancelled"));
        } else if (call.command == "confirm") {
          call.responder.resolve(app.dialogs().message(
              {"Confirm", "", shell::MessageDialog::Kind::kInfo, {}, {}, {}}));
        } else {
          call.responder.reject("refused");
        }
        return true;
      });
  auto acknowledged = [](int id) {
    return R"({"id":)" + std::to_string(id) + R"(,"ok":true,"value":null})";
  };
  auto dropped = [](int id, int request, std::string_view reason) {
    return R"({"id":)" + std::to_string(id) + R"(,"dialog":"dropped","request":)" +
           std::to_string(request) + R"(,"reason":")" + std::string(reason) + R"("})";
  };
  std::vector<std::string> expected{
      acknowledged(1),
      R"({"id":2,"ok":true,"value":"/tmp/two"})",
      R"({"id":3,"ok":true,"value":"/tmp/three"})",
      acknowledged(4),
      acknowledged(5),
      dropped(5, 6, shell::kAnswerUnused),
      R"({"id":6,"ok":false,"error":"refused"})",
      R"({"id":7,"ok":true,"value":"cancelled"})",
      acknowledged(8),
      dropped(8, 6, shell::kAnswerUnused),
      acknowledged(9),
      dropped(9, 99, shell::kAnswerWithoutRequest),
      R"({"id":10,"ok":true,"value":true})",
      acknowledged(11),
      R"({"id":12,"ok":false,"error":"invalid dialog line: it names no request"})",
      R"({"id":13,"ok":false,"error":"invalid dialog line"})",
      R"({"id":14,"ok":false,"error":"invalid dialog line"})",
      R"({"id":15,"ok":false,"error":"invalid dialog line: it names no request"})",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

// A dialog whose answer has not come yet waits only while the runner has
// input it has not read: once the runner waits for more, it is cancelled,
// and the answer that comes later is dropped once its request has ended.
TEST(HeadlessRunner, ADialogIsCancelledOnceTheRunnerWaitsForInput) {
  shell::HeadlessBuilder builder;
  builder.invoke_handler([](const shell::AppHandle& app, shell::Invoke& call) {
    const auto chosen = app.dialogs().save_file({"Save", "main", "a", "A", "vwexp"});
    call.responder.resolve(chosen ? Json(chosen->value) : Json("cancelled"));
    return true;
  });
  auto app = builder.build({});
  auto& headless = static_cast<shell::HeadlessApplication&>(**app);
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  std::ostringstream out;
  headless.serve_lines(in[0], out);
  std::thread feeder([writer = in[1]] {
    const std::string request = R"({"id":1,"cmd":"save"})"
                                "\n";
    (void)!::write(writer, request.data(), request.size());
    // Long after the dialog was cancelled for want of an answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string answer = R"({"id":2,"request":1,"dialog":{"save":"/tmp/late"}})"
                               "\n";
    (void)!::write(writer, answer.data(), answer.size());
    ::close(writer);
  });
  EXPECT_EQ(headless.run([](const shell::AppHandle&, shell::RunEvent&) {}), 0);
  feeder.join();
  ::close(in[0]);
  EXPECT_EQ(out.str(), R"({"id":1,"ok":true,"value":"cancelled"})"
                       "\n"
                       R"({"id":2,"ok":true,"value":null})"
                       "\n"
                       R"({"id":2,"dialog":"dropped","request":1,"reason":")" +
                           std::string(shell::kAnswerUnused) + "\"}\n");
}

std::vector<std::string> run_lines(const std::string& input, std::size_t max_line) {
  return run_lines_with(input, max_line, [](const shell::AppHandle&, shell::Invoke& call) {
    call.responder.resolve(Json(call.command));
    return true;
  });
}

// Every line is answered with one JSON line; one that cannot be read, or
// whose id cannot be echoed, says why under a null id and is not run. A line
// over the limit is read no further than the limit and skipped to its end.
TEST(HeadlessRunner, HostileLinesAnswerJsonWithTheirReason) {
  const std::size_t limit = 4096;
  struct Case {
    std::string line;
    std::string answer;
  };
  const std::string refused = R"({"id":null,"ok":false,"error":")";
  const std::vector<Case> cases{
      {R"({"id":1e400,"cmd":"run"})", refused + R"(invalid request id: number out of range"})"},
      {R"({"id":"\ud800","cmd":"run"})", refused + R"(invalid request id: lone surrogate"})"},
      {R"({"id":["\udc00x"],"cmd":"run"})", refused + R"(invalid request id: lone surrogate"})"},
      {"{\"id\":\"\xFF\xFE\",\"cmd\":\"run\"}", refused + R"(invalid request id: invalid UTF-8"})"},
      {R"({"id":2,"cmd":"run")", refused + R"(invalid request line: truncated"})"},
      {R"({"id":3,"cmd":"run","args":{"a":[1,)", refused + R"(invalid request line: truncated"})"},
      {R"({"id":)" + std::string(600, '[') + std::string(600, ']') + "}",
       refused + R"(invalid request line: nesting too deep"})"},
      {R"({"id":4,"cmd":"run"} x)",
       refused + R"(invalid request line: trailing characters at byte 21"})"},
      {R"({"id":5,"cmd":"run","args":{"text":")" + std::string(3 * limit, 'a') + R"("}})",
       refused + R"(invalid request line: longer than 4096 bytes"})"},
      {"{\"id\":6,\"cmd\":\"r\xFF\"}",
       R"({"id":6,"ok":false,"error":"invalid request line: cmd: invalid UTF-8"})"},
      {R"({"id":7,"cmd":7})",
       R"({"id":7,"ok":false,"error":"invalid request line: cmd is not a string"})"},
      {R"({"id":8,"cmd":"run","window":"\ud800"})",
       R"({"id":8,"ok":false,"error":"invalid request line: window: lone surrogate"})"},
      {R"([9])", refused + R"(invalid request line"})"},
      {R"({"id":10})", R"({"id":10,"ok":false,"error":"invalid request line"})"},
      // Readable lines run: an id of any JSON value is echoed as it was read.
      {R"({"id":{"n":11.5},"cmd":"run","args":{}})",
       R"({"id":{"n":11.5},"ok":true,"value":"run"})"},
      {R"({"id":"\u00e9","cmd":"go"})", R"({"id":"é","ok":true,"value":"go"})"},
      {R"({"id":13,"cmd":"go","window":null})", R"({"id":13,"ok":true,"value":"go"})"},
  };
  std::string input;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    input += c.line + "\n";
    expected.push_back(c.answer);
  }
  // The last line may lack its newline.
  input += R"({"id":12,"cmd":"last"})";
  expected.push_back(R"({"id":12,"ok":true,"value":"last"})");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(run_lines(input, limit), expected);
}

// A channel's messages reach standard output as {"channel":N,"base64":...}
// lines exactly as a JSON writer gives them, whatever their bytes: control
// characters, bytes that are not UTF-8, every padding length, a large chunk;
// and so do the answers, whatever their ids and values hold.
TEST(HeadlessRunner, ChannelAndAnswerLinesAreTheJsonWritersText) {
  std::vector<std::vector<std::uint8_t>> messages{{}, {1}, {1, 0}, {0, 1, 2}};
  std::vector<std::uint8_t> controls;
  for (int c = 0; c < 32; ++c) controls.push_back(static_cast<std::uint8_t>(c));
  controls.push_back(0x7f);
  messages.push_back(controls);
  messages.push_back({0x01, 0xff, 0xfe, 0xc3, 0x28, 0xed, 0xa0, 0x80, 0xf4, 0x90, 0x80, 0x80});
  messages.push_back({0x00, '"', '\\', '/', '\n', 0xe2, 0x80, 0xa8});
  std::vector<std::uint8_t> large(1 << 20);
  std::uint32_t state = 2463534242u;
  for (std::uint8_t& byte : large) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<std::uint8_t>(state);
  }
  messages.push_back(large);
  // The answers too, whatever their values hold.
  const Json odd_text = std::string("\x01\x1f\"\\ \xff\xc3 \xe2\x80\xa8 caf\xc3\xa9");
  const Json odd_value{{"b", {1, 2.5, nullptr, odd_text}}, {"a", true}};
  const auto lines = run_lines_with(R"({"id":1,"cmd":"send"})"
                                    "\n"
                                    R"({"id":"two","cmd":"refuse"})"
                                    "\n"
                                    R"({"id":[3,{"n":-4.25}],"cmd":"odd"})"
                                    "\n",
                                    4096, [&](const shell::AppHandle& app, shell::Invoke& call) {
                                      if (call.command == "refuse") {
                                        call.responder.reject(odd_text);
                                        return true;
                                      }
                                      if (call.command == "odd") {
                                        call.responder.resolve(odd_value);
                                        return true;
                                      }
                                      auto channel = app.channel("__CHANNEL__:77");
                                      if (!channel) return false;
                                      for (const auto& message : messages)
                                        (void)(*channel)->send(message);
                                      call.responder.resolve(nullptr);
                                      return true;
                                    });
  const auto text = [](const Json& line) {
    return line.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  std::vector<std::string> expected{
      text(Json{{"id", 1}, {"ok", true}, {"value", nullptr}}),
      text(Json{{"id", "two"}, {"ok", false}, {"error", odd_text}}),
      text(Json{{"id", Json::parse(R"([3,{"n":-4.25}])")}, {"ok", true}, {"value", odd_value}}),
  };
  for (const auto& message : messages)
    expected.push_back(text(Json{{"channel", 77}, {"base64", base64_encode(message)}}));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

// Refuses the command "refused", whichever way it comes.
class RefuseOne final : public shell::AccessCheck {
 public:
  std::optional<std::string> refuse(const shell::Invoke& call) const override {
    if (call.command == "refused") return "Command refused not allowed by ACL";
    return std::nullopt;
  }
  bool admits(const shell::DirectCall& call) const override { return call.command != "refused"; }
};

// A line in the plain form goes to the direct handler, which answers it in
// place; every other line, and every call the access check refuses or the
// direct handler leaves, is answered the general way: the answer lines are
// the same text either way.
TEST(HeadlessRunner, PlainLinesAreAnsweredInPlaceWithTheGeneralWaysText) {
  // Both ways answer "echo" with the calling view and "fail" with "no";
  // only the general way answers "pass".
  const auto view_of = [](std::optional<std::string_view> window, std::string_view webview) {
    return Json{{"window", window ? Json(std::string(*window)) : Json()},
                {"webview", std::string(webview)}};
  };
  std::vector<std::string> taken;  // the direct handler's calls, on the runner's direct lane
  shell::HeadlessBuilder builder;
  builder.invoke_handler([&](const shell::AppHandle&, shell::Invoke& call) {
    if (call.command == "fail") {
      call.responder.reject("no");
    } else {
      const auto window =
          call.window ? std::optional<std::string_view>(call.window->label) : std::nullopt;
      call.responder.resolve(view_of(window, call.webview_label));
    }
    return true;
  });
  builder.direct_handler(
      [&](const shell::AppHandle&, const shell::DirectCall& call, std::string& value) {
        taken.push_back(std::string(call.command) + " " + std::string(call.args));
        if (call.command == "pass") return shell::DirectAnswer::kNotTaken;
        if (call.command == "fail") {
          value = R"("no")";
          return shell::DirectAnswer::kRejected;
        }
        value = view_of(call.window, call.webview_label).dump();
        return shell::DirectAnswer::kResolved;
      });
  shell::AppContext context;
  context.access = std::make_shared<RefuseOne>();
  const std::string input = R"({"id":1,"cmd":"echo","window":"main","args":{"a":[1]}})"
                            "\n"
                            R"({"args":{"b":2},"window":"side","cmd":"echo","id":"two"})"
                            "\n"
                            R"({"id":3,"cmd":"echo"})"
                            "\n"
                            R"({"id":4,"cmd":"echo","window":null})"
                            "\n"
                            R"({"id":5,"cmd":"fail","window":"main"})"
                            "\n"
                            R"({"id":6,"cmd":"pass","window":"main"})"
                            "\n"
                            // Forms the general way takes: an id the writer writes otherwise or
                            // with an escape, a command or label with an escape, a refused call,
                            // a plug-in key.
                            R"({"id":7.0,"cmd":"echo","window":"main"})"
                            "\n"
                            R"({"id":"\u0038","cmd":"echo","window":"main"})"
                            "\n"
                            R"({"id":-9,"cmd":"echo","window":"main"})"
                            "\n"
                            R"({"id":10,"cmd":"\u0065cho","window":"main"})"
                            "\n"
                            R"({"id":11,"cmd":"echo","window":"m\u0061in"})"
                            "\n"
                            R"({"id":12,"cmd":"refused","window":"main"})"
                            "\n"
                            R"({"id":13,"cmd":"plugin:x|echo","window":"main"})"
                            "\n";
  const std::vector<std::string> lines = serve_sorted(builder, std::move(context), input);
  const std::string main_view = R"({"window":"main","webview":"main"})";
  std::vector<std::string> expected{
      R"({"id":1,"ok":true,"value":)" + main_view + "}",
      R"({"id":"two","ok":true,"value":{"window":"side","webview":"side"}})",
      R"({"id":3,"ok":true,"value":{"window":null,"webview":"detached"}})",
      R"({"id":4,"ok":true,"value":{"window":null,"webview":"detached"}})",
      R"({"id":5,"ok":false,"error":"no"})",
      R"({"id":6,"ok":true,"value":{"window":"main","webview":"main"}})",
      R"({"id":7.0,"ok":true,"value":)" + main_view + "}",
      R"({"id":"8","ok":true,"value":)" + main_view + "}",
      R"({"id":-9,"ok":true,"value":)" + main_view + "}",
      R"({"id":10,"ok":true,"value":)" + main_view + "}",
      R"({"id":11,"ok":true,"value":)" + main_view + "}",
      R"({"id":12,"ok":false,"error":"Command refused not allowed by ACL"})",
      R"({"id":13,"ok":false,"error":"Command echo not found"})",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(taken, (std::vector<std::string>{R"(echo {"a":[1]})", R"(echo {"b":2})", "echo ",
                                             "echo ", "fail ", "pass "}));
}

TEST(HeadlessRunner, TheDefaultLimitAdmitsTheLongestValidRequest) {
  EXPECT_EQ(shell::kDefaultMaxRequestLine, 80u * 1024 * 1024);
  // A line of exactly the limit is read; one byte more is not.
  const std::string head = R"({"id":1,"cmd":"run","args":{"t":")";
  const std::string tail = R"("}})";
  const std::size_t limit = 1000;
  const std::string fits = head + std::string(limit - head.size() - tail.size(), 'a') + tail;
  EXPECT_EQ(run_lines(fits + "\n", limit),
            (std::vector<std::string>{R"({"id":1,"ok":true,"value":"run"})"}));
  const std::string over = head + std::string(limit + 1 - head.size() - tail.size(), 'a') + tail;
  EXPECT_EQ(
      run_lines(over + "\n", limit),
      (std::vector<std::string>{
          R"({"id":null,"ok":false,"error":"invalid request line: longer than 1000 bytes"})"}));
}

// With its standard output closed the runner says so on standard error and
// ends with status 1, rather than dying of SIGPIPE without a word.
TEST(HeadlessRunner, AClosedOutputEndsTheRunnerWithAMessage) {
  char dir_pattern[] = "/tmp/tessaline-runner-XXXXXX";
  ASSERT_NE(mkdtemp(dir_pattern), nullptr);
  const std::string dir = dir_pattern;
  const std::string input = dir + "/in";
  const std::string errors = dir + "/err";
  std::ofstream(input) << R"({"id":1,"window":"main","cmd":"no_such_command","args":{}})"
                       << "\n";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  ::close(out[0]);  // nobody reads the answers
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string program = test_support::binary_path("tessaline");
  const std::string home = "HOME=" + dir;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("HOME=")) env.push_back(*e);
  }
  env.push_back(const_cast<char*>(home.c_str()));
  env.push_back(nullptr);
  char headless[] = "--headless";
  char* argv[] = {const_cast<char*>(program.c_str()), headless, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::stringstream written;
  written << std::ifstream(errors).rdbuf();
  EXPECT_NE(written.str().find(
                "tessaline: the answers cannot be written to standard output; stopping.\n"),
            std::string::npos)
      << written.str();
  std::filesystem::remove_all(dir);
}

// Through the program: the answer given for an export refused before its
// dialog opened is dropped with a line, and the next export, which has no
// answer of its own, is cancelled instead of saving to that path; answers
// given before and right after their request's line save where they say.
TEST(HeadlessRunner, ARefusedExportsAnswerNeverReachesTheNextExport) {
  char dir_pattern[] = "/tmp/tessaline-dialogs-XXXXXX";
  ASSERT_NE(mkdtemp(dir_pattern), nullptr);
  const std::filesystem::path dir = dir_pattern;
  auto path_of = [&](const char* name) { return (dir / name).string(); };
  auto answer = [](int id, int request, const std::string& path) {
    return Json{{"id", id}, {"request", request}, {"dialog", {{"save", path}}}}.dump() + "\n";
  };
  auto export_line = [](int id, const std::string& file_name) {
    return Json{{"id", id},
                {"window", "main"},
                {"cmd", "save_plan_export"},
                {"args", {{"fileName", file_name}, {"bytes", {91, 49, 93}}}}}
               .dump() +
           "\n";
  };
  const std::string input =
      answer(1, 2, path_of("refused.json")) + export_line(2, "plan.unknown-kind") +
      export_line(3, "varex-works-plan.json") + answer(4, 5, path_of("before.json")) +
      export_line(5, "varex-works-plan.json") + export_line(6, "varex-works-plan.json") +
      answer(7, 6, path_of("after.json"));
  const auto run = test_support::run_program(
      {"env", "HOME=" + dir.string(), test_support::binary_path("tessaline"), "--headless"}, input);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::map<std::string, Json> lines = lines_by_id(run.out);
  EXPECT_FALSE(lines["2"]["ok"].get<bool>()) << run.out;
  EXPECT_EQ(lines["dropped 1"], (Json{{"id", 1},
                                      {"dialog", "dropped"},
                                      {"request", 2},
                                      {"reason", std::string(shell::kAnswerUnused)}}))
      << run.out;
  EXPECT_EQ(lines["3"], (Json{{"id", 3}, {"ok", true}, {"value", {{"status", "cancelled"}}}}))
      << run.out;
  for (const char* id : {"5", "6"}) {
    EXPECT_EQ(lines[id]["value"], (Json{{"status", "saved"}, {"file_bytes", 3}})) << run.out;
  }
  EXPECT_FALSE(std::filesystem::exists(path_of("refused.json")));
  for (const char* name : {"before.json", "after.json"}) {
    std::stringstream saved;
    saved << std::ifstream(path_of(name)).rdbuf();
    EXPECT_EQ(saved.str(), "[1]") << name;
  }
  std::filesystem::remove_all(dir);
}

// Through the program: a dialog answer must fit the dialog that takes it
// and name a file as a desktop dialog does. An "open" answer taken by an
// export's save dialog is refused and the export cancelled; a relative path
// is refused before any dialog (so nothing lands in the runner's working
// directory); an answer line whose id is its own request's, or that of a
// request still running, is refused, and the request it meant saves only
// through an answer of its own.
TEST(HeadlessRunner, DialogAnswersMustFitTheirDialog) {
  char dir_pattern[] = "/tmp/tessaline-dialog-kinds-XXXXXX";
  ASSERT_NE(mkdtemp(dir_pattern), nullptr);
  const std::filesystem::path dir = dir_pattern;
  const std::filesystem::path work = dir / "work";
  std::filesystem::create_directory(work);
  auto path_of = [&](const char* name) { return (dir / name).string(); };
  auto answer = [](int id, int request, const Json& dialog) {
    return Json{{"id", id}, {"request", request}, {"dialog", dialog}}.dump() + "\n";
  };
  auto export_line = [](int id) {
    return Json{{"id", id},
                {"window", "main"},
                {"cmd", "save_plan_export"},
                {"args", {{"fileName", "varex-works-plan.json"}, {"bytes", {91, 49, 93}}}}}
               .dump() +
           "\n";
  };
  const std::string input =
      // An open answer for a save dialog.
      answer(1, 2, {{"open", path_of("opened.json")}}) + export_line(2) +
      // A bare file name.
      answer(3, 4, {{"save", "relative.json"}}) + export_line(4) +
      // The answer line takes its request's own id.
      answer(5, 5, {{"save", path_of("own-id.json")}}) +
      // Request 6 waits for its dialog's answer while the runner reads on:
      // an answer line with its id is refused, its own answer saves.
      export_line(6) + answer(6, 7, {{"save", path_of("in-flight.json")}}) +
      answer(8, 6, {{"save", path_of("six.json")}});
  const auto run = test_support::run_program(
      {"sh", "-c", "cd \"$1\" && exec env HOME=\"$2\" \"$3\" --headless", "sh", work.string(),
       dir.string(), test_support::binary_path("tessaline")},
      input);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::multimap<std::string, Json> lines;  // by id, and "<outcome> <id>" for reports
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) {
    const Json parsed = Json::parse(line);
    const std::string id = parsed["id"].dump();
    lines.emplace(parsed.contains("dialog") ? parsed["dialog"].get<std::string>() + " " + id : id,
                  parsed);
  }
  auto only = [&](const std::string& key) {
    EXPECT_EQ(lines.count(key), 1u) << key << "\n" << run.out;
    const auto found = lines.find(key);
    return found == lines.end() ? Json() : found->second;
  };
  EXPECT_EQ(only("refused 1"), (Json{{"id", 1},
                                     {"dialog", "refused"},
                                     {"request", 2},
                                     {"reason", std::string(shell::kAnswerForOpenDialog)}}));
  const Json cancelled{{"status", "cancelled"}};
  EXPECT_EQ(only("2")["value"], cancelled);
  EXPECT_EQ(
      only("3"),
      (Json{{"id", 3}, {"ok", false}, {"error", "invalid dialog line: the path is not absolute"}}));
  EXPECT_EQ(only("4")["value"], cancelled);
  EXPECT_EQ(
      only("5"),
      (Json{{"id", 5}, {"ok", false}, {"error", "invalid dialog line: its id is a request's id"}}));
  EXPECT_EQ(lines.count("6"), 2u) << run.out;  // the refused answer line, then the export
  const auto [first, last] = lines.equal_range("6");
  std::vector<Json> sixes;
  for (auto it = first; it != last; ++it) sixes.push_back(it->second);
  EXPECT_EQ(
      sixes.front(),
      (Json{{"id", 6}, {"ok", false}, {"error", "invalid dialog line: its id is a request's id"}}))
      << run.out;
  EXPECT_EQ(sixes.back()["value"], (Json{{"status", "saved"}, {"file_bytes", 3}})) << run.out;
  EXPECT_TRUE(std::filesystem::exists(path_of("six.json")));
  for (const char* name : {"opened.json", "own-id.json", "in-flight.json"})
    EXPECT_FALSE(std::filesystem::exists(path_of(name))) << name;
  EXPECT_TRUE(std::filesystem::is_empty(work));
  std::filesystem::remove_all(dir);
}

TEST(HeadlessRunner, HelpPrintsTheUsage) {
  const auto run = test_support::run_program({test_support::binary_path("tessaline"), "--help"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.out.starts_with("usage:\n")) << run.out;
  EXPECT_NE(run.out.find("tessaline --headless"), std::string::npos);
}

// A browser that follows a sign-in callback link starts the program with
// the address; this platform's build takes no callbacks, so it says so in
// one line (without echoing the address, which carries the code) and ends,
// before any window is opened. Other bare arguments are refused with the
// usage.
TEST(HeadlessRunner, ABareUrlArgumentIsRefusedInOneLine) {
  const std::string program = test_support::binary_path("tessaline");
  for (const std::vector<std::string>& argv : {
           std::vector<std::string>{program, "varexworks://auth/callback?code=c0de&state=s"},
           // The value of an option is no bare argument; the address after it is.
           std::vector<std::string>{program, "--screenshot", "/tmp/x.png", "varexworks:x"},
       }) {
    const auto run = test_support::run_program(argv);
    EXPECT_EQ(run.exit_code, 2) << argv.back();
    EXPECT_EQ(run.err, "tessaline: this build does not take sign-in callbacks.\n") << argv.back();
    EXPECT_EQ(run.out, "");
  }
  const auto stray = test_support::run_program({program, "stray"});
  EXPECT_EQ(stray.exit_code, 2);
  EXPECT_TRUE(stray.err.starts_with("tessaline: unexpected argument stray\nusage:\n")) << stray.err;
}

// The window's libraries, which a start without a window must not load.
bool names_a_window_library(const std::string& text) {
  for (const char* library : {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libgst"})
    if (text.find(library) != std::string::npos) return true;
  return false;
}

TEST(HeadlessRunner, VersionLoadsNoneOfTheWindowsLibraries) {
  const auto run = test_support::run_program(
      {"env", "LD_DEBUG=files", test_support::binary_path("tessaline"), "--version"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "tessaline 1.21.4\n");
  // The dynamic linker's own account of every object it loaded.
  ASSERT_NE(run.err.find("calling init"), std::string::npos) << run.err;
  EXPECT_FALSE(names_a_window_library(run.err)) << run.err;
}

TEST(HeadlessRunner, TheRunnerLoadsNoneOfTheWindowsLibraries) {
  test_support::TempDir home;
  test_support::ChildProcess runner({test_support::binary_path("tessaline"), "--headless"},
                                    environment_with_home(home.path()));
  ASSERT_TRUE(runner.running());
  // Answered from the request alone, without the network or stored state.
  runner.write_line(
      R"({"id":1,"window":"main","cmd":"terminal_recordings","args":{"reference":{}}})");
  const auto answer = runner.read_line(std::chrono::seconds(30));
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->starts_with(R"({"id":1,)")) << *answer;
  std::ifstream maps("/proc/" + std::to_string(runner.pid()) + "/maps");
  std::stringstream mapped;
  mapped << maps.rdbuf();
  ASSERT_NE(mapped.str().find("libc.so"), std::string::npos) << mapped.str();
  EXPECT_FALSE(names_a_window_library(mapped.str())) << mapped.str();
  runner.close_input();
  EXPECT_EQ(runner.wait_exit(), 0);
}

bool pipe_full(pid_t pid, int fd, std::size_t room);

// Reads the pipe's read end to its end (every writer closed), a little at
// a time, into `into`, telling `each_line` of each whole line as it comes;
// then closes it. Read to the end rather than to a count of lines, so that
// a runner writing more lines than expected fails the test's checks
// instead of ending it on SIGPIPE.
void read_to_end(int read_end, std::string& into,
                 const std::function<void(std::string_view)>& each_line = {}) {
  std::size_t line_start = 0;
  char chunk[512];
  for (;;) {
    const ssize_t got = ::read(read_end, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    into.append(chunk, static_cast<std::size_t>(got));
    for (std::size_t end; (end = into.find('\n', line_start)) != std::string::npos;
         line_start = end + 1)
      if (each_line) each_line(std::string_view(into).substr(line_start, end - line_start));
  }
  ::close(read_end);
}

// How many of the pairs, acknowledgement {"id":2k+1,...} and answer
// {"id":2k+2,"ok":true,"value":true}, are missing, and how many are written
// in the wrong order, in `written`.
std::pair<int, int> missing_and_out_of_order(const std::string& written, int pairs) {
  std::map<std::string, std::size_t> line_at;
  std::istringstream lines(written);
  std::size_t at = 0;
  for (std::string line; std::getline(lines, line); ++at) line_at.emplace(line, at);
  int out_of_order = 0;
  int missing = 0;
  for (int pair = 0; pair < pairs; ++pair) {
    const auto ack =
        line_at.find(R"({"id":)" + std::to_string(2 * pair + 1) + R"(,"ok":true,"value":null})");
    const auto answer =
        line_at.find(R"({"id":)" + std::to_string(2 * pair + 2) + R"(,"ok":true,"value":true})");
    if (ack == line_at.end() || answer == line_at.end()) {
      ++missing;
    } else if (ack->second > answer->second) {
      ++out_of_order;
    }
  }
  return {missing, out_of_order};
}

// Serves the lines of `input_fd` with an application `builder` builds,
// writing to the pipe's write end, which is closed once the runner has
// ended; the run's status.
int serve_to_pipe(shell::HeadlessBuilder& builder, int input_fd, int write_end) {
  __gnu_cxx::stdio_filebuf<char> to_pipe(write_end, std::ios::out);
  std::ostream output(&to_pipe);
  auto app = builder.build({});
  auto& runner = static_cast<shell::HeadlessApplication&>(**app);
  runner.serve_lines(input_fd, output);
  return runner.run([](const shell::AppHandle&, shell::RunEvent&) {});
}

// `pairs` dialog lines, each {"confirm":true} for the request right after it.
std::string dialog_pairs(int pairs) {
  std::string text;
  for (int pair = 0; pair < pairs; ++pair) {
    const std::string answer_id = std::to_string(2 * pair + 1);
    const std::string request_id = std::to_string(2 * pair + 2);
    text += R"({"id":)" + answer_id + R"(,"request":)" + request_id +
            R"(,"dialog":{"confirm":true}})"
            "\n"
            R"({"id":)" +
            request_id +
            R"(,"cmd":"confirm"})"
            "\n";
  }
  return text;
}

// A dialog line is acknowledged before the answer of the request it names,
// however long the direct lane, which writes what the reader answers at
// once, is held by a line read before it.
TEST(HeadlessRunner, ADialogLineIsAcknowledgedBeforeItsRequestsAnswer) {
  shell::HeadlessBuilder builder;
  builder.invoke_handler([](const shell::AppHandle& app, shell::Invoke& call) {
    call.responder.resolve(
        app.dialogs().message({"Confirm", "", shell::MessageDialog::Kind::kInfo, {}, {}, {}}));
    return true;
  });
  builder.direct_handler(
      [](const shell::AppHandle&, const shell::DirectCall&, std::string& value) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        value = "null";
        return shell::DirectAnswer::kResolved;
      },
      [](const shell::DirectCall& call) -> std::optional<std::string_view> {
        if (call.command != "slow") return std::nullopt;
        return std::string_view();
      });
  auto app = builder.build({});
  auto& headless = static_cast<shell::HeadlessApplication&>(**app);
  test_support::MemoryInput in(R"({"id":1,"cmd":"slow"})"
                               "\n"
                               R"({"id":2,"request":3,"dialog":{"confirm":true}})"
                               "\n"
                               R"({"id":3,"cmd":"confirm"})"
                               "\n");
  std::ostringstream out;
  headless.serve_lines(in.fd(), out);
  EXPECT_EQ(headless.run([](const shell::AppHandle&, shell::RunEvent&) {}), 0);
  const std::string written = out.str();
  const auto acknowledged = written.find(R"({"id":2,"ok":true,"value":null})");
  const auto answered = written.find(R"({"id":3,"ok":true,"value":true})");
  ASSERT_NE(acknowledged, std::string::npos) << written;
  ASSERT_NE(answered, std::string::npos) << written;
  EXPECT_LT(acknowledged, answered) << written;

  // The same for a client whose output is blocked and then read a little
  // at a time, so that every writer waits for the output in turn: each of
  // many dialog lines, sent before its request, is acknowledged before the
  // request's answer, whichever writer gets the output first.
  shell::HeadlessBuilder confirming;
  confirming.invoke_handler([](const shell::AppHandle& handle, shell::Invoke& call) {
    call.responder.resolve(
        handle.dialogs().message({"Confirm", "", shell::MessageDialog::Kind::kInfo, {}, {}, {}}));
    return true;
  });
  constexpr int kPairs = 100'000;
  test_support::MemoryInput pair_input(dialog_pairs(kPairs));
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  std::string read_back;
  std::thread client([&, read_end = pipe_ends[0]] {
    // Blocked until the runner's writers wait for the output, then read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pipe_full(::getpid(), pipe_ends[1], 4096) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    read_to_end(read_end, read_back);
  });
  EXPECT_EQ(serve_to_pipe(confirming, pair_input.fd(), pipe_ends[1]), 0);
  client.join();
  const auto [missing, out_of_order] = missing_and_out_of_order(read_back, kPairs);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(out_of_order, 0) << "of " << kPairs;
  EXPECT_EQ(std::count(read_back.begin(), read_back.end(), '\n'), 2 * kPairs);
}

// As many requests as the runner lets wait for their answers, each holding
// its dialog's answer untaken (the first holds the event loop), leave the
// answer of the request after them its room: that dialog line is
// acknowledged, not refused, and every request takes its own answer.
TEST(HeadlessRunner, RequestsHoldingTheirAnswersLeaveTheNextAnswerItsRoom) {
  constexpr int kWaiting = static_cast<int>(shell::LineRunner::kMaxWaitingLines);
  constexpr int kPairs = kWaiting + 100;
  // The line that answers the dialog line of the first pair past the bound.
  const std::string past_bound_line = R"({"id":)" + std::to_string(2 * kWaiting + 1) + ",";
  std::mutex mutex;
  std::condition_variable seen_changed;
  bool seen = false;
  shell::HeadlessBuilder builder;
  builder.invoke_handler([&](const shell::AppHandle& handle, shell::Invoke& call) {
    {
      std::unique_lock lock(mutex);
      seen_changed.wait_for(lock, std::chrono::seconds(60), [&] { return seen; });
    }
    call.responder.resolve(
        handle.dialogs().message({"Confirm", "", shell::MessageDialog::Kind::kInfo, {}, {}, {}}));
    return true;
  });
  test_support::MemoryInput input(dialog_pairs(kPairs));
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  std::string read_back;
  std::string past_bound_answer;
  std::thread client([&, read_end = pipe_ends[0]] {
    read_to_end(read_end, read_back, [&](std::string_view line) {
      if (!line.starts_with(past_bound_line)) return;
      std::lock_guard lock(mutex);
      past_bound_answer = line;
      seen = true;
      seen_changed.notify_all();
    });
  });
  EXPECT_EQ(serve_to_pipe(builder, input.fd(), pipe_ends[1]), 0);
  client.join();
  EXPECT_EQ(past_bound_answer, past_bound_line + R"("ok":true,"value":null})");
  const auto [missing, out_of_order] = missing_and_out_of_order(read_back, kPairs);
  EXPECT_EQ(missing, 0) << read_back.substr(0, 4096);
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(read_back.find("\"dialog\""), std::string::npos) << read_back.substr(0, 4096);
}

// Through the program: answers for requests that never come are let go,
// oldest first, once too many wait, so that a real export's own answer,
// given after them, still saves where it says.
TEST(HeadlessRunner, AnswersForRequestsThatNeverComeDoNotDisableLaterDialogs) {
  test_support::TempDir dir;
  const auto path_of = [&](const std::string& name) { return (dir.path() / name).string(); };
  std::string input;
  constexpr int kWaiting = 1'100;
  for (int id = 1; id <= kWaiting; ++id)
    input +=
        Json{{"id", id}, {"request", 100'000 + id}, {"dialog", {{"save", path_of("x")}}}}.dump() +
        "\n";
  input += Json{{"id", kWaiting + 1},
                {"request", kWaiting + 2},
                {"dialog", {{"save", path_of("kept.json")}}}}
               .dump() +
           "\n";
  input += Json{{"id", kWaiting + 2},
                {"window", "main"},
                {"cmd", "save_plan_export"},
                {"args", {{"fileName", "varex-works-plan.json"}, {"bytes", {91, 49, 93}}}}}
               .dump() +
           "\n";
  const auto run = test_support::run_program(
      {"env", "HOME=" + dir.path().string(), test_support::binary_path("tessaline"), "--headless"},
      input);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::map<std::string, Json> lines = lines_by_id(run.out);
  EXPECT_EQ(lines[std::to_string(kWaiting + 1)],
            (Json{{"id", kWaiting + 1}, {"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(lines[std::to_string(kWaiting + 2)]["value"],
            (Json{{"status", "saved"}, {"file_bytes", 3}}))
      << lines[std::to_string(kWaiting + 2)].dump();
  // The first ones waited longest and were let go to make room.
  EXPECT_EQ(lines["dropped 1"]["reason"], std::string(shell::kAnswerLetGo));
  EXPECT_EQ(lines["dropped " + std::to_string(kWaiting)]["reason"],
            std::string(shell::kAnswerWithoutRequest));
  std::stringstream saved;
  saved << std::ifstream(path_of("kept.json")).rdbuf();
  EXPECT_EQ(saved.str(), "[1]");
}

// Whether the pipe on descriptor `fd` of process `pid` holds its capacity,
// less `room` bytes, unread: a writer of whole lines then waits (a pipe
// takes a write by the page).
bool pipe_full(pid_t pid, int fd, std::size_t room) {
  const int pipe = ::open(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(),
                          O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (pipe < 0) return false;
  int unread = 0;
  const int capacity = ::fcntl(pipe, F_GETPIPE_SZ);
  const bool known = ::ioctl(pipe, FIONREAD, &unread) == 0 && capacity > 0;
  ::close(pipe);
  return known && static_cast<std::size_t>(unread) + room >= static_cast<std::size_t>(capacity);
}

// Through the program: a client that writes 300,000 lines and reads none
// of the answers (a pipe into a paused pager) holds the runner to a few
// megabytes: it stops reading once the lines waiting for their answer reach
// their bound, with its input and output pipes full. Once the client reads,
// every line is answered once, the refusals in the order of their lines.
// Every third line is an acknowledgement of an unknown session, which the
// direct lane hands on the general way.
TEST(HeadlessRunner, AClientThatReadsNothingHoldsTheRunnerToAFewMegabytes) {
  test_support::TempDir home;
  test_support::ChildProcess runner({test_support::binary_path("tessaline"), "--headless"},
                                    environment_with_home(home.path()));
  ASSERT_TRUE(runner.running());
  constexpr int kLines = 300'000;
  const auto line_of = [](int id) {
    if (id % 3 == 0)
      return R"({"id":)" + std::to_string(id) +
             R"(,"window":"main","cmd":"terminal_control","args":{"reference":{"origin":)"
             R"("http://127.0.0.1:9","scope":{"tenant_id":"t","workspace_id":"w"},)"
             R"("device_id":"d","session_id":"s"},"attachmentId":"a",)"
             R"("control":{"kind":"ack","sequence":1,"end_offset":1}}})";
    return R"({"id":)" + std::to_string(id) + R"(,"window":5,"cmd":"terminal_host"})";
  };
  std::atomic<int> written{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int id = 1; id <= kLines && !stop.load(); ++id) {
      runner.write_line(line_of(id));
      written.store(id);
    }
    runner.close_input();
  });
  // On a failure the runner goes first, which ends the writer's last write.
  const auto give_up = [&] {
    stop.store(true);
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    ::kill(runner.pid(), SIGKILL);
    writer.join();
    std::signal(SIGPIPE, previous);
  };
  // Well above the runner's own few tens of megabytes (24 MB here; some
  // 160 MB under AddressSanitizer, whose quarantine keeps up to 256 MB of
  // freed memory), far below what queueing every line takes (more than a
  // gigabyte, and more again under the sanitizer).
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::uint64_t kBoundKib = 640 * 1024;
#else
  constexpr std::uint64_t kBoundKib = 128 * 1024;
#endif
  std::uint64_t resident = test_support::process_status_kib(runner.pid(), "VmRSS");
  int steady = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (steady < 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::uint64_t now = test_support::process_status_kib(runner.pid(), "VmRSS");
    if (now >= kBoundKib) {
      give_up();
      FAIL() << "the runner kept reading: " << now << " KiB with " << written.load()
             << " lines written";
    }
    const bool stalled = written.load() < kLines && pipe_full(runner.pid(), 0, 8192) &&
                         pipe_full(runner.pid(), 1, 8192);
    steady = stalled && now <= resident + 256 ? steady + 1 : 0;
    resident = std::max(resident, now);
    if (std::chrono::steady_clock::now() > deadline) {
      give_up();
      FAIL() << "the runner neither stopped reading nor grew past the bound; " << written.load()
             << " lines written";
    }
  }
  EXPECT_LT(resident, kBoundKib);
  std::vector<int> answered(kLines + 1, 0);
  int last_refusal = 0;
  bool in_order = true;
  for (int lines = 0; lines < kLines; ++lines) {
    const auto line = runner.read_line(std::chrono::seconds(60));
    const int id = line && line->starts_with(R"({"id":)") ? std::atoi(line->c_str() + 6) : 0;
    if (id < 1 || id > kLines) {
      give_up();
      FAIL() << lines << " answers came, then " << line.value_or("nothing");
    }
    ++answered[id];
    if (id % 3 != 0) {
      in_order = in_order && id > last_refusal;
      last_refusal = id;
    }
  }
  writer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(std::count(answered.begin() + 1, answered.end(), 1), kLines);
  EXPECT_EQ(runner.wait_exit(), 0);
}

}  // namespace headless_shell_test
}  // namespace
}  // namespace tessaline

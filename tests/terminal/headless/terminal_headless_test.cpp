// The whole program against the standalone hosted API peer, driven line by
// line as the front end would: sign in, enrol the device, register a
// session, start it, attach a view, type `echo hi`, see "hi" in the output
// frames and acknowledge them; record `seq 1 100000`, search the recording
// and export it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "common/json.h"
#include "platform/credential_entry.h"
#include "platform/secret_service_reader.h"
#include "platform/shell/headless.h"
#include "platform/shell/line_runner.h"
#include "src/terminal/recording/capture_runtime.h"
#include "src/terminal/screen/screen.h"
#include "src/terminal/session/remote.h"
#include "src/terminal/session/shell_command.h"
#include "src/terminal_distribution/policy_sync.h"
#include "terminal-policy/src/envelope.h"
#include "tests/peers/hosted_api/hosted_api.h"
#include "tests/support/child_process.h"
#include "tests/support/export_decoder.h"
#include "tests/support/keyring_session.h"
#include "tests/support/lock_holder.h"
#include "tests/support/pid_namespace.h"
#include "tests/support/policy_service.h"
#include "tests/support/process.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/trickle_peer.h"

namespace tessaline {
namespace {
namespace terminal_headless_test {

using test_support::ChildProcess;
using test_support::decode_base64;

constexpr const char* kOrigin = "http://localhost:8787";

// One session of the program: requests in order, channel messages kept.
class Program {
 public:
  Program() : child_({test_support::binary_path("tessaline"), "--headless"}) {}
  // The program as `argv` starts it (a wrapper that execs it).
  explicit Program(std::vector<std::string> argv) : child_(std::move(argv)) {}

  Json call(const std::string& command, const Json& args) {
    return send({{"window", "main"}, {"cmd", command}, {"args", args}});
  }
  // Answers, in advance, the dialog of the call sent next ({"save": path}):
  // this line takes the next id and that call the one after.
  Json answer_next_call_dialog(const Json& answer) {
    return send({{"request", next_id_ + 2}, {"dialog", answer}});
  }
  // The program started under a seccomp filter that refuses a call.
  explicit Program(test_support::SystemCallRefusal refusal)
      : child_({test_support::binary_path("tessaline"), "--headless"}, refusal) {}
  // The program started with `blocked` blocked and `pending` waiting (see
  // ChildProcess).
  Program(std::vector<int> blocked, int pending)
      : child_({test_support::binary_path("tessaline"), "--headless"}, std::move(blocked),
               pending) {}
  // The program started with `ignored` ignored, as nohup starts it.
  explicit Program(std::vector<int> ignored)
      : child_({test_support::binary_path("tessaline"), "--headless"}, {}, 0, std::move(ignored)) {}

  // Reads output until it holds `text`, acknowledging what arrived on the
  // way so the flow window keeps moving.
  bool wait_for_output_acking(const Json& reference, const Json& attachment_id,
                              const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Json acked;
    int unacked_lines = 0;
    while (output_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (auto line = child_.read_line(std::chrono::milliseconds(50))) {
        keep(Json::parse(*line));
        if (++unacked_lines < 16) continue;
      }
      unacked_lines = 0;
      if (last_output_.is_null() || last_output_ == acked) continue;
      acked = last_output_;
      ack(reference, attachment_id, acked);
    }
    return true;
  }
  // Acknowledges the output up to `event`.
  Json ack(const Json& reference, const Json& attachment_id, const Json& event) {
    return call("terminal_control", {{"reference", reference},
                                     {"attachmentId", attachment_id},
                                     {"control",
                                      {{"kind", "ack"},
                                       {"sequence", event["sequence"]},
                                       {"end_offset", event["end_offset"]}}}});
  }
  Json send(Json request) {
    const int id = ++next_id_;
    request["id"] = id;
    return send_line(request.dump(), id);
  }
  // The id the next request takes.
  int next_id() const { return next_id_ + 1; }
  // A line as written, whose id must be next_id(); its answer.
  Json send_line(const std::string& text) { return send_line(text, ++next_id_); }
  Json send_line(const std::string& text, int id) {
    child_.write_line(text);
    while (auto line = child_.read_line(std::chrono::seconds(20))) {
      const Json message = Json::parse(*line);
      if (message.contains("channel")) {
        keep(message);
        continue;
      }
      if (message["id"] == id) return message;
    }
    return Json{{"ok", false}, {"error", "no answer"}};
  }
  // Reads channel messages until the output holds `text`, starting at or
  // after byte `from` of it (where output that came before could hold the
  // same text).
  bool wait_for_output(const std::string& text, std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (output_.find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      auto line = child_.read_line(std::chrono::milliseconds(200));
      if (line) keep(Json::parse(*line));
    }
    return true;
  }
  // The simplest client there is: one thread reads each line and, for each
  // output event, writes its acknowledgement at once with a blocking write,
  // never waiting for an answer. Until the output ends with `text`: false
  // when nothing arrives for `stall`; `refused` counts the answers that
  // refuse.
  bool ack_each_output_until(const Json& reference, const Json& attachment_id,
                             const std::string& text, std::chrono::seconds stall, int& refused) {
    const std::string head = R"(,"window":"main","cmd":"terminal_control","args":{"reference":)" +
                             reference.dump() + R"(,"attachmentId":)" + attachment_id.dump() +
                             R"(,"control":{"kind":"ack","sequence":)";
    std::string tail;
    while (tail.find(text) == std::string::npos) {
      const auto line = child_.read_line(stall);
      if (!line) return false;
      if (!line->starts_with(R"({"channel":)")) {
        if (line->find(R"("ok":true)") == std::string::npos) ++refused;
        continue;
      }
      // {"channel":N,"base64":"..."}: the text is read where it stands, as
      // a client keeping up with the stream would.
      const std::size_t at = line->find(R"("base64":")");
      if (at == std::string::npos) continue;
      const std::size_t from = at + 10;
      const std::string bytes = decode_base64(line->substr(from, line->rfind('"') - from));
      if (bytes.empty()) continue;
      if (bytes[0] == 1) {
        tail += bytes.substr(1);
        if (tail.size() > 4096) tail.erase(0, tail.size() - 256);
      } else if (bytes[0] == 0) {
        const Json event = Json::parse(bytes.substr(1));
        if (event["kind"] != "output") continue;
        last_output_ = event;
        child_.write_line(R"({"id":)" + std::to_string(++next_id_) + head +
                          event["sequence"].dump() + R"(,"end_offset":)" +
                          event["end_offset"].dump() + "}}}");
      }
    }
    return true;
  }
  // Sends `request` without waiting for its answer: its id.
  int send_only(Json request) {
    const int id = ++next_id_;
    request["id"] = id;
    child_.write_line(request.dump());
    return id;
  }
  // Reads lines until the answer to `id`; the ids of the other answers
  // that came before it, in order, go to `before`, and the answers
  // themselves to `passed`, where given.
  Json answer_of(int id, std::chrono::milliseconds limit, std::vector<int>& before,
                 std::map<int, Json>* passed = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const auto line = child_.read_line(left);
      if (!line) break;
      const Json message = Json::parse(*line);
      if (message.contains("channel")) {
        keep(message);
        continue;
      }
      if (message["id"] == id) return message;
      if (message["id"].is_number()) {
        before.push_back(message["id"].get<int>());
        if (passed != nullptr) (*passed)[message["id"].get<int>()] = message;
      }
    }
    return Json{{"ok", false}, {"error", "no answer"}};
  }
  // Sends `requests` as lines written together, none waiting for another's
  // answer: their ids.
  std::vector<int> send_together(const std::vector<Json>& requests) {
    std::vector<int> ids;
    std::string lines;
    for (Json request : requests) {
      ids.push_back(++next_id_);
      request["id"] = ids.back();
      if (!lines.empty()) lines += '\n';
      lines += request.dump();
    }
    child_.write_line(lines);
    return ids;
  }
  // Reads lines until every one of `ids` is answered or 20 s have passed:
  // the answers by id. The output that comes meanwhile is acknowledged as
  // it comes, as the window does, without waiting for those answers.
  // (No ids: for one read of at most `limit`.)
  std::map<int, Json> answers_of(const std::vector<int>& ids, const Json& reference,
                                 const Json& attachment_id,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::map<int, Json> answers;
    const std::set<int> wanted(ids.begin(), ids.end());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool once = ids.empty();
    while ((answers.size() < wanted.size() || once) &&
           std::chrono::steady_clock::now() < deadline) {
      once = false;
      const auto line = child_.read_line(std::chrono::milliseconds(200));
      if (!line) continue;
      const Json message = Json::parse(*line);
      if (message.contains("channel")) {
        const Json before = last_output_;
        keep(message);
        if (last_output_ != before) {
          (void)send_only({{"window", "main"},
                           {"cmd", "terminal_control"},
                           {"args",
                            {{"reference", reference},
                             {"attachmentId", attachment_id},
                             {"control",
                              {{"kind", "ack"},
                               {"sequence", last_output_["sequence"]},
                               {"end_offset", last_output_["end_offset"]}}}}}});
        }
      } else if (message["id"].is_number() && wanted.contains(message["id"].get<int>())) {
        answers[message["id"].get<int>()] = message;
      }
    }
    return answers;
  }
  // Reads until the output holds `size` bytes or 20 s have passed,
  // acknowledging it as it comes: whether it does.
  bool wait_for_output_bytes(std::size_t size, const Json& reference, const Json& attachment_id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (output_.size() < size) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      (void)answers_of({}, reference, attachment_id, std::chrono::milliseconds(200));
    }
    return true;
  }
  ChildProcess& child() { return child_; }
  // Waits at most `limit` for the program to end, its input still open and
  // its output read: its wait status, or nothing when it still runs.
  std::optional<int> ended_within(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!child_.exited()) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      (void)child_.read_line(std::chrono::milliseconds(20));
    }
    return child_.wait_status();
  }
  // Reads at most one message, waiting at most `limit` for it.
  void read_a_message(std::chrono::milliseconds limit) {
    if (auto line = child_.read_line(limit)) keep(Json::parse(*line));
  }
  const Json& last_output_event() const { return last_output_; }
  // The last output event on channel `channel`.
  Json last_output_event_of(int channel) const {
    const auto found = last_output_of_.find(channel);
    return found == last_output_of_.end() ? Json() : found->second;
  }
  const std::string& output() const { return output_; }
  int finish() {
    child_.close_input();
    while (child_.read_line(std::chrono::seconds(10))) {
    }
    return child_.wait_exit();
  }
  // Sends the signals in order, its input still open, and waits for the
  // end: the exit status.
  int end_by_signals(std::initializer_list<int> signals) {
    for (const int signal : signals) ::kill(child_.pid(), signal);
    while (child_.read_line(std::chrono::seconds(10))) {
    }
    return child_.wait_exit();
  }

 private:
  void keep(const Json& message) {
    if (!message.contains("channel")) return;
    const std::string bytes = decode_base64(message["base64"]);
    if (bytes.empty()) return;
    if (bytes[0] == 1) {
      output_ += bytes.substr(1);
    } else if (bytes[0] == 0) {
      const Json event = Json::parse(bytes.substr(1));
      if (event["kind"] == "output") {
        last_output_ = event;
        last_output_of_[message["channel"].get<int>()] = event;
      }
    }
  }

  ChildProcess child_;
  int next_id_ = 0;
  std::string output_;
  Json last_output_;
  std::map<int, Json> last_output_of_;  // by channel
};

Json value_of(const Json& answer) {
  EXPECT_TRUE(answer["ok"].get<bool>()) << answer.dump();
  return answer.value("value", Json());
}

// The arguments of the hosted API's sign-in as the operator.
Json login_args() {
  const Json login = {{"url", std::string(kOrigin) + "/api/auth/login"},
                      {"method", "POST"},
                      {"headers", {{"content-type", "application/json"}}},
                      {"body",
                       {{"kind", "text"},
                        {"value", Json{{"email", "operator@example.test"},
                                       {"password", "correct horse battery staple"}}
                                      .dump()}}}};
  return {{"request", login}};
}

using test_support::StoppedKeyring;

// The hosted-API identity check, which goes with the session held in memory.
Json identity_request() {
  return {{"url", std::string(kOrigin) + "/api/auth/me"},
          {"method", "GET"},
          {"headers", Json::object()}};
}

// The hosted API's stand-in, started and answering before anything after
// it in a test (the program, first of all) starts.
struct HostedApi {
  ChildProcess process{
      std::vector<std::string>{test_support::binary_path("tests/peers/hosted_api")}};
  bool answering = process.running() && process.read_line(std::chrono::seconds(10)).has_value();
};

// A line of the headless protocol for the main window's command.
Json command(const char* name, Json args) {
  return Json{{"window", "main"}, {"cmd", name}, {"args", std::move(args)}};
}

// Signs in, enrols the device, registers a session, starts it and attaches
// view channel 1: the session reference and the attachment id.
void start_attached_session(Program& program, Json& reference, Json& attachment_id) {
  const Json scope = {{"tenant_id", "tenant-1"}, {"workspace_id", "workspace-1"}};
  ASSERT_EQ(value_of(program.call("desktop_api_request", login_args()))["status"], 200);
  const Json device =
      value_of(program.call("terminal_enroll_device", {{"origin", kOrigin}, {"scope", scope}}));
  ASSERT_TRUE(device.contains("device_id")) << device.dump();
  const Json session = value_of(
      program.call("terminal_register_session",
                   {{"origin", kOrigin}, {"scope", scope}, {"deviceId", device["device_id"]}}));
  ASSERT_TRUE(session.contains("session_id")) << session.dump();
  reference = {{"origin", kOrigin},
               {"scope", scope},
               {"device_id", device["device_id"]},
               {"session_id", session["session_id"]}};

  const Json started = value_of(program.call(
      "terminal_start", {{"reference", reference}, {"size", {{"cols", 80}, {"rows", 24}}}}));
  ASSERT_EQ(started["binding"]["session_id"], session["session_id"]) << started.dump();
  EXPECT_EQ(started["diagnostics"]["state"], "running");
  const Json attached = value_of(
      program.call("terminal_attach",
                   {{"reference", reference}, {"readOnly", false}, {"output", "__CHANNEL__:1"}}));
  ASSERT_TRUE(attached.contains("id")) << attached.dump();
  EXPECT_FALSE(attached["read_only"].get<bool>());
  attachment_id = attached["id"];
}

// The stand-in, the program and its first session, attached on channel 1.
struct AttachedProgram {
  HostedApi peer;
  Program program;
  Json reference;
  Json attachment_id;
};

// Waits for the stand-in, then starts the program's first session with
// `start_session`.
template <class Started>
void start_program(Started& started, void (*start_session)(Program&, Json&, Json&)) {
  ASSERT_TRUE(started.peer.answering) << "the peer did not start";
  ASSERT_NO_FATAL_FAILURE(start_session(started.program, started.reference, started.attachment_id));
}

// Starts recording the attached session: the recording id, or null.
Json start_recording(Program& program, const Json& reference, const Json& attachment_id) {
  const Json capture = value_of(
      program.call("terminal_capture", {{"reference", reference},
                                        {"attachmentId", attachment_id},
                                        {"action", {{"kind", "start"}, {"consent", true}}}}));
  EXPECT_EQ(capture["recording"], "armed") << capture.dump();
  return capture.value("recording_id", Json());
}

// The request line typing `typed` into `attachment`.
Json write_request(const Json& reference, const Json& attachment, const std::string& typed) {
  return Json{{"window", "main"},
              {"cmd", "terminal_control"},
              {"args",
               {{"reference", reference},
                {"attachmentId", attachment},
                {"control",
                 {{"kind", "write"}, {"bytes", std::vector<int>(typed.begin(), typed.end())}}}}}};
}

// Types `typed` into the attachment and waits for the write's answer.
Json type_line(Program& program, const Json& reference, const Json& attachment_id,
               const std::string& typed) {
  return program.call("terminal_control", write_request(reference, attachment_id, typed)["args"]);
}

// Resizes the session to `cols` x `rows`: the answer.
Json resize_session(Program& program, const Json& reference, const Json& attachment_id, int cols,
                    int rows) {
  return program.call(
      "terminal_control",
      {{"reference", reference},
       {"attachmentId", attachment_id},
       {"control", {{"kind", "resize"}, {"size", {{"cols", cols}, {"rows", rows}}}}}});
}

// What `inspect` answers for the session.
Json inspect_session(Program& program, const Json& reference, const Json& attachment_id) {
  return value_of(program.call("terminal_control", {{"reference", reference},
                                                    {"attachmentId", attachment_id},
                                                    {"control", {{"kind", "inspect"}}}}));
}

// The session's state as `inspect` reports it, asked until it is `wanted`
// or 20 s have passed: the last one seen.
Json wait_for_state(Program& program, const Json& reference, const Json& attachment_id,
                    const std::string& wanted) {
  Json state;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (state != wanted && std::chrono::steady_clock::now() < deadline) {
    state = inspect_session(program, reference, attachment_id)["diagnostics"]["state"];
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return state;
}

// Whether `pid` is gone, or a zombie nobody reaped: either way dead.
bool process_ended(pid_t pid) {
  const char state = test_support::process_state(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

// Whether `pid` has ended within 10 s.
bool dies(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (process_ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Starts a process in the attached session shell's own group (job control
// off) that ignores the hang-up, so that only the session's job can end it:
// its number.
pid_t start_member(Program& program, const Json& reference, const Json& attachment_id) {
  // The quotes keep the typed line itself from showing the marks.
  const Json written =
      type_line(program, reference, attachment_id,
                "set +m; (trap '' HUP; exec sleep 300) & echo mem''ber=$!:e''nd\n");
  EXPECT_TRUE(written["ok"].get<bool>()) << written.dump();
  if (!program.wait_for_output(":end")) return 0;
  const std::string& output = program.output();
  const std::size_t at = output.find("member=");
  if (at == std::string::npos) return 0;
  return static_cast<pid_t>(std::atol(output.c_str() + at + 7));
}

using Refusal = test_support::SystemCallRefusal;
const struct {
  const char* name;
  Refusal refusal;
} kPidfdRefusals[] = {
    {"pidfd_open ENOSYS", {Refusal::Call::pidfd_open, ENOSYS}},
    {"pidfd_open EPERM", {Refusal::Call::pidfd_open, EPERM}},
    {"waitid(P_PIDFD) ENOSYS", {Refusal::Call::waitid_on_pidfd, ENOSYS}},
    {"waitid(P_PIDFD) EINVAL", {Refusal::Call::waitid_on_pidfd, EINVAL}},
};

// Where the kernel refuses the calls of a pidfd (an older kernel, a
// container's seccomp profile), terminals still start, and closing one
// still kills what its shell started.
TEST(TerminalStartHeadless, WithoutPidfdATerminalStartsAndItsCloseKillsItsProcesses) {
  if (!test_support::in_keyring_session()) return;
  HostedApi peer;
  ASSERT_TRUE(peer.answering) << "the peer did not start";
  for (const auto& row : kPidfdRefusals) {
    SCOPED_TRACE(row.name);
    Program program(row.refusal);
    Json reference;
    Json attachment_id;
    ASSERT_NO_FATAL_FAILURE(start_attached_session(program, reference, attachment_id));
    const pid_t member = start_member(program, reference, attachment_id);
    ASSERT_GT(member, 0) << program.output();
    const Json shell =
        value_of(program.call("terminal_control", {{"reference", reference},
                                                   {"attachmentId", attachment_id},
                                                   {"control", {{"kind", "inspect"}}}}))["pid"];
    ASSERT_EQ(::getpgid(member), shell.get<pid_t>());
    const Json closed = program.call("terminal_control", {{"reference", reference},
                                                          {"attachmentId", attachment_id},
                                                          {"control", {{"kind", "close"}}}});
    EXPECT_TRUE(closed["ok"].get<bool>()) << closed.dump();
    EXPECT_TRUE(dies(member));
    ::kill(member, SIGKILL);
    EXPECT_EQ(program.finish(), 0);
  }
}

// Without a pidfd the job goes by what the shell's own handle reaped. A
// shell that ended is reaped when its account signs out, and its number
// is then free: an unrelated program that gets it, in a group and session
// of its own, outlives the release of the ended session's job. Run as the
// first process of a pid namespace of its own, whose next number the test
// chooses.
TEST(TerminalStartHeadless, WithoutPidfdAReapedShellsNumberIsNeverSignalled) {
  const std::string name = "TerminalStartHeadless.WithoutPidfdAReapedShellsNumberIsNeverSignalled";
  if (!test_support::inside_keyring_session()) {
    test_support::rerun_inside_keyring_session(name, std::chrono::seconds(120));
    return;
  }
  if (!test_support::inside_pid_namespace()) {
    if (auto reason = test_support::rerun_inside_pid_namespace(name, std::chrono::seconds(90)))
      GTEST_SKIP() << *reason;
    return;
  }
  HostedApi peer;
  ASSERT_TRUE(peer.answering) << "the peer did not start";
  const Json logout = {{"url", std::string(kOrigin) + "/api/auth/logout"},
                       {"method", "POST"},
                       {"headers", {{"content-type", "application/json"}}},
                       {"body", {{"kind", "text"}, {"value", "{}"}}}};
  for (const Refusal refusal : {kPidfdRefusals[1].refusal, kPidfdRefusals[2].refusal}) {
    SCOPED_TRACE(static_cast<int>(refusal.call));
    Program program(refusal);
    Json reference;
    Json attachment_id;
    ASSERT_NO_FATAL_FAILURE(start_attached_session(program, reference, attachment_id));
    ASSERT_TRUE(type_line(program, reference, attachment_id, "exit\n")["ok"].get<bool>());
    ASSERT_EQ(wait_for_state(program, reference, attachment_id, "exited"), "exited");
    const auto number = static_cast<pid_t>(
        value_of(program.call("terminal_control", {{"reference", reference},
                                                   {"attachmentId", attachment_id},
                                                   {"control", {{"kind", "inspect"}}}}))["pid"]
            .get<std::int64_t>());
    ASSERT_EQ(test_support::process_state(number), 'Z');
    // Signing out stops the session, which reaps the shell; the session
    // stays, with its job, until the next start.
    value_of(program.call("desktop_api_request", {{"request", logout}}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (test_support::process_state(number) != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(test_support::process_state(number), 0) << "the ended shell was not reaped";

    test_support::choose_next_pid(number);
    const pid_t unrelated = ::fork();
    if (unrelated == 0) {
      // Only async-signal-safe calls: the test has threads. The program's
      // input pipe, among others, must not stay open here.
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      ::setsid();
      for (;;) ::pause();
    }
    ASSERT_EQ(unrelated, number) << "the freed number went elsewhere";
    const auto own_session = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::getsid(unrelated) != unrelated && std::chrono::steady_clock::now() < own_session)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // The next start lets the stopped session go, and its job with it; the
    // new terminal's close still kills what its shell started.
    Json again;
    Json again_attachment;
    ASSERT_NO_FATAL_FAILURE(start_attached_session(program, again, again_attachment));
    const pid_t member = start_member(program, again, again_attachment);
    ASSERT_GT(member, 0) << program.output();
    value_of(program.call("terminal_control", {{"reference", again},
                                               {"attachmentId", again_attachment},
                                               {"control", {{"kind", "close"}}}}));
    EXPECT_TRUE(dies(member));
    EXPECT_EQ(program.finish(), 0);
    EXPECT_EQ(test_support::process_state(unrelated), 'S');
    ::kill(unrelated, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(unrelated, &status, 0), unrelated);
    // Orphans of the shells come to this process, the namespace's first.
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
  }
}

TEST(TerminalStartHeadless, EchoHiThroughTheWholeProgram) {
  if (!test_support::in_keyring_session()) return;
  AttachedProgram started;
  ASSERT_NO_FATAL_FAILURE(start_program(started, start_attached_session));
  auto& [peer, program, reference, attachment_id] = started;

  // The quotes keep the typed command line itself from showing "hi".
  const std::string typed = "echo h''i\n";
  const Json written = type_line(program, reference, attachment_id, typed);
  ASSERT_TRUE(written["ok"].get<bool>()) << written.dump();
  ASSERT_TRUE(program.wait_for_output("hi"));
  const Json last = program.last_output_event();
  ASSERT_FALSE(last.is_null());
  const Json acked = value_of(program.call(
      "terminal_control",
      {{"reference", reference},
       {"attachmentId", attachment_id},
       {"control",
        {{"kind", "ack"}, {"sequence", last["sequence"]}, {"end_offset", last["end_offset"]}}}}));
  EXPECT_TRUE(acked.contains("diagnostics")) << acked.dump();
  EXPECT_EQ(program.finish(), 0);
}

// A front end that reconnects its views attaches one session again and
// again, each time on a new channel: each attach replaces the one before
// and checks the session's binding again (the device key read from the
// keyring among it), and none may leave memory behind. Each kept about
// 1.5 KB of the keyring's reply once.
TEST(TerminalAttachHeadless, AttachingOneSessionAgainAndAgainKeepsNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#else
  if (!test_support::in_keyring_session(std::chrono::seconds(300))) return;
  AttachedProgram started;
  ASSERT_NO_FATAL_FAILURE(start_program(started, start_attached_session));
  auto& [peer, program, reference, attachment_id] = started;
  int channel = 1;
  const auto attach_again = [&](int times) {
    for (int i = 0; i < times; ++i) {
      const Json attached = value_of(program.call(
          "terminal_attach", {{"reference", reference},
                              {"readOnly", true},
                              {"output", "__CHANNEL__:" + std::to_string(++channel)}}));
      ASSERT_TRUE(attached.contains("id")) << "attach " << channel << ": " << attached.dump();
    }
  };
  // What lasts (connections, pools, caches) is set up by the first ones.
  ASSERT_NO_FATAL_FAILURE(attach_again(500));
  const std::uint64_t before = test_support::process_status_kib(program.child().pid(), "VmRSS");
  // The bound is 512 bytes an attach: an attach that kept its keyring reply
  // (some 1.5 KB) grows the process by some 4.5 MB here. More attaches would
  // cost more than their share: the keyring daemon grows with each transfer
  // session opened on it, and each read takes it a little longer than the
  // one before.
  ASSERT_NO_FATAL_FAILURE(attach_again(3'000));
  const std::uint64_t after = test_support::process_status_kib(program.child().pid(), "VmRSS");
  EXPECT_LT(after, before + 3'000 / 2) << before << " KiB resident before, " << after << " after";
  EXPECT_EQ(program.finish(), 0);
#endif
}

// The session cookie belongs to http://localhost:8787; a device enrolment
// sent to http://127.0.0.1:8787 carries none and is answered 401. That is
// the enrolment's failure: the desktop stays signed in and its terminal
// keeps running.
TEST(BridgeCookieScope, AnUnauthorizedRequestWithoutTheCookieLeavesTheTerminalsRunning) {
  if (!test_support::in_keyring_session()) return;
  AttachedProgram started;
  ASSERT_NO_FATAL_FAILURE(start_program(started, start_attached_session));
  auto& [peer, program, reference, attachment_id] = started;

  const Json elsewhere =
      program.call("terminal_enroll_device",
                   {{"origin", "http://127.0.0.1:8787"},
                    {"scope", {{"tenant_id", "tenant-1"}, {"workspace_id", "workspace-1"}}}});
  EXPECT_EQ(elsewhere["error"], "Terminal metadata request denied (401).") << elsewhere.dump();

  const Json me = identity_request();
  EXPECT_EQ(value_of(program.call("desktop_api_request", {{"request", me}}))["status"], 200);
  const Json inspected =
      value_of(program.call("terminal_control", {{"reference", reference},
                                                 {"attachmentId", attachment_id},
                                                 {"control", {{"kind", "inspect"}}}}));
  EXPECT_EQ(inspected["diagnostics"]["state"], "running") << inspected.dump();
  ASSERT_TRUE(type_line(program, reference, attachment_id, "echo st''ill\n")["ok"].get<bool>());
  EXPECT_TRUE(program.wait_for_output("still"));
  EXPECT_EQ(program.finish(), 0);
}

// A program that saves the cursor low on the screen, is made smaller and
// restores it in insert mode (once the end of the whole program), then
// draws two combining marks with no base and an alignment test and asks
// for a repeat (once a screen thread that never answered again), then
// writes a character in two writes: the program and the session answer, the
// cursor is on the screen and the character is drawn whole. A recording
// keeps a screen of its own, fed and resized with the session's.
TEST(TerminalScreenHeadless, ARestoreAfterAShrinkARepeatAndACutCharacterThroughTheWholeProgram) {
  if (!test_support::in_keyring_session()) return;
  AttachedProgram started;
  ASSERT_NO_FATAL_FAILURE(start_program(started, start_attached_session));
  auto& [peer, program, reference, attachment_id] = started;

  ASSERT_FALSE(start_recording(program, reference, attachment_id).is_null());
  // The words split in the typed line keep its echo from showing what the
  // output is waited for by.
  const std::string typed =
      "printf '\\033[20;63H\\0337'; printf '%s' sav ed; printf '\\033[4h'; read -r; "
      "printf '\\033[12;1H\\n\\n\\n\\n\\n\\n\\n\\0338X\\033[4l'; printf '%s' re stored; "
      "printf '\\033[5;5H\\314\\210\\315\\221\\033#8\\033[3b'; "
      "printf 'x\\303'; sleep 0.5; printf '\\251xyz'; printf '%s' ok fin; read -r\n";
  ASSERT_TRUE(type_line(program, reference, attachment_id, typed)["ok"].get<bool>());
  ASSERT_TRUE(program.wait_for_output("saved"));
  const Json resized = resize_session(program, reference, attachment_id, 80, 12);
  ASSERT_TRUE(resized["ok"].get<bool>()) << resized.dump();
  ASSERT_TRUE(type_line(program, reference, attachment_id, "\n")["ok"].get<bool>());
  ASSERT_TRUE(program.wait_for_output("restored"));
  ASSERT_TRUE(program.wait_for_output("okfin"));

  const Json inspected =
      value_of(program.call("terminal_control", {{"reference", reference},
                                                 {"attachmentId", attachment_id},
                                                 {"control", {{"kind", "inspect"}}}}));
  EXPECT_EQ(inspected["diagnostics"]["state"], "running") << inspected.dump();
  EXPECT_EQ(inspected["diagnostics"]["recording"], "recording") << inspected.dump();
  const Json& snapshot = inspected["snapshot"];
  ASSERT_EQ(snapshot["rows"], 12) << inspected.dump();
  EXPECT_LT(snapshot["cursor"][0].get<int>(), 12) << snapshot.dump();
  EXPECT_LT(snapshot["cursor"][1].get<int>(), 80) << snapshot.dump();
  const std::string text = snapshot["text"];
  EXPECT_NE(text.find("x\xc3\xa9xyzokfin"), std::string::npos) << text;
  // The line ends the last read; the shell answers the next one.
  ASSERT_TRUE(type_line(program, reference, attachment_id, "\necho st''ill\n")["ok"].get<bool>());
  EXPECT_TRUE(program.wait_for_output("still"));
  EXPECT_EQ(program.finish(), 0);
}

// A shell prints a wide glyph that a narrowing cuts in the last column; the
// session widens again and the shell draws over the glyph's right half:
// `inspect` shows the glyph gone, as the window's emulator erases it (a
// screen that kept the glyph one column wide showed it beside the new one).
TEST(TerminalScreenHeadless, AWideGlyphCutByANarrowingAndWidenedAgainThroughTheWholeProgram) {
  if (!test_support::in_keyring_session()) return;
  AttachedProgram started;
  ASSERT_NO_FATAL_FAILURE(start_program(started, start_attached_session));
  auto& [peer, program, reference, attachment_id] = started;

  const std::string typed =
      "stty -echo; printf '\\033[2J\\033[1;30H\\346\\274\\242\\r\\n'; printf '%s' cu t; read -r; "
      "printf '\\033[1;31HZ\\033[3;1H'; printf '%s' o k; read -r\n";
  ASSERT_TRUE(type_line(program, reference, attachment_id, typed)["ok"].get<bool>());
  ASSERT_TRUE(program.wait_for_output("cut"));
  const Json narrowed = resize_session(program, reference, attachment_id, 30, 24);
  ASSERT_TRUE(narrowed["ok"].get<bool>()) << narrowed.dump();
  const Json widened = resize_session(program, reference, attachment_id, 92, 24);
  ASSERT_TRUE(widened["ok"].get<bool>()) << widened.dump();
  ASSERT_TRUE(type_line(program, reference, attachment_id, "\n")["ok"].get<bool>());
  ASSERT_TRUE(program.wait_for_output("ok"));
  const Json inspected = inspect_session(program, reference, attachment_id);
  const std::string text = inspected["snapshot"]["text"];
  EXPECT_EQ(text.substr(0, text.find('\n')), std::string(30, ' ') + "Z") << text;
  ASSERT_TRUE(type_line(program, reference, attachment_id, "\necho st''ill\n")["ok"].get<bool>());
  EXPECT_TRUE(program.wait_for_output("still"));
  EXPECT_EQ(program.finish(), 0);
}

// A shell prints REPs of the largest count, one after another glyph, on a
// 500x300 screen, then a prompt-like line whose last glyph a REP repeats
// after a shrink to 80x12 that moves its row up: the next `inspect` shows
// every row the glyphs fill and the rest as written, and the REP repeats
// the glyph as xterm does; a REP's count past 100,000 then leaves the glyphs
// where xterm.js leaves them (the speed of such output is
// bench_screen_feed's screen_feed_repeat lines).
TEST(TerminalScreenHeadless, RepeatsOfAHugeCountAndARepeatAfterAResizeThroughTheWholeProgram) {
  if (!test_support::in_keyring_session()) return;
  AttachedProgram started;
  ASSERT_NO_FATAL_FAILURE(start_program(started, start_attached_session));
  auto& [peer, program, reference, attachment_id] = started;

  const Json grown = resize_session(program, reference, attachment_id, 500, 300);
  ASSERT_TRUE(grown["ok"].get<bool>()) << grown.dump();
  // 2,000 REPs of 999,999,999 glyphs each after its own: a multiple of the
  // 500 columns, so the last row of them ends with a wrap pending.
  const std::string typed =
      "stty -echo; printf 'a\\033[999999999b%.0s' $(seq 1 2000); printf '%s' do ne; read -r; "
      "printf '\\033[24;1H$ a%s' b; read -r; printf '\\033[3bY'; printf '%s' o k; read -r; "
      "printf '\\033[2J\\033[Hq\\033[1000003b|'; printf '%s' en d; read -r\n";
  ASSERT_TRUE(type_line(program, reference, attachment_id, typed)["ok"].get<bool>());
  ASSERT_TRUE(program.wait_for_output("done"));
  const Json filled = inspect_session(program, reference, attachment_id);
  const Json& screen = filled["snapshot"];
  ASSERT_EQ(screen["rows"], 300) << filled["diagnostics"].dump();
  std::string rows_of_glyphs;
  for (int row = 0; row < 299; ++row) rows_of_glyphs += std::string(500, 'a') + "\n";
  EXPECT_EQ(screen["text"].get<std::string>(), rows_of_glyphs + "done");
  EXPECT_EQ(screen["cursor"], Json::array({299, 4})) << screen["cursor"].dump();

  ASSERT_TRUE(type_line(program, reference, attachment_id, "\n")["ok"].get<bool>());
  ASSERT_TRUE(program.wait_for_output("$ ab"));
  const Json shrunk = resize_session(program, reference, attachment_id, 80, 12);
  ASSERT_TRUE(shrunk["ok"].get<bool>()) << shrunk.dump();
  ASSERT_TRUE(type_line(program, reference, attachment_id, "\n")["ok"].get<bool>());
  ASSERT_TRUE(program.wait_for_output("Yok"));
  const Json repeated = inspect_session(program, reference, attachment_id);
  const std::string text = repeated["snapshot"]["text"];
  EXPECT_NE(text.find("$ abbbbYok"), std::string::npos) << text;
  // A count past 100,000 reads as xterm.js reads it: 1,000,004 glyphs from
  // the top left leave the last at column 3 of the bottom row.
  ASSERT_TRUE(type_line(program, reference, attachment_id, "\n")["ok"].get<bool>());
  ASSERT_TRUE(program.wait_for_output("end"));
  const Json counted = inspect_session(program, reference, attachment_id);
  std::string full_rows;
  for (int row = 0; row < 11; ++row) full_rows += std::string(80, 'q') + "\n";
  EXPECT_EQ(counted["snapshot"]["text"].get<std::string>(), full_rows + "qqqq|end");
  EXPECT_EQ(counted["snapshot"]["cursor"], Json::array({11, 8}))
      << counted["snapshot"]["cursor"].dump();
  ASSERT_TRUE(type_line(program, reference, attachment_id, "\necho st''ill\n")["ok"].get<bool>());
  EXPECT_TRUE(program.wait_for_output("still"));
  EXPECT_EQ(program.finish(), 0);
}

// A shell prints REPs of the largest count on a 500x300 screen in insert
// mode, then on double-width rows: the screen's model draws each at the cost
// of the rows it leaves, so `inspect`, which waits for the model behind the
// same queue, answers soon after the output arrived (a model that wrote
// every row's glyphs through libvterm held it some 18 s here; the bound only
// catches such a hold, the speed is bench_screen_feed's lines).
TEST(TerminalScreenHeadless, RepeatsInInsertModeAndOnDoubleWidthRowsLeaveInspectAnswering) {
  if (!test_support::in_keyring_session()) return;
  AttachedProgram started;
  ASSERT_NO_FATAL_FAILURE(start_program(started, start_attached_session));
  auto& [peer, program, reference, attachment_id] = started;

  const Json grown = resize_session(program, reference, attachment_id, 500, 300);
  ASSERT_TRUE(grown["ok"].get<bool>()) << grown.dump();
  constexpr auto kHold = std::chrono::seconds(8);
  const auto answers_soon = [&](const char* after) {
    const auto asked = std::chrono::steady_clock::now();
    const Json inspected = inspect_session(program, reference, attachment_id);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(took, kHold) << "inspect did not answer within 8 s of " << after;
    return inspected;
  };
  // 400 REPs in insert mode, each of 999,999,999 glyphs after its own: a
  // multiple of the 500 columns, so the last row of them is full.
  const std::string typed =
      "stty -echo; printf '\\033[4h'; printf 'a\\033[999999999b%.0s' $(seq 1 400); "
      "printf '\\033[4l'; printf '%s' do ne; read -r; "
      "printf '\\033#6b\\033[999999999b%.0s' $(seq 1 256); printf '%s' fi n; read -r; "
      "printf '\\033[4h'; printf '\\033#6c\\033[999999999b%.0s' $(seq 1 256); printf '\\033[4l'; "
      "printf '%s' tw o; read -r; printf '\\033[4h'; "
      "printf '\\346\\274\\242\\033[999999999b%.0s' $(seq 1 256); printf '\\033[4l'; "
      "printf '%s' thr ee; read -r; printf '\\033[?7l\\033[4h'; "
      "printf 'd\\033[999999999b%.0s' $(seq 1 400); printf '\\033[4l\\033[?7h'; "
      "printf '%s' fo ur; read -r\n";
  ASSERT_TRUE(type_line(program, reference, attachment_id, typed)["ok"].get<bool>());
  ASSERT_TRUE(program.wait_for_output("done"));
  const Json inserted = answers_soon("400 insert-mode REPs");
  std::string rows_of_glyphs;
  for (int row = 0; row < 299; ++row) rows_of_glyphs += std::string(500, 'a') + "\n";
  EXPECT_EQ(inserted["snapshot"]["text"].get<std::string>(), rows_of_glyphs + "done");

  ASSERT_TRUE(type_line(program, reference, attachment_id, "\n")["ok"].get<bool>());
  ASSERT_TRUE(program.wait_for_output("fin"));
  const Json doubled = answers_soon("256 REPs on double-width rows");
  // Every row scrolled in took the bottom row's double width, and holds the
  // half of the glyphs it shows.
  const std::string text = doubled["snapshot"]["text"];
  EXPECT_NE(text.find(std::string(250, 'b') + "\n" + std::string(250, 'b')), std::string::npos)
      << text.substr(0, 600);

  // The same in insert mode, then a wide glyph in insert mode (both still on
  // those double-width rows), then insert mode without autowrap, where the
  // glyphs push the row along up to its last place.
  ASSERT_TRUE(type_line(program, reference, attachment_id, "\n")["ok"].get<bool>());
  ASSERT_TRUE(program.wait_for_output("two"));
  const std::string inserted_double =
      answers_soon("256 insert-mode REPs on double-width rows")["snapshot"]["text"];
  EXPECT_NE(inserted_double.find(std::string(250, 'c') + "\n" + std::string(250, 'c')),
            std::string::npos)
      << inserted_double.substr(0, 600);
  ASSERT_TRUE(type_line(program, reference, attachment_id, "\n")["ok"].get<bool>());
  ASSERT_TRUE(program.wait_for_output("three"));
  const std::string inserted_wide =
      answers_soon("256 insert-mode REPs of a wide glyph")["snapshot"]["text"];
  std::string wide_row;
  for (int i = 0; i < 125; ++i) wide_row += "\xe6\xbc\xa2";
  EXPECT_NE(inserted_wide.find(wide_row + "\n" + wide_row), std::string::npos)
      << inserted_wide.substr(0, 600);
  ASSERT_TRUE(type_line(program, reference, attachment_id, "\n")["ok"].get<bool>());
  ASSERT_TRUE(program.wait_for_output("four"));
  const std::string unwrapped =
      answers_soon("400 insert-mode REPs without autowrap")["snapshot"]["text"];
  EXPECT_NE(unwrapped.find("three" + std::string(200, 'd')), std::string::npos)
      << unwrapped.substr(unwrapped.size() - std::min<std::size_t>(unwrapped.size(), 600));
  ASSERT_TRUE(type_line(program, reference, attachment_id, "\necho st''ill\n")["ok"].get<bool>());
  EXPECT_TRUE(program.wait_for_output("still"));
  EXPECT_EQ(program.finish(), 0);
}

// Where the output stands when a snapshot is taken: after `head`, inside a
// sequence (or a character) that `tail` ends; the rest of `tail` shows on
// the screen.
struct SequenceCut {
  const char* name;
  std::string head;
  std::string tail;
};

const SequenceCut kSequenceCuts[] = {
    {"SGR", "ab\x1b[3", "1mRED\x1b[m|"},
    {"SGR after a separator", "\x1b[1;", "4mbu\x1b[m|"},
    {"OSC ended by BEL", "\x1b]0;ti", "tle\acd|"},
    {"CUP", "\x1b[5;1", "0Hxy|"},
    {"DCS", "\x1bP1;2q#0;2", ";0;0;0#1~\x1b\\|"},
    {"a lone ESC", "\x1b", "[7mrev\x1b[m|"},
    {"a character set", "\x1b(", "0qqq\x1b(B|"},
    {"a private mode", "\x1b[?2", "5lhid\x1b[?25h|"},
    {"OSC ended by ST", "\x1b]2;a long title", " goes on\x1b\\done|"},
    {"ST after its ESC", "\x1b]2;t\x1b", "\\st|"},
    // The snapshot keeps the first bytes of a title this long, and the
    // parser where it stands, so the rest is still read as the title.
    {"a title longer than a snapshot keeps",
     "\x1b]2;" + std::string(terminal::kMaxUnfinishedSequence + 100, 't'), "itle\x1b\\past|"},
    {"a UTF-8 character", "x\xc3", "\xa9|"},
};
// Written after the last cut: the stream ends with a pen and a character
// set of its own, which a late view must end with too.
constexpr std::string_view kStreamEnd = "\x1b[1;35mend\x1b(0";

// `bytes` as printf(1) writes them back from its format.
std::string printf_format(std::string_view bytes) {
  std::string format;
  for (const char c : bytes) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
    format += octal;
  }
  return format;
}

// The shell script that writes the cuts: once `ready`, for each line it
// reads (a count n), the tail of the cut before, n NULs (which draw
// nothing) and the head of the next cut; after the last, its tail and the
// stream's end.
std::string sequence_cuts_script() {
  std::string script = "stty -echo -onlcr\nprintf '%s%s\\r\\n' re ady\n";
  std::string tail;
  for (const SequenceCut& cut : kSequenceCuts) {
    script += "read n\n";
    if (!tail.empty()) script += "printf '" + printf_format(tail) + "'\n";
    script += "head -c \"$n\" /dev/zero\nprintf '" + printf_format(cut.head) + "'\n";
    tail = cut.tail;
  }
  script += "read n\nprintf '" + printf_format(tail + std::string(kStreamEnd)) + "'\nread n\n";
  return script;
}

// Acknowledges what channel `channel` shows until the session has accepted
// `target` bytes, or 60 s have passed with none accepted: the accepted bytes
// last seen. A hang detector, not a speed goal: a recorded session fsyncs
// every event, which a disk others flush makes slow but not stuck.
std::uint64_t flow_until_accepted(Program& program, const Json& reference,
                                  const Json& attachment_id, int channel, std::uint64_t target) {
  constexpr std::chrono::seconds kStill{60};
  auto deadline = std::chrono::steady_clock::now() + kStill;
  std::uint64_t seen = 0;
  Json acked;
  for (;;) {
    const Json shown = program.last_output_event_of(channel);
    if (!shown.is_null() && shown != acked) {
      EXPECT_TRUE(program.ack(reference, attachment_id, shown)["ok"].get<bool>());
      acked = shown;
    }
    const std::uint64_t accepted =
        inspect_session(program, reference, attachment_id)["diagnostics"]["accepted_bytes"];
    if (accepted > seen) {
      seen = accepted;
      deadline = std::chrono::steady_clock::now() + kStill;
    }
    if (accepted >= target || std::chrono::steady_clock::now() > deadline) return accepted;
    program.read_a_message(std::chrono::milliseconds(20));
  }
}

// A screen started from a snapshot (its rows, columns and formatted
// contents) and fed `rest`, the output that followed it.
std::unique_ptr<terminal::ScreenModel> late_screen(const Json& snapshot, std::string_view rest) {
  auto screen = std::make_unique<terminal::ScreenModel>(snapshot["rows"].get<std::uint16_t>(),
                                                        snapshot["cols"].get<std::uint16_t>());
  screen->feed(snapshot["ansi"].get<std::vector<std::uint8_t>>());
  screen->feed(std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
  return screen;
}

void expect_same_screen(const terminal::ScreenModel& late, const terminal::ScreenModel& model,
                        const std::string& what) {
  EXPECT_EQ(late.plain_contents(), model.plain_contents()) << what;
  EXPECT_EQ(late.cursor(), model.cursor()) << what;
  EXPECT_EQ(late.pen(), model.pen()) << what;
  EXPECT_EQ(late.charsets(), model.charsets()) << what;
}

// Output that stops in the last column and goes on in the next read, as a
// person meets it through the whole program: a glyph after a carriage
// return and tabs back to that column, a combining mark after the glyph
// there (autowrap off, on, and after a full row), a cursor saved before a
// shrink and a grow back, and REP under origin mode and left and right
// margins. Each case's second part comes in a read of its own, after the
// first part is on the screen; the resize comes between them.
TEST(TerminalScreenHeadless, TheLastColumnAndTheSavedCursorAcrossReadsThroughTheWholeProgram) {
  if (!test_support::in_keyring_session()) return;
  AttachedProgram started;
  ASSERT_NO_FATAL_FAILURE(start_program(started, start_attached_session));
  auto& [peer, program, reference, attachment_id] = started;

  const std::string x80(80, 'x');
  const std::string clear = "\x1b[H\x1b[2J";
  const std::string blank70(70, ' ');
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    std::string rows;  // the snapshot's text from its first row, or empty
    std::vector<int> cursor;
    bool resize_between = false;
  };
  const std::string origin_rep = clear + "\x1b[?6h\x1b[?69h\x1b[19;61s" + std::string(50, 'x') +
                                 "\x1b[17b\x1b[?69l\x1b[17b" + std::string(60, 'y');
  const Case cases[] = {
      {"a glyph after CR and tabs",
       clear + x80 + "\r" + std::string(10, '\t'),
       "F",
       std::string(79, 'x') + "F",
       {0, 79}},
      {"a mark after the last column, autowrap off",
       clear + "\x1b[?7l\x1b(B\x1b[71G\xc3\xa9" + std::string(8, 'y') + "Z",
       "\xcc\x88\x1b[?7h",
       blank70 + "\xc3\xa9" + std::string(8, 'y') + "Z\xcc\x88",
       {0, 79}},
      {"a mark after the last column, autowrap on",
       clear + "\x1b(B\x1b[71G\xc3\xa9" + std::string(9, 'y'),
       "\xcc\x81x",
       blank70 + "\xc3\xa9" + std::string(9, 'y') + "\xcc\x81\nx",
       {1, 1}},
      {"a mark after a full row", clear + x80, "\xcc\x81", x80 + "\xcc\x81", {0, 79}},
      {"a cursor saved before a shrink and a grow back",
       clear + "\x1b[19;20H\x1b"
               "7",
       "\x1b"
       "8X",
       "",
       {18, 20},
       true},
      {"REP under origin mode and margins", origin_rep, "", "", {}},
  };
  // One command line: a line typed ahead would be what the first read reads.
  std::string script = "stty -echo";
  for (const Case& c : cases) {
    script += "; printf '" + printf_format(c.first) + "'; read -r; printf '" +
              printf_format(c.second) + "'; read -r";
  }
  script += "\n";
  ASSERT_TRUE(type_line(program, reference, attachment_id, script)["ok"].get<bool>());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(program.wait_for_output(c.first));
    if (c.resize_between) {
      for (const auto& [cols, rows] : {std::pair{40, 10}, std::pair{80, 24}}) {
        const Json resized = resize_session(program, reference, attachment_id, cols, rows);
        ASSERT_TRUE(resized["ok"].get<bool>()) << resized.dump();
      }
    }
    ASSERT_TRUE(type_line(program, reference, attachment_id, "\n")["ok"].get<bool>());
    ASSERT_TRUE(program.wait_for_output(c.first + c.second));
    const Json snapshot = inspect_session(program, reference, attachment_id)["snapshot"];
    const std::string text = snapshot["text"];
    if (!c.rows.empty()) {
      EXPECT_EQ(text.substr(0, c.rows.size()), c.rows) << text;
      EXPECT_TRUE(text.size() == c.rows.size() || text[c.rows.size()] == '\n') << text;
    }
    if (c.resize_between) {
      // The X lands on the row and column saved before the shrink.
      const std::size_t row_start = [&] {
        std::size_t at = 0;
        for (int row = 0; row < 18; ++row) at = text.find('\n', at) + 1;
        return at;
      }();
      EXPECT_EQ(text.substr(row_start, 20), std::string(19, ' ') + "X") << text;
    }
    if (c.cursor.empty()) {
      // The same output fed at once to a screen without the plain-text path.
      terminal::ScreenModel reference_screen(24, 80);
      reference_screen.set_plain_text_path(false);
      reference_screen.feed(
          std::span(reinterpret_cast<const std::uint8_t*>(c.first.data()), c.first.size()));
      EXPECT_EQ(snapshot["cursor"],
                Json::array({reference_screen.cursor().row, reference_screen.cursor().col}))
          << text;
    } else {
      EXPECT_EQ(snapshot["cursor"], Json(c.cursor)) << text;
    }
    ASSERT_TRUE(type_line(program, reference, attachment_id, "\n")["ok"].get<bool>());
  }
  ASSERT_TRUE(type_line(program, reference, attachment_id, "echo st''ill\n")["ok"].get<bool>());
  EXPECT_TRUE(program.wait_for_output("still"));
  EXPECT_EQ(program.finish(), 0);
}

// A case whose output the shell writes in two parts, each after a line of
// its own: the window's size before its first part and, where a case says,
// between the parts; the screen's text from its first row and its cursor
// once both are out.
struct TwoPartCase {
  const char* name;
  std::string first;
  std::string second;
  std::string rows;
  std::vector<int> cursor;
  std::pair<int, int> size{80, 24};  // cols, rows before the first part
  std::pair<int, int> between{};     // cols, rows between the parts, or {0, 0}
};

// With the first part of `c` out (from `from` on in the output): a view
// attaches on `channel` while the shell waits between the parts (the one
// before it goes stale) and types on; once the second part is out, the
// session's screen is the case's, and the view, fed the second part, shows
// the same.
void attach_between_parts(Program& program, const Json& reference, Json& attachment_id, int channel,
                          std::size_t& from, const TwoPartCase& c) {
  const Json view = value_of(
      program.call("terminal_attach", {{"reference", reference},
                                       {"readOnly", false},
                                       {"output", "__CHANNEL__:" + std::to_string(channel)}}));
  ASSERT_TRUE(view.contains("snapshot")) << view.dump();
  attachment_id = view["id"];
  const Json typed = type_line(program, reference, attachment_id, "\n");
  ASSERT_TRUE(typed["ok"].get<bool>()) << typed.dump();
  ASSERT_TRUE(program.wait_for_output(c.first + c.second, from));
  from = program.output().size();
  const Json snapshot = inspect_session(program, reference, attachment_id)["snapshot"];
  const std::string text = snapshot["text"];
  EXPECT_EQ(text.substr(0, c.rows.size()), c.rows) << text;
  EXPECT_TRUE(text.size() == c.rows.size() || text[c.rows.size()] == '\n') << text;
  EXPECT_EQ(snapshot["cursor"], Json(c.cursor)) << text;
  const auto late = late_screen(view["snapshot"], c.second);
  expect_same_screen(*late, *late_screen(snapshot, {}), "the view attached between the parts");
  EXPECT_EQ(late->plain_contents().substr(0, c.rows.size()), c.rows);
}

// Runs `cases` through the whole program, a view attaching between the
// parts of each (attach_between_parts), and `clear` at the end.
void run_two_part_cases(const std::string& clear, std::span<const TwoPartCase> cases) {
  AttachedProgram started;
  ASSERT_NO_FATAL_FAILURE(start_program(started, start_attached_session));
  auto& [peer, program, reference, attachment_id] = started;
  // One command line: a line typed ahead would be what the first read reads.
  // The output goes out as written (no CR added before a line feed).
  // Each part waits for a line of its own, so that the window can change its
  // size before a part.
  std::string script = "stty -echo -onlcr";
  for (const TwoPartCase& c : cases) {
    script += "; read -r; printf '" + printf_format(c.first) + "'; read -r; printf '" +
              printf_format(c.second) + "'";
  }
  script += "; read -r; printf '" + printf_format(clear) + "'; stty onlcr\n";
  ASSERT_TRUE(type_line(program, reference, attachment_id, script)["ok"].get<bool>());
  int channel = 1;
  // Where this case's output starts: a case's text can stand in the one
  // before it (a wide glyph in insert mode, then the same without its Y).
  std::size_t from = 0;
  std::pair<int, int> size{80, 24};
  const auto resize_to = [&](std::pair<int, int> wanted) {
    if (wanted == size) return;
    const Json resized =
        resize_session(program, reference, attachment_id, wanted.first, wanted.second);
    ASSERT_TRUE(resized["ok"].get<bool>()) << resized.dump();
    size = wanted;
  };
  for (const TwoPartCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(resize_to(c.size));
    ASSERT_TRUE(type_line(program, reference, attachment_id, "\n")["ok"].get<bool>());
    ASSERT_TRUE(program.wait_for_output(c.first, from));
    if (c.between.first != 0) {
      ASSERT_NO_FATAL_FAILURE(resize_to(c.between));
    }
    ASSERT_NO_FATAL_FAILURE(
        attach_between_parts(program, reference, attachment_id, ++channel, from, c));
  }
  ASSERT_TRUE(type_line(program, reference, attachment_id, "\n")["ok"].get<bool>());
  ASSERT_TRUE(type_line(program, reference, attachment_id, "echo st''ill\n")["ok"].get<bool>());
  EXPECT_TRUE(program.wait_for_output("still"));
  EXPECT_EQ(program.finish(), 0);
}

// Output that libvterm reads otherwise than xterm, as a person meets it
// through the whole program: a clock a prompt draws with CSI s and CSI u,
// an image viewer's APC query (a view attaching inside it too), a wide
// glyph in insert mode (a view attaching right after it), a restore that
// brings back origin mode, a save on the alternate screen that leaves the
// primary's alone, a soft reset that saves the cursor home; a resize that
// comes while a full-screen program's output stands inside a sequence (the
// window made smaller than the program's scroll region between an escape,
// or a sequence's first parameters, and its rest), and REP (a wide glyph
// repeated, a repeat in insert mode and one past the row's edge). Each
// case's second part comes in a read of its own; the window takes the
// case's size before its first part and, where a case says, its second
// size between the parts; a view attaches between the two parts and, fed
// the second, shows what the session shows; both show what xterm shows.
TEST(TerminalScreenHeadless, SavesStringsAndInsertModeAsXtermReadsThemThroughTheWholeProgram) {
  if (!test_support::in_keyring_session()) return;
  const std::string clear = "\x1b[r\x1b[?6l\x1b[4l\x1b[H\x1b[2J";
  const TwoPartCase cases[] = {
      {"a clock drawn with CSI s and CSI u",
       clear + "$ ls\r\n\x1b[s\x1b[1;70H12:00:00",
       "\x1b[uprompt$ ",
       "$ ls" + std::string(65, ' ') + "12:00:00\nprompt$",
       {1, 8}},
      {"CSI s and CSI u",
       clear + "\x1b[5;10Hab\x1b[s\x1b[1;1Hxy",
       "\x1b[ucd",
       "xy\n\n\n\n         abcd",
       {4, 13}},
      {"an APC graphics query",
       clear + "ab\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\\cd",
       "|",
       "abcd|",
       {0, 5}},
      {"a view attached inside an APC",
       clear + "ab\x1b_Gi=3",
       "1,s=1;AAAA\x1b\\cd|",
       "abcd|",
       {0, 5}},
      {"a wide glyph in insert mode",
       clear + "abcdef\x1b[1G\x1b[4h\xe6\xbc\xa2Y",
       "|",
       "\xe6\xbc\xa2Y|abcdef",
       {0, 4}},
      {"a view attached right after a wide glyph in insert mode",
       clear + "abcdef\x1b[1G\x1b[4h\xe6\xbc\xa2",
       "Y|",
       "\xe6\xbc\xa2Y|abcdef",
       {0, 4}},
      {"a restore of origin mode off",
       clear + "\x1b"
               "7\x1b[3;10r\x1b[?6h",
       "\x1b"
       "8\x1b[1;1HX",
       "X",
       {0, 1}},
      {"a restore of origin mode on",
       clear + "\x1b[3;10r\x1b[?6h\x1b[2;1H\x1b"
               "7\x1b[?6l",
       "\x1b"
       "8\x1b[1;1HX",
       "\n\nX",
       {2, 1}},
      {"CSI s on the alternate screen, then DECRST 1049",
       clear + "\x1b[5;5H\x1b[?1049h\x1b[10;10H\x1b[s",
       "\x1b[?1049lX",
       "\n\n\n\n    X",
       {4, 5}},
      {"ESC 7 on the alternate screen, then DECRST 1049",
       clear + "\x1b[5;5H\x1b[?1049h\x1b[10;10H\x1b"
               "7",
       "\x1b[?1049lX",
       "\n\n\n\n    X",
       {4, 5}},
      {"a save on each screen by way of 47, then a restore on the primary",
       clear + "\x1b[5;5H\x1b"
               "7\x1b[?47h\x1b[3;3H\x1b"
               "7",
       "\x1b[?47l\x1b"
       "8X",
       "\n\n\n\n    X",
       {4, 5}},
      {"DECSTR, then a restore",
       clear + "\x1b[6;2H\x1b"
               "7\x1b[2;2H\x1b[!p",
       "\x1b"
       "8X",
       "X",
       {0, 1}},
      {"a resize after an SGR's ESC",
       clear + "\x1b[21;23rab\x1b",
       "[31mcd",
       "abcd",
       {0, 4},
       {80, 24},
       {40, 12}},
      {"a resize inside an SGR's parameters",
       clear + "\x1b[21;23rab\x1b[3",
       "1mcd",
       "abcd",
       {0, 4},
       {80, 24},
       {40, 12}},
      {"a resize between a full reset's ESC and its final byte",
       clear + "\x1b[21;23rabc\x1b",
       "cX",
       "X",
       {0, 1},
       {80, 24},
       {40, 12}},
      {"a wide glyph repeated",
       clear + "\xe6\xbc\xa2\x1b[2b",
       "Y",
       "\xe6\xbc\xa2\xe6\xbc\xa2\xe6\xbc\xa2Y",
       {0, 7}},
      {"a repeat in insert mode",
       clear + "abcdef\x1b[1G\x1b[4hx\x1b[2b",
       "Y",
       "xxxYabcdef",
       {0, 4}},
      {"a wide glyph in insert mode repeated",
       clear + "abcdef\x1b[1G\x1b[4h\xe6\xbc\xa2\x1b[1b",
       "Y",
       "\xe6\xbc\xa2\xe6\xbc\xa2Yabcdef",
       {0, 5}},
      {"a wide glyph repeated past the row's edge",
       clear + "\x1b[8;31H\xe3\x81\x8b\x1b[13b",
       "Z",
       "\n\n\n\n\n\n\n" + std::string(30, ' ') +
           "\xe3\x81\x8b\xe3\x81\x8b\xe3\x81\x8b\xe3\x81\x8b\xe3\x81\x8b\n" +
           "\xe3\x81\x8b\xe3\x81\x8b\xe3\x81\x8b\xe3\x81\x8b\xe3\x81\x8b\xe3\x81\x8b\xe3\x81\x8b"
           "\xe3\x81\x8b\xe3\x81\x8bZ",
       {8, 19},
       {40, 10}},
  };
  run_two_part_cases(clear, cases);
}

// A combining mark after the glyph drawn last, where a line feed at the
// bottom scrolled that glyph off its cell or an erase took it while the
// cursor stayed right after it: the session draws the glyph again there
// with the mark, and a view that attached in between, fed the mark, shows
// the same.
TEST(TerminalScreenHeadless,
     AViewAttachedAfterTheGlyphBeforeTheCursorWentDrawsTheNextMarkAsTheSessionDoes) {
  if (!test_support::in_keyring_session()) return;
  const std::string clear = "\x1b[H\x1b[2J";
  const TwoPartCase cases[] = {
      {"a line feed at the bottom",
       clear + "\x1b[24;1Hto\n",
       "\xcc\x81|",
       std::string(22, '\n') + "to\n o\xcc\x81|",
       {23, 3}},
      {"an erase to the cursor",
       clear + "\x1b[2;1Hab\x1b[1K",
       "\xcc\x81|",
       "\n b\xcc\x81|",
       {1, 3}},
  };
  run_two_part_cases(clear, cases);
}

// Output that stands inside an SGR, CUP, OSC, DCS or other sequence, or
// inside a character, while a view attaches and the recording takes its
// periodic snapshot: each view, and each reader of the exported recording
// that starts from a snapshot and follows the events after it, shows what
// the session's screen shows, never a sequence's rest as text. The shell
// fills each stretch with NULs so that the recording's snapshot falls
// exactly at the cut.
TEST(RecordingCommandsHeadless, AViewOrARecordingSnapshotInsideASequenceGoesOnAsTheScreenDoes) {
  if (!test_support::in_keyring_session(std::chrono::seconds(290))) return;
  HostedApi peer;
  ASSERT_TRUE(peer.answering) << "the peer did not start";
  test_support::TempDir scratch;
  const std::filesystem::path script = scratch.path() / "cuts.sh";
  {
    std::ofstream out(script, std::ios::binary);
    out << sequence_cuts_script();
  }

  Program program;
  Json reference;
  Json attachment_id;
  ASSERT_NO_FATAL_FAILURE(start_attached_session(program, reference, attachment_id));
  const Json recording_id = start_recording(program, reference, attachment_id);
  ASSERT_TRUE(recording_id.is_string());
  ASSERT_TRUE(type_line(program, reference, attachment_id, "sh " + script.string() + "\n")["ok"]
                  .get<bool>());
  ASSERT_TRUE(program.wait_for_output("ready\r\n"));

  // Nothing came near a snapshot yet: the first falls 256 KiB into the
  // session, each next one 256 KiB after it.
  std::uint64_t accepted =
      inspect_session(program, reference, attachment_id)["diagnostics"]["accepted_bytes"];
  ASSERT_LT(accepted, terminal::capture_runtime::kSnapshotInterval);
  std::uint64_t snapshot_at = 0;
  int channel = 1;
  std::vector<std::uint64_t> cuts;
  std::vector<Json> views;  // the snapshot each view attached with
  std::string tail;
  for (const SequenceCut& cut : kSequenceCuts) {
    const std::uint64_t target = snapshot_at + terminal::capture_runtime::kSnapshotInterval;
    const std::uint64_t nuls = target - accepted - tail.size() - cut.head.size();
    ASSERT_TRUE(type_line(program, reference, attachment_id, std::to_string(nuls) + "\n")["ok"]
                    .get<bool>());
    accepted = flow_until_accepted(program, reference, attachment_id, channel, target);
    ASSERT_EQ(accepted, target) << cut.name;
    const Json attached = value_of(
        program.call("terminal_attach", {{"reference", reference},
                                         {"readOnly", false},
                                         {"output", "__CHANNEL__:" + std::to_string(++channel)}}));
    ASSERT_TRUE(attached.contains("id")) << attached.dump();
    attachment_id = attached["id"];
    ASSERT_EQ(attached["snapshot"]["accepted_bytes"], target) << cut.name;
    views.push_back(attached["snapshot"]);
    cuts.push_back(target);
    snapshot_at = target;
    tail = cut.tail;
  }
  ASSERT_TRUE(type_line(program, reference, attachment_id, "0\n")["ok"].get<bool>());
  const std::uint64_t end = accepted + tail.size() + kStreamEnd.size();
  ASSERT_EQ(flow_until_accepted(program, reference, attachment_id, channel, end), end);
  const Json stopped = value_of(program.call(
      "terminal_capture",
      {{"reference", reference}, {"attachmentId", attachment_id}, {"action", {{"kind", "stop"}}}}));
  ASSERT_EQ(stopped["recording"], "stopped") << stopped.dump();
  const Json session_snapshot = inspect_session(program, reference, attachment_id)["snapshot"];

  const std::string destination = (scratch.path() / "cuts.vwexp").string();
  ASSERT_TRUE(value_of(program.answer_next_call_dialog({{"save", destination}})).is_null());
  const std::string passphrase = "cut inside every sequence";
  const Json saved = value_of(program.call(
      "terminal_recording_export",
      {{"reference", reference}, {"recordingId", recording_id}, {"passphrase", passphrase}}));
  ASSERT_EQ(saved["status"], "saved") << saved.dump();
  auto decoded = test_support::decode_export(test_support::read_file(destination), passphrase);
  ASSERT_TRUE(decoded) << decoded.error().message;
  std::uint64_t recorded_from = 0;
  std::string recorded;
  std::vector<Json> images;
  for (const auto& event : decoded->events) {
    if (event.header["kind"] == "output") {
      if (recorded.empty()) recorded_from = event.header["start_offset"];
      recorded += event.plaintext;
    } else if (event.header["kind"] == "snapshot") {
      images.push_back(Json::parse(event.plaintext)["image"]);
    }
  }
  // Every cut's snapshot, then the one the stop writes.
  std::vector<std::uint64_t> imaged;
  for (const Json& image : images) imaged.push_back(image["accepted_bytes"]);
  cuts.push_back(end);
  ASSERT_EQ(imaged, cuts);
  ASSERT_EQ(recorded_from + recorded.size(), end);

  const auto rest_after = [&](const Json& snapshot) {
    return std::string_view(recorded).substr(snapshot["accepted_bytes"].get<std::uint64_t>() -
                                             recorded_from);
  };
  terminal::ScreenModel recorded_screen(24, 80);
  recorded_screen.feed(
      std::span(reinterpret_cast<const std::uint8_t*>(recorded.data()), recorded.size()));
  // The session's own screen, as a view attaching now would start from it.
  const auto session_screen = late_screen(session_snapshot, {});
  ASSERT_EQ(session_screen->plain_contents(), session_snapshot["text"].get<std::string>());
  for (const std::string_view shown :
       {"RED|", "bu|", "cd|", "xy|", "rev|", "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80|", "hid|",
        "done|", "st|", "past|", "x\xc3\xa9|"})
    EXPECT_NE(session_snapshot["text"].get<std::string>().find(shown), std::string::npos)
        << shown << " in " << session_snapshot["text"];
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::string what = i < std::size(kSequenceCuts)
                                 ? std::string("recorded inside ") + kSequenceCuts[i].name
                                 : std::string("recorded at the stop");
    expect_same_screen(*late_screen(images[i], rest_after(images[i])), recorded_screen, what);
  }
  for (std::size_t i = 0; i < views.size(); ++i)
    expect_same_screen(*late_screen(views[i], rest_after(views[i])), *session_screen,
                       std::string("attached inside ") + kSequenceCuts[i].name);
  EXPECT_EQ(program.finish(), 0);
}

// A recording of `seq 1 100000` found by search and exported with a
// passphrase that the test-side decoder opens.
TEST(RecordingCommandsHeadless, RecordSearchAndExportThroughTheWholeProgram) {
  if (!test_support::in_keyring_session()) return;
  HostedApi peer;
  ASSERT_TRUE(peer.answering) << "the peer did not start";
  test_support::TempDir exports;

  Program program;
  Json reference;
  Json attachment_id;
  ASSERT_NO_FATAL_FAILURE(start_attached_session(program, reference, attachment_id));
  const Json recording_id = start_recording(program, reference, attachment_id);
  ASSERT_TRUE(recording_id.is_string());

  const Json typed = type_line(program, reference, attachment_id, "seq 1 100000\n");
  ASSERT_TRUE(typed["ok"].get<bool>()) << typed.dump();
  ASSERT_TRUE(program.wait_for_output_acking(reference, attachment_id, "99999\r\n100000\r\n"));
  const Json stopped = value_of(program.call(
      "terminal_capture",
      {{"reference", reference}, {"attachmentId", attachment_id}, {"action", {{"kind", "stop"}}}}));
  EXPECT_EQ(stopped["recording"], "stopped") << stopped.dump();

  const Json found = value_of(
      program.call("terminal_recording_search",
                   {{"reference", reference}, {"recordingId", recording_id}, {"query", "99999"}}));
  EXPECT_EQ(found["verification"], "complete") << found.dump();
  ASSERT_EQ(found["hits"].size(), 1u) << found.dump();
  EXPECT_FALSE(found["truncated"].get<bool>());

  const std::string passphrase = "seq one to a hundred thousand";
  const std::string destination = (exports.path() / "seq.vwexp").string();
  ASSERT_TRUE(value_of(program.answer_next_call_dialog({{"save", destination}})).is_null());
  const Json saved = value_of(program.call(
      "terminal_recording_export",
      {{"reference", reference}, {"recordingId", recording_id}, {"passphrase", passphrase}}));
  ASSERT_EQ(saved["status"], "saved") << saved.dump();
  const std::vector<std::uint8_t> package = test_support::read_file(destination);
  EXPECT_EQ(saved["file_bytes"], package.size());
  auto decoded = test_support::decode_export(package, passphrase);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->manifest["binding"]["recording_id"], recording_id);
  std::string output;
  for (const auto& event : decoded->events) {
    if (event.header["kind"] == "output") output += event.plaintext;
  }
  EXPECT_NE(output.find("99999\r\n100000\r\n"), std::string::npos);
  EXPECT_EQ(decoded->events.back().header["kind"], "end");
  EXPECT_EQ(program.finish(), 0);
}

// The offset of each frame's length in a recording file's bytes.
std::vector<std::size_t> frame_offsets(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::size_t> offsets;
  for (std::size_t at = 8; at + 4 <= bytes.size();) {
    offsets.push_back(at);
    const std::size_t length = (std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) |
                               (std::size_t{bytes[at + 2]} << 8) | std::size_t{bytes[at + 3]};
    at += 4 + length;
  }
  return offsets;
}

// The file of a recording under the program's data directory.
std::filesystem::path recording_file(const Json& recording_id) {
  const std::string name = recording_id.get<std::string>() + ".vrec";
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::getenv("XDG_DATA_HOME")))
    if (entry.path().filename() == name) return entry.path();
  return {};
}

// The listed entry of a recording.
Json listed_recording(Program& program, const Json& reference, const Json& recording_id) {
  const Json listed = value_of(program.call("terminal_recordings", {{"reference", reference}}));
  for (const Json& candidate : listed["recordings"])
    if (candidate["recording_id"] == recording_id) return candidate;
  return Json{{"missing", recording_id}};
}

// A recording whose last frame was cut (its writer killed, or the power
// lost, in the middle of an append; here the test cuts it once the
// recording stopped) lists as incomplete with every event before the cut:
// they page and search, the file is left as it is, and the retention
// cleanup keeps it.
TEST(RecordingCommandsHeadless, ARecordingCutInsideItsLastFrameListsIncompleteWithItsEvents) {
  if (!test_support::in_keyring_session()) return;
  AttachedProgram started;
  ASSERT_NO_FATAL_FAILURE(start_program(started, start_attached_session));
  auto& [peer, program, reference, attachment_id] = started;

  const Json recording_id = start_recording(program, reference, attachment_id);
  ASSERT_TRUE(recording_id.is_string());
  ASSERT_TRUE(type_line(program, reference, attachment_id, "echo kept-be''fore-the-cut\n")["ok"]
                  .get<bool>());
  ASSERT_TRUE(program.wait_for_output_acking(reference, attachment_id, "kept-before-the-cut\r\n"));
  const Json stopped = value_of(program.call(
      "terminal_capture",
      {{"reference", reference}, {"attachmentId", attachment_id}, {"action", {{"kind", "stop"}}}}));
  ASSERT_EQ(stopped["recording"], "stopped") << stopped.dump();
  const Json whole = listed_recording(program, reference, recording_id);
  ASSERT_EQ(whole["verification"], "complete") << whole.dump();
  const std::uint64_t events = whole["events"];

  const std::filesystem::path path = recording_file(recording_id);
  ASSERT_FALSE(path.empty());
  const std::vector<std::uint8_t> bytes = test_support::read_file(path);
  const std::vector<std::size_t> frames = frame_offsets(bytes);
  ASSERT_EQ(frames.size(), events + 1);  // the key frame, then the events
  const std::size_t last = frames.back();
  // Inside the end event's payload, then inside its length.
  for (const std::size_t cut : {last + 4 + (bytes.size() - last - 4) / 2, last + 2}) {
    std::filesystem::resize_file(path, cut);
    const Json entry = listed_recording(program, reference, recording_id);
    EXPECT_EQ(entry["verification"], "incomplete") << cut << ": " << entry.dump();
    EXPECT_EQ(entry["events"], events - 1) << entry.dump();
    const Json page =
        value_of(program.call("terminal_recording_events", {{"reference", reference},
                                                            {"recordingId", recording_id},
                                                            {"afterEventIndex", 0},
                                                            {"limit", 100}}));
    EXPECT_EQ(page["verification"], "incomplete") << page.dump();
    ASSERT_EQ(page["events"].size(), events - 1) << page.dump();
    EXPECT_NE(page["events"].back()["kind"], "end") << page.dump();
    const Json found =
        value_of(program.call("terminal_recording_search", {{"reference", reference},
                                                            {"recordingId", recording_id},
                                                            {"query", "kept-before-the-cut"}}));
    EXPECT_EQ(found["verification"], "incomplete") << found.dump();
    EXPECT_FALSE(found["hits"].empty()) << found.dump();
    EXPECT_EQ(std::filesystem::file_size(path), cut);
  }
  const Json cleaned = value_of(program.call(
      "terminal_recording_storage", {{"reference", reference}, {"action", {{"kind", "cleanup"}}}}));
  EXPECT_TRUE(std::filesystem::exists(path)) << cleaned.dump();
  EXPECT_EQ(listed_recording(program, reference, recording_id)["verification"], "incomplete");
  EXPECT_EQ(program.finish(), 0);
}

// The names and the text of the test's own keyring entries.
platform::CredentialEntry policy_state_entry() {
  const std::filesystem::path policy =
      std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "com.varexworks.desktop" / "policy-v1";
  if (!std::filesystem::is_directory(policy)) return {};
  const auto directory = std::filesystem::directory_iterator(policy);
  if (directory == std::filesystem::directory_iterator()) return {};
  return {"com.varexworks.desktop.terminal-policy.v1", directory->path().filename().string()};
}
std::string read_entry(const platform::CredentialEntry& entry) {
  auto store = platform::install_default_credential_store();
  if (!store) return {};
  auto secret = (*store)->read(entry);
  if (!secret || !*secret) return {};
  return std::string(reinterpret_cast<const char*>((*secret)->data()), (*secret)->size());
}
bool write_entry(const platform::CredentialEntry& entry, const std::string& text) {
  auto store = platform::install_default_credential_store();
  if (!store) return false;
  return (*store)->write(entry, SecretBytes(text.begin(), text.end())).has_value();
}
// `text` with the member `member` (its name and value, as the text writes
// them) written twice: the same name with the same value again.
std::string with_member_twice(const std::string& text, const std::string& member) {
  const auto at = text.find(member);
  if (at == std::string::npos) return text;
  return text.substr(0, at) + member + "," + text.substr(at);
}

// A name given twice in an IPC argument, through the whole program: the
// arguments are read as one parsed JSON value, which keeps the last value of
// the name, so every command reads the last value, at every level of its
// arguments, whatever record the name stands in. Each row's first value is
// one the program refuses and its last one it accepts (or, in a few, the
// other way round), so the answer shows which was read. The records the
// program reads straight from JSON text (a signed payload, a stored record)
// still refuse a name given twice: there each row repeats a member with the
// very value it holds, so only the repeat can be what is refused.
TEST(TerminalStartHeadless, ARepeatedNameInAnArgumentReadsItsLastValueAndOnlyJsonTextRefusesIt) {
  if (!test_support::in_keyring_session()) return;
  test_support::hosted_api::Peer::Options options;
  options.development = true;
  test_support::hosted_api::Peer peer(options);
  peer.add_account({"user-1", "operator@example.test", "correct horse battery staple"});
  ASSERT_TRUE(peer.start()) << "the hosted API peer cannot listen on port 8787";
  Program program;
  Json reference;
  Json attachment_id;
  ASSERT_NO_FATAL_FAILURE(start_attached_session(program, reference, attachment_id));
  const std::string me = R"("url":")" + std::string(kOrigin) + R"(/api/me")";
  const std::string login = R"("url":")" + std::string(kOrigin) + R"(/api/auth/login")";
  const std::string credentials =
      Json(Json{{"email", "operator@example.test"}, {"password", "correct horse battery staple"}}
               .dump())
          .dump();
  const std::string origin = R"("origin":")" + std::string(kOrigin) + R"(")";
  const std::string scope = R"("scope":{"tenant_id":"tenant-1","workspace_id":"workspace-1"})";
  const std::string device = R"("deviceId":)" + reference["device_id"].dump();
  const std::string session = R"("reference":)" + reference.dump();
  const std::string attached = session + R"(,"attachmentId":)" + attachment_id.dump();
  const std::string hex(64, 'a');
  const std::string uuid = "6f7a8b9c-0d1e-4f2a-8b3c-4d5e6f7a8b9c";
  const std::string scope_tenant_twice =
      R"("scope":{"tenant_id":"not a tenant!","tenant_id":"tenant-1","workspace_id":"workspace-1"})";
  const std::string scope_workspace_twice =
      R"("scope":{"tenant_id":"tenant-1","workspace_id":"not a workspace!","workspace_id":"workspace-1"})";
  // A review id of 63 characters is refused by the ticket check.
  const std::string ticket_twice =
      R"({"review_id":")" + hex + R"(","review_id":")" + hex.substr(1) + R"(","generation":1})";
  const Json source = {
      {"runbook_id", uuid},        {"runbook_revision", 1}, {"manifest_digest", hex},
      {"plan_id", "plan.restart"}, {"plan_digest", hex},    {"step_id", "step-1"},
      {"step_digest", hex},        {"command_index", 0},    {"source_command_digest", hex}};
  const std::string runbook_selection = R"("selection":)" + Json{{"source", source},
                                                                 {"proposal_id", uuid},
                                                                 {"timeout_seconds", 30},
                                                                 {"output_limit_bytes", 4096}}
                                                                .dump();
  const std::string github =
      R"("configuration":{"source":"github","endpoint":"https://api.github.com","permissions":["read"]})";
  constexpr const char* kDimensions = "Terminal dimensions must be 10–500 columns and 4–300 rows.";
  constexpr const char* kOrganizationStart =
      "Native organization sign-in is currently available on Mac.";
  constexpr const char* kGoogleStart = "Google desktop sign-in is currently available on Mac.";
  // Json keeps one member of a name, so the arguments are written by hand.
  // An empty error: answered.
  const struct {
    const char* cmd;
    std::string args;
    std::string error;
  } rows[] = {
      {"terminal_start", "{" + session + R"(,"size":{"cols":80,"cols":9,"rows":24}})", kDimensions},
      {"terminal_control",
       "{" + attached +
           R"(,"control":{"kind":"write","kind":"resize","size":{"cols":9,"rows":24}}})",
       kDimensions},
      {"terminal_control",
       "{" + attached + R"(,"control":{"kind":"resize","size":{"cols":80,"rows":24,"rows":3}}})",
       kDimensions},
      // The argument itself given twice.
      {"terminal_control",
       "{" + attached + R"(,"control":{"kind":"jump"},"control":{"kind":"inspect"}})", ""},
      {"terminal_capture",
       "{" + attached + R"(,"action":{"kind":"start","consent":true,"consent":false}})",
       "Explicit recording consent is required."},
      {"terminal_recording_storage",
       "{" + session +
           R"(,"action":{"kind":"read","kind":"policy","policy":{"raw_retention_days":0,)"
           R"("metadata_retention_days":30,"workspace_quota_bytes":1073741824,)"
           R"("recording_quota_bytes":1048576}}})",
       "Recording storage policy is outside supported limits."},
      {"terminal_recording_storage",
       "{" + session +
           R"(,"action":{"kind":"policy","policy":{"raw_retention_days":30,"raw_retention_days":0,)"
           R"("metadata_retention_days":30,"workspace_quota_bytes":1073741824,)"
           R"("recording_quota_bytes":1048576}}})",
       "Recording storage policy is outside supported limits."},
      {"terminal_remote_profiles",
       "{" + origin + "," + scope + R"(,"operation":"remove","id":")" + uuid +
           R"(","profile":{"id":")" + uuid +
           R"(","label":"Lab","mode":"ssh","mode":"telnet","aws_profile":"","region":"",)"
           R"("instance_id":"","jump_user":"","host":"lab.example.test","user":"me","port":22}})",
       "Unsupported connection route."},
      {"terminal_runbook_compensation_prepare",
       "{" + origin + "," + scope + "," + device + R"(,"sessionId":)" +
           reference["session_id"].dump() + "," + runbook_selection +
           R"(,"compensation":{"grant_id":5,"grant_id":")" + uuid + R"(","receipt_digest":")" +
           hex + R"("}})",
       "Terminal metadata request denied (404)."},
      {"desktop_service_connection",
       "{" + origin +
           R"(,"configuration":{"source":"github","endpoint":"https://api.github.com",)"
           R"("endpoint":"http://api.github.com","permissions":["read"]},"operation":"status"})",
       "Invalid service destination."},
      {"desktop_service_connection",
       "{" + origin + "," + github +
           R"(,"operation":"create","payload":{"target":5,"target":"owner/repo","name":"n"}})",
       ""},
      {"terminal_context",
       "{" + session +
           R"(,"action":{"kind":"compile","request":{"sources":[{"recording_id":"r",)"
           R"("first_event":1,"last_event":1,"snapshot":false}],"byte_budget":65536,)"
           R"("byte_budget":1,"token_allowance":16384}}})",
       "Context selection or budget invalid."},
      {"terminal_context",
       "{" + session + R"(,"action":{"kind":"review_inference","request":{"context_id":")" + hex +
           R"(","question":"Why?","question":"  "}}})",
       "Choose a saved context and a question of at most 8 KiB."},
      {"terminal_context",
       "{" + session + R"(,"action":{"kind":"read_inference_result","ticket":)" + ticket_twice +
           "}}",
       "Local request ticket invalid."},
      {"terminal_context",
       "{" + session +
           R"(,"action":{"kind":"local_ai","action":{"kind":"cancel","kind":"freshness",)"
           R"("ticket":{"review_id":5,"review_id":")" +
           hex + R"(","generation":1}}}})",
       "Original live request unavailable."},
      {"terminal_context",
       "{" + session + R"(,"action":{"kind":"prepare_inference_proposal","ticket":{"review_id":")" +
           hex + R"(","generation":1},"selection":{"proposal_id":")" + uuid +
           R"(","timeout_seconds":30,"timeout_seconds":301,"output_limit_bytes":4096}}})",
       "Diagnostic selection invalid."},
      {"terminal_context",
       "{" + session + R"(,"action":{"kind":"load","kind":"commands","recording_id":"r"}})",
       "Recording identity invalid."},
      {"terminal_context",
       "{" + session + R"(,"action":{"kind":"load","context_id":")" + hex +
           R"(","context_id":"not an identity"}})",
       "Context identity invalid."},
      {"terminal_context",
       "{" + session + R"(,"action":{"kind":"personal_ai","attachment_id":)" +
           attachment_id.dump() +
           R"(,"action":{"kind":"status","provider":"no provider","provider":"openai"}}})",
       ""},
      {"desktop_api_request",
       R"({"request":{)" + me + R"(,"method":"not a method","method":"GET","headers":{}}})", ""},
      {"desktop_api_request",
       R"({"request":{)" + me + R"(,"method":"GET","headers":{"x-a":"1","x-a":"2"}}})", ""},
      {"terminal_host", "{" + origin + "," + scope_tenant_twice + "}", ""},
      {"terminal_policy_sync", "{" + origin + "," + scope_workspace_twice + "}", ""},
      {"desktop_client_status", "{" + origin + R"(,"client":{"claude":null,"claude":null}})", ""},
      // The sign-in actions, their variants' tags included.
      {"desktop_organization_sign_in",
       R"({"action":{"kind":"start","password":5,"password":"secret"}})", kOrganizationStart},
      {"desktop_organization_sign_in", R"({"action":{"kind":"link","kind":"start"}})",
       kOrganizationStart},
      {"desktop_organization_sign_in", R"({"action":{"kind":"link","kind":"cancel"}})", ""},
      {"desktop_google_sign_in", R"({"action":{"kind":"start","intent":5,"intent":"login"}})",
       kGoogleStart},
      {"desktop_google_sign_in", R"({"action":{"kind":"link","kind":"cancel"}})", ""},
      // The request body, its tag and its multipart fields.
      {"desktop_api_request",
       R"({"request":{)" + login +
           R"(,"method":"POST","headers":{"content-type":"application/json"},)"
           R"("body":{"kind":"text","value":5,"value":)" +
           credentials + "}}}",
       ""},
      {"desktop_api_request",
       R"({"request":{)" + me +
           R"(,"method":"POST","headers":{},"body":{"kind":"texts","kind":"text","value":"a"}}})",
       ""},
      {"desktop_api_request",
       R"({"request":{)" + me +
           R"(,"method":"POST","headers":{},"body":{"kind":"multipart","fields":[)"
           R"({"kind":"text","name":5,"name":"a","value":"v"},)"
           R"({"kind":"file","name":"f","file_name":"f.txt","bytes":[256],"bytes":[1,2]}]}}})",
       ""},
      // The last value read, and refused for what it is.
      {"desktop_api_request",
       R"({"request":{)" + me +
           R"(,"method":"POST","headers":{},"body":{"kind":"text","value":{"a":1,"a":2}}}})",
       "invalid args `request` for command `desktop_api_request`: invalid type: map, expected a "
       "string"},
      // The batch selection: the body's own check answers, past the reader.
      {"terminal_batch_prepare",
       "{" + origin + "," + scope + "," + device +
           R"(,"selection":{"schema_version":1,"batch_id":")" + uuid +
           R"(","proposals":[],"small_batch_size":1,"concurrency":"two","concurrency":2,)"
           R"("stage_timeout_seconds":60,"exclusions":[]}})",
       "Select three to sixty-four distinct reviewed proposals with a canary, small batch and "
       "remainder."},
  };
  for (const auto& row : rows) {
    const std::string line = R"({"id":)" + std::to_string(program.next_id()) +
                             R"(,"window":"main","cmd":")" + row.cmd + R"(","args":)" + row.args +
                             "}";
    const Json answer = program.send_line(line);
    EXPECT_EQ(answer.value("error", ""), row.error) << line << " -> " << answer.dump();
  }

  // Read straight from JSON text: a repeat is refused.
  const std::string workspace = "{" + origin + "," + scope + "}";
  const auto call_line = [&](const char* cmd, const std::string& args) {
    return program.send_line(R"({"id":)" + std::to_string(program.next_id()) +
                             R"(,"window":"main","cmd":")" + cmd + R"(","args":)" + args + "}");
  };
  ASSERT_EQ(value_of(call_line("terminal_policy_sync", workspace))["code"], "policy_current");

  // The policy trust document the service signs.
  const test_support::PolicyService service;
  peer.set_answer_editor([&service](const std::string& kind, nlohmann::json& answer) {
    if (kind != "policy") return;
    const std::string payload = with_member_twice(answer["trust"]["payload"].get<std::string>(),
                                                  R"("kind":"policy_trust")");
    const policy::Envelope signed_again = service.policy_root.sign(
        answer["trust"]["key_id"].get<std::string>(), policy::domain_tag::kPolicyTrust, payload);
    answer["trust"] = {{"key_id", signed_again.key_id},
                       {"payload", signed_again.payload},
                       {"signature", signed_again.signature}};
  });
  EXPECT_EQ(call_line("terminal_policy_sync", workspace).value("error", ""),
            "Policy denied: invalid_payload.");
  peer.set_answer_editor(nullptr);

  // The policy's high-water state in the keyring.
  const platform::CredentialEntry state_entry = policy_state_entry();
  const std::string state = read_entry(state_entry);
  ASSERT_NE(state.find(R"("revision":1)"), std::string::npos) << state;
  ASSERT_TRUE(write_entry(state_entry, with_member_twice(state, R"("revision":1)")));
  EXPECT_EQ(call_line("terminal_policy_sync", workspace).value("error", ""),
            "Policy state invalid.");
  ASSERT_TRUE(write_entry(state_entry, state));
  EXPECT_EQ(value_of(call_line("terminal_policy_sync", workspace))["code"], "policy_current");

  // The workspace's saved remote connections in the keyring.
  const Json saved = {
      {"id", uuid},   {"label", "Lab"},    {"mode", "ssh"},   {"aws_profile", ""},
      {"region", ""}, {"instance_id", ""}, {"jump_user", ""}, {"host", "lab.example.test"},
      {"user", "me"}, {"port", 22}};
  auto store = platform::install_default_credential_store();
  ASSERT_TRUE(store);
  const auto connections = terminal::remote::open_remote_connection_store(
      store->get(), "com.varexworks.desktop", kOrigin, "user-1", "tenant-1", "workspace-1");
  ASSERT_TRUE(connections);
  const std::string list = Json::array({saved}).dump();
  const std::string listing = "{" + origin + "," + scope + R"(,"operation":"list"})";
  ASSERT_TRUE(write_entry(connections->names, with_member_twice(list, R"("port":22)")));
  EXPECT_EQ(call_line("terminal_remote_profiles", listing).value("error", ""),
            "Connection store invalid.");
  ASSERT_TRUE(write_entry(connections->names, list));
  const Json listed = value_of(call_line("terminal_remote_profiles", listing));
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["port"], 22);
  EXPECT_EQ(program.finish(), 0);
}

// The whole program with a tmpfs of a few MiB as its data directory,
// mounted in a private mount namespace of its own: recording `seq` fills the
// file system, the frame that no longer fits is cut back, the capture
// failure is reported, the recording up to there is listed, paged and
// searched, and a new session still starts.
TEST(RecordingFullDisk, ThroughTheProgramOnASmallFileSystem) {
  if (!test_support::in_keyring_session()) return;
  test_support::TempDir scratch;
  const std::string data = (scratch.path() / "data").string();
  std::filesystem::create_directory(data);
  const std::string mount_then =
      "mount -t tmpfs -o size=4m,mode=0700 tessaline-full \"$1\" || exit 97\n"
      "shift\n"
      "exec \"$@\"\n";
  const auto probe = test_support::run_program(
      {"unshare", "-m", "--propagation", "private", "sh", "-c", mount_then, "sh", data, "true"});
  if (probe.exit_code != 0)
    GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace (root and unshare -m are "
                    "needed): "
                 << probe.err;
  HostedApi peer;
  ASSERT_TRUE(peer.answering) << "the peer did not start";

  Program program({"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c", mount_then,
                   "sh", data, "env", "XDG_DATA_HOME=" + data,
                   test_support::binary_path("tessaline"), "--headless"});
  Json reference;
  Json attachment_id;
  ASSERT_NO_FATAL_FAILURE(start_attached_session(program, reference, attachment_id));
  const Json recording_id = start_recording(program, reference, attachment_id);
  ASSERT_TRUE(recording_id.is_string());

  // About 7 MB of output: far more than its frames can take on 4 MiB.
  ASSERT_TRUE(type_line(program, reference, attachment_id, "seq 1 1000000\n")["ok"].get<bool>());
  Json diagnostics;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    const Json last = program.last_output_event();
    if (!last.is_null()) program.ack(reference, attachment_id, last);
    diagnostics = value_of(
        program.call("terminal_control", {{"reference", reference},
                                          {"attachmentId", attachment_id},
                                          {"control", {{"kind", "inspect"}}}}))["diagnostics"];
    if (diagnostics["error"] == "capture_failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(diagnostics["error"], "capture_failed") << diagnostics.dump();
  EXPECT_EQ(diagnostics["recording"], "failed");
  // Output that could not be recorded was never shown.
  EXPECT_EQ(program.output().find("\r\n999999\r\n1000000\r\n"), std::string::npos);

  const Json listed = value_of(program.call("terminal_recordings", {{"reference", reference}}));
  ASSERT_EQ(listed["recordings"].size(), 1u) << listed.dump();
  const Json& entry = listed["recordings"][0];
  EXPECT_EQ(entry["recording_id"], recording_id);
  EXPECT_EQ(entry["verification"], "incomplete") << entry.dump();
  EXPECT_GT(entry["output_bytes"].get<std::uint64_t>(), 100'000u) << entry.dump();

  std::uint64_t listed_events = 0;
  Json after = 0;
  Json page;
  do {
    page = value_of(program.call("terminal_recording_events", {{"reference", reference},
                                                               {"recordingId", recording_id},
                                                               {"afterEventIndex", after},
                                                               {"limit", 100}}));
    ASSERT_EQ(page["verification"], "incomplete") << page.dump();
    listed_events += page["events"].size();
    after = page["next_cursor"];
  } while (!after.is_null() && listed_events < 1'000'000);
  EXPECT_EQ(page["total_events"], listed_events);
  EXPECT_EQ(entry["events"], listed_events);

  const Json found =
      value_of(program.call("terminal_recording_search", {{"reference", reference},
                                                          {"recordingId", recording_id},
                                                          {"query", "\r\n1000\r\n1001\r\n"}}));
  EXPECT_EQ(found["verification"], "incomplete") << found.dump();
  EXPECT_EQ(found["hits"].size(), 1u) << found.dump();

  // A new session of the same program.
  const Json scope = reference["scope"];
  const Json session = value_of(
      program.call("terminal_register_session",
                   {{"origin", kOrigin}, {"scope", scope}, {"deviceId", reference["device_id"]}}));
  Json next = reference;
  next["session_id"] = session["session_id"];
  value_of(program.call("terminal_start",
                        {{"reference", next}, {"size", {{"cols", 80}, {"rows", 24}}}}));
  const Json attached = value_of(program.call(
      "terminal_attach", {{"reference", next}, {"readOnly", false}, {"output", "__CHANNEL__:2"}}));
  ASSERT_TRUE(attached.contains("id")) << attached.dump();
  EXPECT_TRUE(type_line(program, next, attached["id"], "echo still-ser''ving\n")["ok"].get<bool>());
  EXPECT_TRUE(program.wait_for_output("still-serving"));
  EXPECT_EQ(program.finish(), 0);
}

// The lines the first terminal's shell printed for `typed`, in the program
// started (inside the keyring session, signed in to the development peer)
// with the arguments `environment` of env(1) and a fresh home, whose path
// is given back in `home`. A line's carriage return is dropped, and so is
// the mode change (and carriage return) an interactive bash prints before
// each command's output.
void first_shell_lines(const std::vector<std::string>& environment, const std::string& typed,
                       std::string& home, std::vector<std::string>& lines) {
  HostedApi peer;
  ASSERT_TRUE(peer.answering) << "the peer did not start";
  test_support::TempDir scratch;
  home = (scratch.path() / "operator").string();
  std::filesystem::create_directory(home);
  // env(1) takes its options before any assignment.
  std::vector<std::string> command{"/usr/bin/env"};
  command.insert(command.end(), environment.begin(), environment.end());
  command.insert(command.end(),
                 {"HOME=" + home, test_support::binary_path("tessaline"), "--headless"});
  Program program(command);
  Json reference;
  Json attachment_id;
  ASSERT_NO_FATAL_FAILURE(start_attached_session(program, reference, attachment_id));
  ASSERT_TRUE(type_line(program, reference, attachment_id, typed + "; echo shell-d''one\n")["ok"]
                  .get<bool>());
  ASSERT_TRUE(program.wait_for_output_acking(reference, attachment_id, "shell-done\r\n"));
  std::istringstream output(program.output());
  for (std::string line; std::getline(output, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("\x1b[?2004l\r")) line.erase(0, 9);
    lines.push_back(line);
  }
  EXPECT_EQ(program.finish(), 0);
}

// The shell of a terminal starts in the user's home and sees the desktop
// session's variables, the locale categories and COLORTERM, and nothing
// else of the program's environment (the program's own LD_BIND_NOW
// included, and a variable that is only named like a locale category).
TEST(TerminalStartHeadless, TheShellStartsAtHomeWithTheDesktopSessionOnly) {
  if (!test_support::in_keyring_session()) return;
  std::string home;
  std::vector<std::string> lines;
  ASSERT_NO_FATAL_FAILURE(first_shell_lines(
      {"SHELL=/bin/sh", "DISPLAY=:42", "LC_TIME=C", "LC_ALL=", "LC_MEASUREMENT=C", "EDITOR=ed",
       "COLORTERM=24bit", "TESSALINE_SECRET_MARK=hidden", "LC_TESSALINE_MARK=hidden"},
      "printf 'pwd=%s\\n' \"$(pwd)\"; env | sed 's/^/env:/'", home, lines));
  std::map<std::string, std::string> seen;
  std::string directory;
  for (const std::string& line : lines) {
    if (line.starts_with("pwd=")) directory = line.substr(4);
    if (!line.starts_with("env:")) continue;
    const std::size_t equals = line.find('=');
    seen[line.substr(4, equals - 4)] = line.substr(equals + 1);
  }
  EXPECT_EQ(directory, home);
  for (const auto& [name, value] : std::map<std::string, std::string>{{"HOME", home},
                                                                      {"SHELL", "/bin/sh"},
                                                                      {"DISPLAY", ":42"},
                                                                      {"LC_TIME", "C"},
                                                                      {"LC_MEASUREMENT", "C"},
                                                                      {"LC_ALL", ""},
                                                                      {"EDITOR", "ed"},
                                                                      {"TERM", "xterm-256color"},
                                                                      {"COLORTERM", "truecolor"}}) {
    EXPECT_EQ(seen.count(name) ? seen[name] : "(unset)", value) << name;
  }
  // Only the allowed names, and what the shell sets itself.
  std::set<std::string> allowed(std::begin(terminal::kShellEnvironmentAllowList),
                                std::end(terminal::kShellEnvironmentAllowList));
  allowed.insert(std::begin(terminal::kShellLocaleCategories),
                 std::end(terminal::kShellLocaleCategories));
  allowed.insert({"TERM", "COLORTERM", "PWD", "OLDPWD", "SHLVL", "_"});
  for (const auto& [name, value] : seen) {
    EXPECT_TRUE(allowed.contains(name)) << name << "=" << value;
  }
  EXPECT_FALSE(seen.contains("TESSALINE_SECRET_MARK"));
  EXPECT_FALSE(seen.contains("LC_TESSALINE_MARK"));
  EXPECT_FALSE(seen.contains("LD_BIND_NOW"));
}

// The account's login shell as the user database names it, when /etc/shells
// lists it; else the fallback.
std::string expected_login_shell() {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_shell == nullptr) return "/bin/sh";
  std::ifstream shells("/etc/shells");
  for (std::string line; std::getline(shells, line);) {
    if (line == entry->pw_shell && ::access(line.c_str(), X_OK) == 0) return line;
  }
  return "/bin/sh";
}

// Started by a service or a desktop launcher, the program often has no
// SHELL: its terminals run the account's login shell, as other terminals'
// do, not a bare /bin/sh.
TEST(TerminalStartHeadless, WithoutShellTheAccountsLoginShellStarts) {
  if (!test_support::in_keyring_session()) return;
  std::string home;
  std::vector<std::string> lines;
  ASSERT_NO_FATAL_FAILURE(first_shell_lines(
      {"-u", "SHELL"}, "printf 'shell=%s\\n' \"$(readlink /proc/$$/exe)\"", home, lines));
  const auto shown = std::ranges::find_if(
      lines, [](const std::string& line) { return line.starts_with("shell="); });
  ASSERT_NE(shown, lines.end()) << Json(lines).dump();
  EXPECT_EQ(shown->substr(6), std::filesystem::canonical(expected_login_shell()).string());
}

// The entry a recording lists with once its program has ended, less what
// differs from run to run, and the kind of its last event.
Json ended_recording(Program& program, const Json& reference, const Json& recording_id) {
  const Json listed = value_of(program.call("terminal_recordings", {{"reference", reference}}));
  Json entry;
  for (const Json& candidate : listed["recordings"])
    if (candidate["recording_id"] == recording_id) entry = candidate;
  if (entry.is_null()) return Json{{"missing", recording_id}};
  for (const char* varying : {"recording_id", "session_id", "events", "output_bytes",
                              "first_time_ms", "last_time_ms", "file_bytes"})
    entry.erase(varying);
  Json after = 0;
  Json last;
  do {
    const Json page =
        value_of(program.call("terminal_recording_events", {{"reference", reference},
                                                            {"recordingId", recording_id},
                                                            {"afterEventIndex", after},
                                                            {"limit", 100}}));
    if (!page["events"].empty()) last = page["events"].back();
    after = page["next_cursor"];
  } while (!after.is_null());
  entry["last_event_kind"] = last.is_null() ? Json() : last["kind"];
  return entry;
}

// SIGTERM (and a SIGINT that follows it during the shutdown) ends the
// program as the end of its input does: the recording running then is
// closed in order and lists as one ended by the end of input, and the
// exit status is 0. The exit closes the session without stopping its
// recording, so neither run writes an end event: both list as incomplete,
// kept by retention and refused by export, as a terminal closed while it
// records is.
TEST(RecordingCommandsHeadless, ASignalEndsARecordingAsTheEndOfInputDoes) {
  if (!test_support::in_keyring_session()) return;
  HostedApi peer;
  ASSERT_TRUE(peer.answering) << "the peer did not start";

  // One run that records until its input ends, one until the signal.
  Json recordings[2];
  for (int run = 0; run < 2; ++run) {
    Program program;
    Json reference;
    Json attachment_id;
    ASSERT_NO_FATAL_FAILURE(start_attached_session(program, reference, attachment_id));
    recordings[run] = start_recording(program, reference, attachment_id);
    ASSERT_TRUE(recordings[run].is_string());
    ASSERT_TRUE(
        type_line(program, reference, attachment_id, "echo rec''orded\n")["ok"].get<bool>());
    ASSERT_TRUE(program.wait_for_output_acking(reference, attachment_id, "recorded\r\n"));
    if (run == 0) {
      EXPECT_EQ(program.finish(), 0);
    } else {
      EXPECT_EQ(program.end_by_signals({SIGTERM, SIGINT}), 0);
    }
  }

  Program program;
  Json reference;
  Json attachment_id;
  ASSERT_NO_FATAL_FAILURE(start_attached_session(program, reference, attachment_id));
  const Json after_input = ended_recording(program, reference, recordings[0]);
  const Json after_signal = ended_recording(program, reference, recordings[1]);
  ASSERT_FALSE(after_input.contains("missing")) << after_input.dump();
  EXPECT_EQ(after_input["verification"], "incomplete") << after_input.dump();
  EXPECT_NE(after_input["last_event_kind"], "end") << after_input.dump();
  EXPECT_EQ(after_signal, after_input);
  EXPECT_EQ(program.finish(), 0);
}

// The frames a view's window lets fly (512 frames, which `seq` makes some
// 45 KB of lines of) overfill a pipe of kSmallPipe; it holds more than
// kFullPipe once they flood it (some 10 KB when its writer waits for room,
// its pages partly filled).
constexpr int kSmallPipe = 16 * 1024;
constexpr int kFullPipe = 8 * 1024;

// SIGTERM while a view's output frames fill the program's output and its
// client, still alive, reads none of them: the program drops what is not
// read within the runner's drain time and ends through its shutdown, with
// status 1 (output lost). The shutdown closes the terminal: the shell's
// last command, which ignores the hang-up that a mere end of the program
// would give it, ends with the program; and the recording the terminal
// held lists after the next start as one closed while it records does.
TEST(RecordingCommandsHeadless, ASignalEndsTheProgramWhileFramesFillAnOutputNobodyReads) {
  if (!test_support::in_keyring_session()) return;
  HostedApi peer;
  ASSERT_TRUE(peer.answering) << "the peer did not start";

  Json recording;
  pid_t shell_pid = 0;
  // The shell's group ends with the test, whatever the program left.
  struct GroupEnder {
    const pid_t& leader;
    ~GroupEnder() {
      if (leader > 0 && !process_ended(leader)) ::kill(-leader, SIGKILL);
    }
  } group_ender{shell_pid};
  {
    Program program;
    program.child().shrink_pipes(kSmallPipe);
    Json reference;
    Json attachment_id;
    ASSERT_NO_FATAL_FAILURE(start_attached_session(program, reference, attachment_id));
    recording = start_recording(program, reference, attachment_id);
    ASSERT_TRUE(recording.is_string());
    // The shell says its process id and waits for a line; then it becomes
    // a shell that floods the terminal and then sleeps, ignoring the
    // hang-up.
    ASSERT_TRUE(type_line(program, reference, attachment_id,
                          "trap '' HUP; echo \"sh\"\"ell=$$.\"; read go; "
                          "exec sh -c 'seq 1 200000; exec sleep 600'\n")["ok"]
                    .get<bool>());
    ASSERT_TRUE(program.wait_for_output_acking(reference, attachment_id, "shell="));
    const auto said_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (program.output().find('.', program.output().find("shell=")) == std::string::npos &&
           std::chrono::steady_clock::now() < said_by)
      program.read_a_message(std::chrono::milliseconds(50));
    shell_pid = std::atoi(program.output().c_str() + program.output().find("shell=") + 6);
    ASSERT_GT(shell_pid, 0) << program.output();
    // Every frame so far acknowledged, the window is whole again; the line that
    // starts the flood is the last thing sent, and nothing is read after it.
    ASSERT_TRUE(
        program.ack(reference, attachment_id, program.last_output_event())["ok"].get<bool>());
    program.send_only(write_request(reference, attachment_id, "\n"));
    const auto full_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (program.child().unread_output() < kFullPipe &&
           std::chrono::steady_clock::now() < full_by)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(program.child().unread_output(), kFullPipe);

    ASSERT_EQ(::kill(program.child().pid(), SIGTERM), 0);
    // The drain time, and room for the shutdown on a loaded machine.
    const auto ended_by =
        std::chrono::steady_clock::now() + shell::LineRunner::kDrainTime + std::chrono::seconds(15);
    while (!program.child().exited() && std::chrono::steady_clock::now() < ended_by)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool ended = program.child().exited();
    if (!ended) ::kill(program.child().pid(), SIGKILL);
    const int status = program.child().wait_exit();
    ASSERT_TRUE(ended) << "still running " << shell::LineRunner::kDrainTime.count() + 15
                       << " s after SIGTERM";
    EXPECT_EQ(status, 1);
  }
  EXPECT_TRUE(dies(shell_pid)) << "the terminal's shell outlived the program";

  Program program;
  Json reference;
  Json attachment_id;
  ASSERT_NO_FATAL_FAILURE(start_attached_session(program, reference, attachment_id));
  const Json listed = ended_recording(program, reference, recording);
  ASSERT_FALSE(listed.contains("missing")) << listed.dump();
  EXPECT_EQ(listed["verification"], "incomplete") << listed.dump();
  EXPECT_EQ(program.finish(), 0);
}

constexpr const char* kBackpressured = "Terminal input is backpressured; retry after drain.";

// Sends `text` as the window sends a paste: writes of at most 16,384 bytes,
// each offered again after a short wait while the answer is the
// backpressure sentence, acknowledging the output that arrives meanwhile.
// The writes that were answered that way, or -1 on another refusal.
int paste_as_the_window(Program& program, const Json& reference, const Json& attachment_id,
                        const std::string& text) {
  int backpressured = 0;
  Json acked;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  for (std::size_t at = 0; at < text.size();) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "still backpressured after 40 s, at byte " << at << " of " << text.size()
                    << ": "
                    << program
                           .call("terminal_control", {{"reference", reference},
                                                      {"attachmentId", attachment_id},
                                                      {"control", {{"kind", "inspect"}}}})
                           .dump();
      return -1;
    }
    const std::string piece = text.substr(at, 16384);
    const Json answer = type_line(program, reference, attachment_id, piece);
    const Json last = program.last_output_event();
    if (!last.is_null() && last != acked) {
      acked = last;
      program.ack(reference, attachment_id, acked);
    }
    if (answer["ok"].get<bool>()) {
      at += piece.size();
      continue;
    }
    if (answer["error"] != kBackpressured) {
      ADD_FAILURE() << answer.dump();
      return -1;
    }
    ++backpressured;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return backpressured;
}

// A paste of 1 MiB of 100-byte lines into a shell whose program reads only
// after 3 seconds: every line arrives, and the shell goes on.
TEST(TerminalInputHeadless, AMebibytePasteIntoABusyProgramArrivesWhole) {
  if (!test_support::in_keyring_session()) return;
  AttachedProgram started;
  ASSERT_NO_FATAL_FAILURE(start_program(started, start_attached_session));
  auto& [peer, program, reference, attachment_id] = started;

  ASSERT_TRUE(type_line(program, reference, attachment_id, "echo rea''dy; sleep 3; wc -l\n")["ok"]
                  .get<bool>());
  ASSERT_TRUE(program.wait_for_output("ready"));
  constexpr int kLines = 10486;  // 100 bytes each: just over 1 MiB
  std::string paste;
  for (int i = 0; i < kLines; ++i) paste += std::string(99, 'p') + "\n";
  const int backpressured = paste_as_the_window(program, reference, attachment_id, paste);
  ASSERT_GE(backpressured, 0);
  // The program was busy: the core asked the window to wait at least once.
  EXPECT_GT(backpressured, 0);
  // The end of input goes in as the window types it: the paste's last
  // writes may still fill the queue, so it too waits for room.
  ASSERT_GE(paste_as_the_window(program, reference, attachment_id, "\x04"), 0);
  // The count alone: the line discipline drops echoes it has no room to
  // write (its echo buffer holds 4 KiB), so under load the echoed paste
  // may lose the line end before it. Only the full count ends in these
  // digits.
  ASSERT_TRUE(
      program.wait_for_output_acking(reference, attachment_id, std::to_string(kLines) + "\r\n"));
  ASSERT_TRUE(type_line(program, reference, attachment_id, "echo al''ive\n")["ok"].get<bool>());
  EXPECT_TRUE(program.wait_for_output_acking(reference, attachment_id, "alive"));
  const Json inspected =
      value_of(program.call("terminal_control", {{"reference", reference},
                                                 {"attachmentId", attachment_id},
                                                 {"control", {{"kind", "inspect"}}}}));
  EXPECT_EQ(inspected["diagnostics"]["state"], "running") << inspected.dump();
  EXPECT_TRUE(inspected["diagnostics"]["error"].is_null()) << inspected.dump();
  EXPECT_EQ(program.finish(), 0);
}

// The request line giving `control` to the attachment.
Json control_request(const Json& reference, const Json& attachment, const Json& control) {
  return Json{
      {"window", "main"},
      {"cmd", "terminal_control"},
      {"args", {{"reference", reference}, {"attachmentId", attachment}, {"control", control}}}};
}

// Lines sent together, none waiting for the answer of the one before, as a
// client that types ahead sends them: a terminal's controls take effect in
// the order their lines came, whichever is read first (a write of more
// bytes takes longer to read). What a raw `cat` gives back is exactly the
// writes that were taken, in the order of their lines, for 200 pairs sent
// together and for bursts of 40 (a write refused because the terminal's
// input is full takes nothing and keeps no other from its place); in a
// burst of resizes each followed by an inspect, each inspect sees the size
// sent just before it, and the last size stands.
TEST(TerminalInputHeadless, ControlsSentTogetherTakeEffectInTheOrderTheirLinesCame) {
  if (!test_support::in_keyring_session()) return;
  AttachedProgram started;
  ASSERT_NO_FATAL_FAILURE(start_program(started, start_attached_session));
  auto& [peer, program, reference, attachment_id] = started;

  ASSERT_TRUE(
      type_line(program, reference, attachment_id, "stty raw -echo; echo re''ady:; cat\n")["ok"]
          .get<bool>());
  ASSERT_TRUE(program.wait_for_output("ready:"));
  // `cat` gives back what it reads from here on, after the line end of
  // `echo`, which may come later.
  const std::size_t start = program.output().find("ready:") + 6;
  std::string taken = "\n";
  if (!program.wait_for_output_bytes(start + 1, reference, attachment_id)) FAIL();
  if (program.output()[start] == '\r') taken = "\r\n";
  // Sends `texts` as writes on lines written together: how many the
  // terminal refused as full; what it took goes to `taken`, in line order.
  const auto write_together = [&](const std::vector<std::string>& texts) {
    std::vector<Json> lines;
    for (const std::string& text : texts)
      lines.push_back(write_request(reference, attachment_id, text));
    const auto ids = program.send_together(lines);
    const auto answers = program.answers_of(ids, reference, attachment_id);
    EXPECT_EQ(answers.size(), ids.size());
    int refused = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto found = answers.find(ids[i]);
      if (found == answers.end()) continue;
      if (found->second.value("ok", false)) {
        taken += texts[i];
      } else {
        EXPECT_EQ(found->second["error"], "Terminal input is backpressured; retry after drain.")
            << found->second.dump();
        ++refused;
      }
    }
    return refused;
  };

  // Two writes, the second one byte shorter than the first, 200 times.
  constexpr int kPairs = 200;
  int refused = 0;
  for (int pair = 0; pair < kPairs; ++pair) {
    const std::string n = std::to_string(pair);
    refused += write_together({"[" + n + "aa]", "[" + n + "b]"});
  }
  ASSERT_TRUE(program.wait_for_output_bytes(start + taken.size(), reference, attachment_id));
  const std::string pairs = program.output().substr(start);
  int reversed = 0;
  for (int pair = 0; pair < kPairs; ++pair) {
    const std::string n = std::to_string(pair);
    const std::size_t first = pairs.find("[" + n + "aa]");
    const std::size_t second = pairs.find("[" + n + "b]");
    if (first != std::string::npos && second != std::string::npos && second < first) ++reversed;
  }
  EXPECT_EQ(reversed, 0) << reversed << " of " << kPairs
                         << " pairs reached the terminal second first (" << refused
                         << " writes refused as full)";
  EXPECT_EQ(pairs, taken);

  // Bursts of 40 writes, each shorter than the one before.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> burst;
    for (int write = 0; write < 40; ++write)
      burst.push_back("{" + std::to_string(round) + "." + std::to_string(write) +
                      std::string(40 - write, '_') + "}");
    const int full = write_together(burst);
    ASSERT_TRUE(program.wait_for_output_bytes(start + taken.size(), reference, attachment_id));
    EXPECT_EQ(program.output().substr(start), taken)
        << "round " << round << " (" << full << " of 40 refused as full)";
  }

  // Bursts of resizes, each followed by an inspect.
  for (int round = 0; round < 3; ++round) {
    std::vector<Json> burst;
    std::vector<std::pair<int, int>> sizes;
    for (int step = 0; step < 20; ++step) {
      const int cols = 40 + 3 * step + round;
      const int rows = 10 + step;
      sizes.emplace_back(cols, rows);
      burst.push_back(
          control_request(reference, attachment_id,
                          {{"kind", "resize"}, {"size", {{"cols", cols}, {"rows", rows}}}}));
      burst.push_back(control_request(reference, attachment_id, {{"kind", "inspect"}}));
    }
    const auto ids = program.send_together(burst);
    const auto answers = program.answers_of(ids, reference, attachment_id);
    EXPECT_EQ(answers.size(), ids.size());
    for (const auto& [id, answer] : answers)
      EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    int out_of_order = 0;
    for (std::size_t step = 0; step < sizes.size(); ++step) {
      const auto found = answers.find(ids[2 * step + 1]);
      if (found == answers.end()) continue;
      const Json& snapshot = found->second["value"]["snapshot"];
      if (snapshot["cols"] != sizes[step].first || snapshot["rows"] != sizes[step].second)
        ++out_of_order;
    }
    EXPECT_EQ(out_of_order, 0) << "round " << round << ": " << out_of_order
                               << " of 20 inspects saw another size than the one sent before";
    const Json stands = inspect_session(program, reference, attachment_id)["snapshot"];
    EXPECT_EQ(stands["cols"], sizes.back().first) << "round " << round;
    EXPECT_EQ(stands["rows"], sizes.back().second) << "round " << round;
  }
  EXPECT_EQ(program.finish(), 0);
}

// With room for one terminal, a shell that exited is ended by a sign-out:
// after signing in again a new terminal starts, and the host counts what
// it lists.
TEST(TerminalHostHeadless, AnExitedShellLeavesWithItsAccount) {
  if (!test_support::in_keyring_session()) return;
  AttachedProgram started;
  ASSERT_NO_FATAL_FAILURE(start_program(started, start_attached_session));
  auto& [peer, program, reference, attachment_id] = started;

  const Json scope = reference["scope"];
  const Json limited = value_of(
      program.call("terminal_host", {{"origin", kOrigin}, {"scope", scope}, {"limit", 1}}));
  ASSERT_EQ(limited["max_sessions"], 1) << limited.dump();
  ASSERT_TRUE(type_line(program, reference, attachment_id, "exit\n")["ok"].get<bool>());
  ASSERT_EQ(wait_for_state(program, reference, attachment_id, "exited"), "exited");

  const Json logout = {{"url", std::string(kOrigin) + "/api/auth/logout"},
                       {"method", "POST"},
                       {"headers", {{"content-type", "application/json"}}},
                       {"body", {{"kind", "text"}, {"value", "{}"}}}};
  value_of(program.call("desktop_api_request", {{"request", logout}}));
  Json again;
  Json again_attachment;
  ASSERT_NO_FATAL_FAILURE(start_attached_session(program, again, again_attachment));
  EXPECT_NE(again["session_id"], reference["session_id"]);
  const Json host =
      value_of(program.call("terminal_host", {{"origin", kOrigin}, {"scope", scope}}));
  ASSERT_EQ(host["sessions"].size(), 1u) << host.dump();
  EXPECT_EQ(host["session_count"], host["sessions"].size()) << host.dump();
  EXPECT_EQ(host["sessions"][0]["session_id"], again["session_id"]) << host.dump();
  ASSERT_TRUE(
      type_line(program, again, again_attachment, "echo new-ter''minal\n")["ok"].get<bool>());
  EXPECT_TRUE(program.wait_for_output("new-terminal"));
  EXPECT_EQ(program.finish(), 0);
}

// The name of the thread of `pid` called `name`, and the system call it is
// in: its number, or -1 while it runs (or when there is no such thread).
long thread_system_call(pid_t pid, const std::string& name) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream comm(task.path() / "comm");
    std::string found;
    std::getline(comm, found);
    if (found != name) continue;
    std::ifstream call(task.path() / "syscall");
    std::string number;
    call >> number;
    return number == "running" || number.empty() ? -1 : std::stol(number);
  }
  return -1;
}

// The program with a home and a data directory of its own under `root`.
std::vector<std::string> program_at(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "home");
  std::filesystem::create_directories(root / "data");
  return {"/usr/bin/env", "HOME=" + (root / "home").string(),
          "XDG_DATA_HOME=" + (root / "data").string(), test_support::binary_path("tessaline"),
          "--headless"};
}

// A client that reads the output and writes each acknowledgement on one
// thread, with pipes of a page each way, takes twenty `cat`s of 4 MiB to
// the end: the runner never writes output on the thread that reads the
// acknowledgements, so neither side can wait for the other for good. A
// runner that did stalls within its first 2 MiB (the output pipe is full
// nearly all the time, so the reading thread waits to write while the
// client waits to write a page of acknowledgements), which even one `cat`
// outlasts; twenty of them cross as many ends and starts of a stream. More
// bytes would find no other stall: their time is the pseudo terminal's and
// this client's per byte.
TEST(TerminalFlowHeadless, AOneThreadClientAcknowledgingEachFrameNeverStalls) {
  if (!test_support::in_keyring_session(std::chrono::seconds(240))) return;
  HostedApi peer;
  ASSERT_TRUE(peer.answering) << "the peer did not start";
  test_support::TempDir scratch;
  const std::filesystem::path big = scratch.path() / "big";
  {
    std::ofstream out(big, std::ios::binary);
    std::string line;
    for (int i = 0; i < 63; ++i) line.push_back(static_cast<char>('0' + i % 43));
    line.push_back('\n');
    for (std::size_t written = 0; written < 4u << 20; written += line.size()) out << line;
  }
  Program program(program_at(scratch.path()));
  Json reference;
  Json attachment_id;
  ASSERT_NO_FATAL_FAILURE(start_attached_session(program, reference, attachment_id));
  program.child().shrink_pipes(4096);
  ASSERT_TRUE(
      type_line(program, reference, attachment_id,
                "for i in $(seq 20); do cat '" + big.string() + "'; done; echo all-d''one\n")["ok"]
          .get<bool>());
  int refused = 0;
  EXPECT_TRUE(program.ack_each_output_until(reference, attachment_id, "all-done\r\n",
                                            std::chrono::seconds(30), refused))
      << "the output stalled";
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(program.finish(), 0);
}

// A recorded session with a line recorded and the prompt after it drawn,
// for the tests that hold the recording storage lock. The prompt is recorded
// before the lock is taken: a recording that cannot be written ends its
// session, and a prompt drawn late would meet the held lock. The new prompt
// shows only once drawn.
void start_recorded_session(Program& program, Json& reference, Json& attachment_id) {
  ASSERT_NO_FATAL_FAILURE(start_attached_session(program, reference, attachment_id));
  ASSERT_TRUE(start_recording(program, reference, attachment_id).is_string());
  ASSERT_TRUE(
      type_line(program, reference, attachment_id, "echo rec''orded; PS1='do''ne> '\n")["ok"]
          .get<bool>());
  ASSERT_TRUE(program.wait_for_output_acking(reference, attachment_id, "done> "));
}

// The stand-in, and a program with a home and data directory of its own
// whose first session records.
struct RecordedProgram {
  HostedApi peer;
  test_support::TempDir scratch;
  Program program{program_at(scratch.path())};
  Json reference;
  Json attachment_id;
};

// The recording store's lock file under the data directory `data`.
std::filesystem::path storage_lock_under(const std::filesystem::path& data) {
  std::filesystem::path lock_file;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data))
    if (entry.path().filename() == ".storage.lock") lock_file = entry.path();
  return lock_file;
}

// Waits until the session's reader, recording what it read, sleeps between
// its tries for the storage lock, with the session's state held.
void wait_for_reader_waiting_for_lock(Program& program) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (thread_system_call(program.child().pid(), "terminal-reader") != SYS_clock_nanosleep &&
         thread_system_call(program.child().pid(), "terminal-reader") != SYS_nanosleep) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the reader never waited";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The request line acknowledging output `event` of `attachment`.
Json ack_request(const Json& reference, const Json& attachment, const Json& event) {
  return Json{{"window", "main"},
              {"cmd", "terminal_control"},
              {"args",
               {{"reference", reference},
                {"attachmentId", attachment},
                {"control",
                 {{"kind", "ack"},
                  {"sequence", event["sequence"]},
                  {"end_offset", event["end_offset"]}}}}}};
}

// While a recorded session's output waits for the recording storage lock,
// which another process holds, the session's state is held with it: an
// acknowledgement waits for the state, and a request read after it is
// answered all the same, before the lock is let go.
TEST(TerminalFlowHeadless, ARequestIsAnsweredWhileAnAcknowledgementWaitsForStorage) {
  if (!test_support::in_keyring_session()) return;
  RecordedProgram started;
  ASSERT_NO_FATAL_FAILURE(start_program(started, start_recorded_session));
  auto& [peer, scratch, program, reference, attachment_id] = started;
  const std::filesystem::path lock_file = storage_lock_under(scratch.path() / "data");
  ASSERT_FALSE(lock_file.empty());

  test_support::LockHolder holder(lock_file);
  ASSERT_TRUE(holder.held());
  // The write's answer reads the session's state after the bytes went out,
  // so it may wait for the reader, which records their echo, like the
  // acknowledgement: it is not waited for, or the lock's wait could end first.
  const int typed = program.send_only(write_request(reference, attachment_id, "echo wa''ited\n"));
  ASSERT_NO_FATAL_FAILURE(wait_for_reader_waiting_for_lock(program));
  const int ack =
      program.send_only(ack_request(reference, attachment_id, program.last_output_event()));
  const int unrelated = program.send_only(
      {{"window", "main"},
       {"cmd", "terminal_remote_profiles"},
       {"args", {{"origin", kOrigin}, {"scope", reference["scope"]}, {"operation", "list"}}}});
  std::vector<int> before;
  // Well inside the writer's wait for the lock, which then gives up.
  const Json answered = program.answer_of(unrelated, std::chrono::milliseconds(2'000), before);
  EXPECT_NE(answered.value("error", ""), "no answer") << answered.dump();
  EXPECT_EQ(std::count(before.begin(), before.end(), ack), 0)
      << "the acknowledgement did not wait for the session";
  holder.release();
  holder.join();
  std::vector<int> after;
  EXPECT_TRUE(
      value_of(program.answer_of(ack, std::chrono::seconds(20), after)).contains("diagnostics"));
  EXPECT_EQ(std::count(before.begin(), before.end(), typed) +
                std::count(after.begin(), after.end(), typed),
            1)
      << "the write was not answered before the acknowledgement";
  EXPECT_TRUE(program.wait_for_output_acking(reference, attachment_id, "waited\r\n"));
  EXPECT_EQ(program.finish(), 0);
}

// A view of one session: its reference, its attachment and its prompt.
struct View {
  Json reference;
  Json attachment;
  std::string prompt;
};

// Another session of the workspace `reference` names, on view channel
// `channel`, recorded when `recorded`, with its prompt ("chN> ") drawn (and
// recorded) before the test takes the storage lock.
void start_session_on_channel(Program& program, const Json& reference, int channel, bool recorded,
                              View& view) {
  const Json session = value_of(program.call(
      "terminal_register_session",
      {{"origin", kOrigin}, {"scope", reference["scope"]}, {"deviceId", reference["device_id"]}}));
  view.reference = reference;
  view.reference["session_id"] = session["session_id"];
  value_of(program.call("terminal_start",
                        {{"reference", view.reference}, {"size", {{"cols", 80}, {"rows", 24}}}}));
  const Json attached = value_of(
      program.call("terminal_attach", {{"reference", view.reference},
                                       {"readOnly", false},
                                       {"output", "__CHANNEL__:" + std::to_string(channel)}}));
  ASSERT_TRUE(attached.contains("id")) << attached.dump();
  view.attachment = attached["id"];
  if (recorded) {
    ASSERT_TRUE(start_recording(program, view.reference, view.attachment).is_string());
  }
  const std::string name = "ch" + std::to_string(channel);
  view.prompt = name + "> ";
  ASSERT_TRUE(type_line(program, view.reference, view.attachment, "PS1='" + name + "''> '\n")["ok"]
                  .get<bool>());
  ASSERT_TRUE(program.wait_for_output(view.prompt));
}

// The program's session readers that wait for the storage lock at this
// instant, each with its session's state held: they are added to `waiting`,
// by thread id. The first in line sleeps between its tries of the lock file;
// the others of this process wait for their turn on a condition variable.
void note_readers_waiting_for_lock(pid_t pid, std::set<std::string>& waiting) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "terminal-reader") continue;
    std::ifstream call(task.path() / "syscall");
    std::string number;
    call >> number;
    if (number == std::to_string(SYS_clock_nanosleep) || number == std::to_string(SYS_nanosleep) ||
        number == std::to_string(SYS_futex))
      waiting.insert(task.path().filename().string());
  }
}

// The answer to `id` within 20 s, or {"ok": true} when it is among the
// answers `seen` so far; every answer read on the way joins `seen`.
Json answer_once(Program& program, int id, std::vector<int>& seen) {
  if (std::count(seen.begin(), seen.end(), id) > 0) return Json{{"ok", true}};
  return program.answer_of(id, std::chrono::seconds(20), seen);
}

// With the store's lock held by another process, a write to each of the
// recorded sessions, whose readers then wait for the lock with their
// sessions' state held, and two more writes to each, in flight; then a write
// to a session that does not record is answered within a second. The lock
// is let go well inside the readers' 3 s: a recorder that waits longer fails
// and ends its session. Each session's last line is shown, so recorded,
// before it returns.
void expect_answered_beside_held_sessions(Program& program, const std::filesystem::path& lock_file,
                                          const std::vector<View>& recorded, const View& free) {
  const std::string held = std::to_string(recorded.size()) + " recorded sessions held";
  // The second line of each session in this round, as its shell prints it.
  const auto line_of = [&](const View& view) {
    return std::to_string(recorded.size()) + "-" + std::to_string(&view - recorded.data());
  };
  std::vector<int> seen;
  std::vector<int> writes;
  Json written;
  {
    test_support::LockHolder holder(lock_file);
    ASSERT_TRUE(holder.held());
    for (const View& view : recorded)
      writes.push_back(
          program.send_only(write_request(view.reference, view.attachment, "echo fi''rst\n")));
    // A reader between two of its tries is awake: each counts once it has
    // been seen asleep between them.
    std::set<std::string> waiting;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (waiting.size() < recorded.size() && std::chrono::steady_clock::now() < deadline) {
      note_readers_waiting_for_lock(program.child().pid(), waiting);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(waiting.size(), recorded.size()) << held << ": not every reader waited for the lock";
    for (const char* typed : {"sec''ond", "th''ird"}) {
      for (const View& view : recorded)
        writes.push_back(program.send_only(
            write_request(view.reference, view.attachment,
                          "echo " + std::string(typed) + "-" + line_of(view) + "\n")));
    }
    const int write =
        program.send_only(write_request(free.reference, free.attachment, "echo fr''ee\n"));
    written = program.answer_of(write, std::chrono::milliseconds(1'000), seen);
    holder.release();
    holder.join();
  }
  EXPECT_TRUE(written.value("ok", false)) << held << ": " << written.dump();
  for (const int id : writes) {
    const Json answered = answer_once(program, id, seen);
    EXPECT_TRUE(answered.value("ok", false)) << held << ": " << answered.dump();
  }
  for (const View& view : recorded) {
    EXPECT_TRUE(program.wait_for_output("third-" + line_of(view) + "\r\n"))
        << held << ": a recorded session did not go on";
  }
}

// Two sessions, the first recorded: while its output waits for the
// recording storage lock, which another process holds, and its
// acknowledgement waits for it, the second session's write and its own
// acknowledgement are answered at once: one terminal never waits for
// another. Nor for the storage: reads of it that wait for the same lock, more
// of them than the program has blocking threads (the recordings panel asks
// one after each listing), are sent before the write.
TEST(TerminalFlowHeadless, ASessionIsAnsweredWhileAnotherSessionWaitsForStorage) {
  if (!test_support::in_keyring_session()) return;
  RecordedProgram started;
  ASSERT_NO_FATAL_FAILURE(start_program(started, start_recorded_session));
  auto& [peer, scratch, program, reference, attachment_id] = started;
  // The other session, on channel 2, with its prompt drawn.
  const Json session = value_of(program.call(
      "terminal_register_session",
      {{"origin", kOrigin}, {"scope", reference["scope"]}, {"deviceId", reference["device_id"]}}));
  Json other = reference;
  other["session_id"] = session["session_id"];
  value_of(program.call("terminal_start",
                        {{"reference", other}, {"size", {{"cols", 80}, {"rows", 24}}}}));
  const Json other_attachment = value_of(program.call(
      "terminal_attach", {{"reference", other}, {"readOnly", false}, {"output", "__CHANNEL__:2"}}));
  ASSERT_TRUE(other_attachment.contains("id")) << other_attachment.dump();
  ASSERT_TRUE(
      type_line(program, other, other_attachment["id"], "echo oth''er\n")["ok"].get<bool>());
  ASSERT_TRUE(program.wait_for_output("other\r\n"));
  const std::filesystem::path lock_file = storage_lock_under(scratch.path() / "data");
  ASSERT_FALSE(lock_file.empty());

  test_support::LockHolder holder(lock_file);
  ASSERT_TRUE(holder.held());
  // Not waited for: its answer may wait for the first session's reader.
  const int first_write =
      program.send_only(write_request(reference, attachment_id, "echo wa''ited\n"));
  ASSERT_NO_FATAL_FAILURE(wait_for_reader_waiting_for_lock(program));
  const int waiting =
      program.send_only(ack_request(reference, attachment_id, program.last_output_event_of(1)));
  std::vector<int> storage_reads;
  for (int i = 0; i < 8; ++i) {
    storage_reads.push_back(
        program.send_only({{"window", "main"},
                           {"cmd", "terminal_recording_storage"},
                           {"args", {{"reference", reference}, {"action", {{"kind", "read"}}}}}}));
  }
  const int write = program.send_only(write_request(other, other_attachment["id"], "echo b\n"));
  const int other_ack = program.send_only(
      ack_request(other, other_attachment["id"], program.last_output_event_of(2)));
  // Well inside the writer's wait for the lock, which then gives up; the
  // acknowledgement, answered on the lane, may come first.
  std::vector<int> before;
  const Json written = program.answer_of(write, std::chrono::milliseconds(2'000), before);
  EXPECT_TRUE(written.value("ok", false)) << written.dump();
  if (std::count(before.begin(), before.end(), other_ack) == 0) {
    const Json acknowledged =
        program.answer_of(other_ack, std::chrono::milliseconds(2'000), before);
    EXPECT_TRUE(acknowledged.value("ok", false)) << acknowledged.dump();
  }
  EXPECT_EQ(std::count(before.begin(), before.end(), waiting), 0)
      << "the first session's acknowledgement did not wait for its session";
  EXPECT_EQ(std::count(before.begin(), before.end(), storage_reads.front()), 0)
      << "the storage was read while its lock was held";
  holder.release();
  holder.join();
  std::vector<int> after;
  EXPECT_TRUE(value_of(program.answer_of(waiting, std::chrono::seconds(20), after))
                  .contains("diagnostics"));
  for (const int read : storage_reads) {
    if (std::count(before.begin(), before.end(), read) +
        std::count(after.begin(), after.end(), read))
      continue;
    const Json answered = program.answer_of(read, std::chrono::seconds(20), after);
    EXPECT_NE(answered.value("error", ""), "no answer") << answered.dump();
  }
  EXPECT_EQ(std::count(before.begin(), before.end(), first_write) +
                std::count(after.begin(), after.end(), first_write),
            1)
      << "the first session's write was not answered before its acknowledgement";

  // More recorded sessions held than the session pool has threads, each
  // with controls in flight: the other session is answered all the same.
  std::vector<View> recorded = {{reference, attachment_id, "done> "}};
  for (int channel = 3; channel <= 7; ++channel) {
    View view;
    ASSERT_NO_FATAL_FAILURE(start_session_on_channel(program, reference, channel, true, view));
    recorded.push_back(view);
  }
  const View free{other, other_attachment["id"], ""};
  for (const std::size_t held : {4u, 6u}) {
    ASSERT_NO_FATAL_FAILURE(expect_answered_beside_held_sessions(
        program, lock_file, std::vector<View>(recorded.begin(), recorded.begin() + held), free));
  }

  // Storage reads wait for the lock, more of them than any pool has
  // threads; a new tab's start and attach, the host's listing, a close and
  // a sign-in are answered all the same, each while the reads still wait.
  // Each read ends on its own once the store's lock wait (3 s) is over, so
  // a call queued behind them would be answered only after a read: the
  // order tells, where a bound of the test's own would also count a moment
  // the machine stood still. No read ends before the sign-in, and one the
  // sign-in ends is refused: none is answered while its lock is held.
  const Json registered = value_of(program.call(
      "terminal_register_session",
      {{"origin", kOrigin}, {"scope", reference["scope"]}, {"deviceId", reference["device_id"]}}));
  Json fresh = reference;
  fresh["session_id"] = registered["session_id"];
  std::vector<int> seen;
  std::vector<int> reads;
  {
    test_support::LockHolder reads_held(lock_file);
    ASSERT_TRUE(reads_held.held());
    for (int i = 0; i < 8; ++i) {
      reads.push_back(program.send_only(
          {{"window", "main"},
           {"cmd", "terminal_recording_storage"},
           {"args", {{"reference", reference}, {"action", {{"kind", "read"}}}}}}));
    }
    const auto answered_while_reads_wait = [&](const std::string& what, const Json& request) {
      const Json answer =
          program.answer_of(program.send_only(request), std::chrono::seconds(20), seen);
      EXPECT_TRUE(answer.value("ok", false)) << what << " behind storage reads: " << answer.dump();
      EXPECT_TRUE(std::none_of(reads.begin(), reads.end(),
                               [&](int read) { return std::ranges::count(seen, read) > 0; }))
          << what << " was answered only after a storage read ended";
      return answer.value("value", Json());
    };
    answered_while_reads_wait(
        "a start", {{"window", "main"},
                    {"cmd", "terminal_start"},
                    {"args", {{"reference", fresh}, {"size", {{"cols", 80}, {"rows", 24}}}}}});
    const Json attached = answered_while_reads_wait(
        "an attach",
        {{"window", "main"},
         {"cmd", "terminal_attach"},
         {"args", {{"reference", fresh}, {"readOnly", false}, {"output", "__CHANNEL__:8"}}}});
    answered_while_reads_wait("the host's listing",
                              {{"window", "main"},
                               {"cmd", "terminal_host"},
                               {"args", {{"origin", kOrigin}, {"scope", reference["scope"]}}}});
    answered_while_reads_wait("a close",
                              {{"window", "main"},
                               {"cmd", "terminal_control"},
                               {"args",
                                {{"reference", fresh},
                                 {"attachmentId", attached.is_object() ? attached["id"] : Json()},
                                 {"control", {{"kind", "close"}}}}}});
    // Last: a sign-in moves the account on, which ends every session and
    // any read still at its access check, whose answer, a refusal, may then
    // come first.
    std::map<int, Json> passed;
    const Json signed_in = program.answer_of(
        program.send_only(
            {{"window", "main"}, {"cmd", "desktop_api_request"}, {"args", login_args()}}),
        std::chrono::seconds(20), seen, &passed);
    EXPECT_TRUE(signed_in.value("ok", false))
        << "a sign-in behind storage reads: " << signed_in.dump();
    for (const int read : reads) {
      if (passed.contains(read)) {
        EXPECT_FALSE(passed[read].value("ok", false))
            << "the storage was read while its lock was held: " << passed[read].dump();
      }
    }
    reads_held.release();
    reads_held.join();
  }
  for (const int read : reads) {
    const Json answered = answer_once(program, read, seen);
    EXPECT_NE(answered.value("error", ""), "no answer") << answered.dump();
  }
  EXPECT_EQ(program.finish(), 0);
}

// With a recorded session's output waiting for the recording storage lock,
// which another process holds, and its reader holding the session's state
// meanwhile: the Local AI page choosing a terminal or switching the feature
// off (each drops every session's live capture, the held one's too), then a
// write to another session, answered within a second; and a new tab started,
// within a second (each start drops the sessions closed before it). The live
// actions answer once the lock is let go. Each round lets the lock go well
// inside the reader's 3 s.
TEST(TerminalFlowHeadless, ALiveReaderChangeAndANewTabDoNotWaitForASessionWaitingForStorage) {
  if (!test_support::in_keyring_session()) return;
  RecordedProgram started;
  ASSERT_NO_FATAL_FAILURE(start_program(started, start_recorded_session));
  auto& [peer, scratch, program, reference, attachment_id] = started;
  View free;
  ASSERT_NO_FATAL_FAILURE(start_session_on_channel(program, reference, 2, false, free));
  const std::filesystem::path lock_file = storage_lock_under(scratch.path() / "data");
  ASSERT_FALSE(lock_file.empty());
  const Json registered = value_of(program.call(
      "terminal_register_session",
      {{"origin", kOrigin}, {"scope", reference["scope"]}, {"deviceId", reference["device_id"]}}));
  Json fresh = reference;
  fresh["session_id"] = registered["session_id"];
  const auto live = [&](Json action) {
    return Json{{"window", "main"},
                {"cmd", "terminal_context"},
                {"args",
                 {{"reference", free.reference},
                  {"action", {{"kind", "local_ai"}, {"action", std::move(action)}}}}}};
  };
  struct Round {
    std::string what;
    Json request;
    // For a live action: its state once answered; a start is answered
    // within the second itself.
    std::string live_state;
  };
  const std::vector<Round> rounds = {
      {"selecting a terminal", live({{"kind", "select"}, {"attachment_id", free.attachment}}),
       "selected"},
      {"switching local analysis off", live({{"kind", "disable"}}), "unavailable"},
      {"a new tab's start",
       {{"window", "main"},
        {"cmd", "terminal_start"},
        {"args", {{"reference", fresh}, {"size", {{"cols", 80}, {"rows", 24}}}}}},
       ""},
  };
  int line = 0;
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.what);
    std::vector<int> seen;
    int held_write = 0;
    int asked = 0;
    {
      test_support::LockHolder holder(lock_file);
      ASSERT_TRUE(holder.held());
      held_write = program.send_only(
          write_request(reference, attachment_id, "echo he''ld-" + std::to_string(++line) + "\n"));
      ASSERT_NO_FATAL_FAILURE(wait_for_reader_waiting_for_lock(program));
      asked = program.send_only(round.request);
      const auto begun = std::chrono::steady_clock::now();
      const Json answered =
          round.live_state.empty()
              ? program.answer_of(asked, std::chrono::milliseconds(1'000), seen)
              : program.answer_of(
                    program.send_only(write_request(free.reference, free.attachment, "echo b\n")),
                    std::chrono::milliseconds(1'000), seen);
      EXPECT_TRUE(answered.value("ok", false))
          << (round.live_state.empty() ? "the start" : "the other session's write") << " after "
          << std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - begun)
                 .count()
          << " ms: " << answered.dump();
      holder.release();
      holder.join();
    }
    if (!round.live_state.empty() && std::count(seen.begin(), seen.end(), asked) == 0) {
      const Json answered = program.answer_of(asked, std::chrono::seconds(20), seen);
      EXPECT_EQ(value_of(answered), Json({{"state", round.live_state}})) << answered.dump();
    }
    EXPECT_TRUE(answer_once(program, held_write, seen).value("ok", false));
    EXPECT_TRUE(program.wait_for_output("held-" + std::to_string(line) + "\r\n"))
        << "the recorded session did not go on";
  }
  EXPECT_EQ(program.finish(), 0);
}

// The arguments of an attach of `reference` on view channel `channel`.
Json attach_request(const Json& reference, int channel) {
  return {{"window", "main"},
          {"cmd", "terminal_attach"},
          {"args",
           {{"reference", reference},
            {"readOnly", false},
            {"output", "__CHANNEL__:" + std::to_string(channel)}}}};
}

// A keyring that crashed and was started again (unlocked with the same
// password) no longer knows the transfer sessions its clients opened: each
// attach after a restart still reads its device key.
TEST(KeyringHeadless, AnAttachAfterTheKeyringRestartsIsAnswered) {
  if (!test_support::in_keyring_session(std::chrono::seconds(120))) return;
  AttachedProgram started;
  ASSERT_NO_FATAL_FAILURE(start_program(started, start_attached_session));
  auto& [peer, program, reference, attachment_id] = started;
  for (int restart = 1; restart <= 3; ++restart) {
    ASSERT_TRUE(test_support::restart_keyring()) << "restart " << restart;
    for (int attach = 0; attach < 2; ++attach) {
      const Json answer = program.send(attach_request(reference, 2 * restart + attach));
      EXPECT_TRUE(answer.value("ok", false))
          << "attach " << attach + 1 << " after restart " << restart << ": " << answer.dump();
    }
  }
  EXPECT_EQ(program.finish(), 0);
}

// A keyring that stopped answering (SIGSTOP) holds only what reads it: the
// host's listing and a hosted-API request with its sign-in in memory are
// answered at once beside four attaches that wait for their device keys.
// Those queue behind the process's one key lock, and each read, from its
// start (the answer before it), gives up within the reader's bound, with
// no second wait in libsecret after it.
TEST(KeyringHeadless, AStoppedKeyringHoldsOnlyTheRequestsThatReadIt) {
  if (!test_support::in_keyring_session(std::chrono::seconds(120))) return;
  AttachedProgram started;
  ASSERT_NO_FATAL_FAILURE(start_program(started, start_attached_session));
  auto& [peer, program, reference, attachment_id] = started;
  StoppedKeyring keyring;
  ASSERT_TRUE(keyring.stopped()) << "the keyring could not be stopped";

  using Clock = std::chrono::steady_clock;
  // Past the bound: the answer's own trip and the attach's hosted-API call.
  const auto per_read = platform::kSecretServiceBound + std::chrono::seconds(2);
  std::vector<int> attaches;
  for (int i = 0; i < 4; ++i)
    attaches.push_back(program.send_only(attach_request(reference, 2 + i)));
  const auto attaches_sent = Clock::now();
  const Json me = identity_request();
  const struct {
    const char* what;
    Json request;
  } free_requests[] = {
      {"the host's listing",
       {{"window", "main"},
        {"cmd", "terminal_host"},
        {"args", {{"origin", kOrigin}, {"scope", reference["scope"]}}}}},
      {"a hosted-API request signed in",
       {{"window", "main"}, {"cmd", "desktop_api_request"}, {"args", {{"request", me}}}}},
  };
  std::vector<int> seen;
  for (const auto& request : free_requests) {
    const Json answer = program.answer_of(program.send_only(request.request),
                                          std::chrono::milliseconds(1'000), seen);
    EXPECT_TRUE(answer.value("ok", false))
        << request.what << " beside a stopped keyring: " << answer.dump();
  }
  // The reads take the key lock in no set order: each answer, whichever
  // attach it is, ends the read that held the lock and starts the next.
  std::vector<Clock::time_point> answered;
  for (const int id : seen)
    if (std::count(attaches.begin(), attaches.end(), id) != 0) answered.push_back(Clock::now());
  std::vector<int> unanswered;
  for (const int id : attaches)
    if (std::count(seen.begin(), seen.end(), id) == 0) unanswered.push_back(id);
  const auto deadline = attaches_sent + static_cast<long>(attaches.size()) * per_read;
  while (!unanswered.empty() && Clock::now() < deadline) {
    const auto line = program.child().read_line(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!line) break;
    const Json message = Json::parse(*line);
    if (message.contains("channel") || !message["id"].is_number()) continue;
    const auto found = std::find(unanswered.begin(), unanswered.end(), message["id"].get<int>());
    if (found == unanswered.end()) continue;
    EXPECT_FALSE(message.value("ok", true)) << message.dump();
    unanswered.erase(found);
    answered.push_back(Clock::now());
  }
  EXPECT_TRUE(unanswered.empty()) << unanswered.size() << " of the attaches not answered within "
                                  << attaches.size() << " reads' bounds";
  auto read_started = attaches_sent;
  for (std::size_t i = 0; i < answered.size(); ++i) {
    EXPECT_LE(answered[i] - read_started, per_read)
        << "read " << i + 1 << " took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(answered[i] - read_started).count()
        << " ms";
    read_started = answered[i];
  }

  ASSERT_TRUE(keyring.resume()) << "the keyring could not be resumed";
  const Json again = program.send(attach_request(reference, 7));
  EXPECT_TRUE(again.value("ok", false)) << "after the keyring resumed: " << again.dump();
  EXPECT_EQ(program.finish(), 0);
}

// A keyring that stopped answering (SIGSTOP) holds no request longer than
// its own bound, however many read it at once: ten views attaching, the
// Recordings page's four listings, a new tab's start, a policy
// synchronisation, a sign-in (whose save waits for the keyring) and a
// sign-out (whose removal does) are each answered within the bound of
// their own sending, and the host's listing before any of them.
// The reads queue behind the process's one device-key lock: once one has
// run out of time, those after it are answered at once. And the keyring,
// resumed, holds no transfer session of the program's: one whose opening
// it answered late is closed when that answer comes.
TEST(KeyringHeadless, EveryRequestThatReadsAStoppedKeyringIsAnsweredWithinItsOwnBound) {
  if (!test_support::in_keyring_session(std::chrono::seconds(240))) return;
  AttachedProgram started;
  ASSERT_NO_FATAL_FAILURE(start_program(started, start_attached_session));
  auto& [peer, program, reference, attachment_id] = started;
  // The new tab's session, registered while the keyring answers.
  const Json tab = value_of(program.call(
      "terminal_register_session",
      {{"origin", kOrigin}, {"scope", reference["scope"]}, {"deviceId", reference["device_id"]}}));
  Json new_tab = reference;
  new_tab["session_id"] = tab["session_id"];
  const std::optional<std::size_t> sessions_before = test_support::keyring_open_sessions();
  ASSERT_TRUE(sessions_before);

  StoppedKeyring keyring;
  ASSERT_TRUE(keyring.stopped()) << "the keyring could not be stopped";

  using Clock = std::chrono::steady_clock;
  const Json logout = {{"url", std::string(kOrigin) + "/api/auth/logout"},
                       {"method", "POST"},
                       {"headers", {{"content-type", "application/json"}}},
                       {"body", {{"kind", "text"}, {"value", "{}"}}}};
  struct Sent {
    std::string what;
    Clock::time_point at;
    std::optional<Clock::time_point> answered;
  };
  std::map<int, Sent> sent;
  const auto send = [&](std::string what, Json request) {
    const int id = program.send_only(std::move(request));
    sent[id] = Sent{std::move(what), Clock::now(), std::nullopt};
  };
  for (int i = 0; i < 10; ++i)
    send("attach " + std::to_string(i + 1), attach_request(reference, 2 + i));
  for (int i = 0; i < 4; ++i)
    send("listing " + std::to_string(i + 1),
         command("terminal_recordings", {{"reference", reference}}));
  send("the new tab's start",
       command("terminal_start", {{"reference", new_tab}, {"size", {{"cols", 80}, {"rows", 24}}}}));
  send("the policy synchronisation",
       command("terminal_policy_sync", {{"origin", kOrigin}, {"scope", reference["scope"]}}));
  // The listing reads no keyring: it is answered before the first read
  // runs out of its bound, so before any request above, however long a busy
  // machine takes to run it (a listing queued behind the reads would come
  // after them).
  std::vector<int> seen;
  const Json host =
      program.answer_of(program.send_only(command(
                            "terminal_host", {{"origin", kOrigin}, {"scope", reference["scope"]}})),
                        4 * platform::kSecretServiceBound, seen);
  EXPECT_TRUE(host.value("ok", false)) << "the host's listing beside them: " << host.dump();
  const auto answered_first =
      std::ranges::count_if(seen, [&](int id) { return sent.contains(id); });
  EXPECT_EQ(answered_first, 0) << "the host's listing was answered after " << answered_first
                               << " of the requests that read the stopped keyring";
  for (const int id : seen)
    if (sent.contains(id)) sent[id].answered = Clock::now();
  // Sent last, each its own read of the keyring: the sign-in's save and the
  // sign-out's removal wait for it (what waits behind a save is the sibling
  // case's).
  send("the sign-in", command("desktop_api_request", login_args()));
  send("the sign-out", command("desktop_api_request", {{"request", logout}}));

  // Past the bound: the answer's own trip and the hosted-API calls before
  // the read.
  const auto bound = platform::kSecretServiceBound + std::chrono::seconds(2);
  const auto give_up = Clock::now() + 4 * bound;
  const auto unanswered = [&] {
    return std::count_if(sent.begin(), sent.end(),
                         [](const auto& entry) { return !entry.second.answered; });
  };
  while (unanswered() > 0 && Clock::now() < give_up) {
    const auto line = program.child().read_line(
        std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()));
    if (!line) break;
    const Json message = Json::parse(*line);
    if (message.contains("channel") || !message["id"].is_number()) continue;
    const auto found = sent.find(message["id"].get<int>());
    if (found != sent.end() && !found->second.answered) found->second.answered = Clock::now();
  }
  for (const auto& [id, request] : sent) {
    if (!request.answered) {
      ADD_FAILURE()
          << request.what << " not answered within "
          << std::chrono::duration_cast<std::chrono::seconds>(give_up - request.at).count() << " s";
      continue;
    }
    EXPECT_LE(*request.answered - request.at, bound)
        << request.what << " answered after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(*request.answered - request.at)
               .count()
        << " ms";
  }

  ASSERT_TRUE(keyring.resume()) << "the keyring could not be resumed";
  // The keyring answers what waited for it, the openings among it, and the
  // program closes each session it was given late.
  std::optional<std::size_t> sessions_after;
  const auto settle = Clock::now() + std::chrono::seconds(20);
  do {
    sessions_after = test_support::keyring_open_sessions();
    if (sessions_after && *sessions_after <= *sessions_before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (Clock::now() < settle);
  ASSERT_TRUE(sessions_after);
  EXPECT_EQ(*sessions_after, *sessions_before)
      << "transfer sessions left open at the keyring after it resumed";
  EXPECT_EQ(program.finish(), 0);
}

// Every request under one workspace of the hosted API answered a byte
// every half second, its head at once: the peer's part of a slow network.
// Made before the peer, so that a trickle still running when the test ends
// (it ends when its client goes) finds it.
class TricklingWorkspace {
 public:
  static constexpr const char* kWorkspace = "workspace-trickling";

  TricklingWorkspace() = default;
  void serve_on(test_support::hosted_api::Peer& peer) {
    const std::string under = std::string("/api/terminal/tenants/[^/]+/workspaces/") + kWorkspace;
    for (const char* method : {"GET", "POST"})
      peer.route(method, under + "(/.*)?",
                 [this](const httplib::Request&, httplib::Response& reply) {
                   ++arrived_;
                   reply.set_chunked_content_provider(
                       "application/json", [this](std::size_t, httplib::DataSink& sink) {
                         std::unique_lock hold(mutex_);
                         if (wake_.wait_for(hold, std::chrono::milliseconds(500),
                                            [this] { return released_; }))
                           return false;
                         return sink.write(" ", 1);
                       });
                 });
  }
  TricklingWorkspace(const TricklingWorkspace&) = delete;
  TricklingWorkspace& operator=(const TricklingWorkspace&) = delete;

  // Whether `count` requests have reached the trickle within 20 s.
  bool reached_by(int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (arrived_.load() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return arrived_.load() >= count;
  }
  void release() {
    {
      std::lock_guard hold(mutex_);
      released_ = true;
    }
    wake_.notify_all();
  }

 private:
  std::atomic<int> arrived_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool released_ = false;  // guarded by mutex_
};

// Network work that waits long holds no keyring read: with more requests
// trickling from the hosted API than the keyring pool has threads (policy
// synchronisations, or the context command's actions, each waiting for a
// workspace that answers a byte every half second), a view's attach, a new
// tab's start and the Recordings page's listing, which each read the device
// key, are each answered within a second of their own sending.
TEST(KeyringHeadless, SlowNetworkWorkHoldsNoDeviceKeyRead) {
  if (!test_support::in_keyring_session(std::chrono::seconds(180))) return;
  // More than the keyring pool's threads, and than the blocking pool's
  // first ones.
  const shell::HeadlessOptions pools;
  const int keyring_threads = static_cast<int>(pools.keyring_threads);
  const int slow_count =
      static_cast<int>(std::max(pools.keyring_threads, pools.blocking_threads)) + 1;
  const struct {
    const char* what;
    std::function<Json(const Json& reference)> slow;
  } cases[] = {
      {"policy synchronisations",
       [](const Json& reference) {
         return command("terminal_policy_sync",
                        {{"origin", kOrigin}, {"scope", reference["scope"]}});
       }},
      {"context compilations",
       [](const Json& reference) {
         const Json source = {{"recording_id", "6f7a8b9c-0d1e-4f2a-8b3c-4d5e6f7a8b9c"},
                              {"first_event", 1},
                              {"last_event", 1},
                              {"snapshot", false}};
         return command("terminal_context", {{"reference", reference},
                                             {"action",
                                              {{"kind", "compile"},
                                               {"request",
                                                {{"sources", Json::array({source})},
                                                 {"byte_budget", 65536},
                                                 {"token_allowance", 16384}}}}}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TricklingWorkspace trickling;
    test_support::hosted_api::Peer::Options options;
    options.development = true;
    test_support::hosted_api::Peer peer(options);
    peer.add_account({"user-1", "operator@example.test", "correct horse battery staple"});
    trickling.serve_on(peer);
    ASSERT_TRUE(peer.start()) << "the hosted API peer cannot listen on port 8787";
    Program program;
    Json reference;
    Json attachment_id;
    ASSERT_NO_FATAL_FAILURE(start_attached_session(program, reference, attachment_id));
    const Json tab =
        value_of(program.call("terminal_register_session", {{"origin", kOrigin},
                                                            {"scope", reference["scope"]},
                                                            {"deviceId", reference["device_id"]}}));
    Json new_tab = reference;
    new_tab["session_id"] = tab["session_id"];

    Json slow_reference = reference;
    slow_reference["scope"]["workspace_id"] = TricklingWorkspace::kWorkspace;
    std::vector<int> slow;
    for (int i = 0; i < slow_count; ++i) slow.push_back(program.send_only(c.slow(slow_reference)));
    // As many as the keyring pool has threads are waiting for the peer.
    ASSERT_TRUE(trickling.reached_by(keyring_threads))
        << "fewer than " << keyring_threads << " of the " << c.what << " reached the hosted API";

    const struct {
      const char* what;
      Json request;
    } quick[] = {
        {"an attach", attach_request(reference, 2)},
        {"the new tab's start",
         command("terminal_start",
                 {{"reference", new_tab}, {"size", {{"cols", 80}, {"rows", 24}}}})},
        {"the listing", command("terminal_recordings", {{"reference", reference}})},
    };
    std::vector<int> seen;
    for (const auto& q : quick) {
      const Json answer =
          program.answer_of(program.send_only(q.request), std::chrono::milliseconds(1'000), seen);
      EXPECT_TRUE(answer.value("ok", false))
          << q.what << " beside " << slow_count << " trickling " << c.what << ": " << answer.dump();
    }
    for (const int id : slow)
      EXPECT_EQ(std::count(seen.begin(), seen.end(), id), 0)
          << "one of the " << c.what << " was answered before the trickle was cut";
    EXPECT_TRUE(trickling.reached_by(slow_count))
        << "not every one of the " << slow_count << " " << c.what << " reached the hosted API";
    trickling.release();
    EXPECT_EQ(program.finish(), 0);
  }
}

// The method calls the session bus routes to the Secret Service, as
// dbus-monitor prints them: a call that waits at a stopped keyring shows
// here when it is sent, which tells that its caller has begun. Started
// before the program, which would otherwise see its input end only once
// the monitor, holding a copy of the pipe, has gone.
class KeyringCalls {
 public:
  KeyringCalls()
      : monitor_({"/usr/bin/dbus-monitor", "--session",
                  "type='method_call',destination='org.freedesktop.secrets'"}) {}
  // Once the monitor watches: the bus takes its name when it becomes one.
  bool watching() { return next_line_with("member=NameLost", std::chrono::seconds(10)); }
  // Past every call made so far: the test's own call to the keyring comes
  // after them.
  bool past_calls_so_far() {
    if (!test_support::keyring_open_sessions()) return false;
    return next_line_with("member=Introspect", std::chrono::seconds(10));
  }
  bool next_call(std::chrono::milliseconds limit) { return next_line_with("method call ", limit); }

 private:
  bool next_line_with(std::string_view text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const auto line = monitor_.read_line(left);
      if (!line) return false;
      if (line->find(text) != std::string::npos) return true;
    }
  }
  ChildProcess monitor_;
};

// The saved sign-in as the keyring holds it now: its text, nothing when
// there is none, or the store's failure.
Result<std::optional<std::string>> saved_sign_in_entry() {
  auto store = TRY(platform::install_default_credential_store());
  const auto secret =
      TRY(store->read({"com.varexworks.desktop.session.v1", "http://localhost:8787"}));
  if (!secret) return std::optional<std::string>{};
  return std::optional<std::string>(
      std::string(reinterpret_cast<const char*>(secret->data()), secret->size()));
}

// A sign-in whose save waits for a keyring that stopped answering (SIGSTOP)
// holds nothing that only sends the session: the host's listing and a
// hosted-API request signed in, each sent once the save's first call has
// gone to the keyring, are answered within a second; the sign-in itself
// within the save's bound, signed in in memory but with the save's
// sentence.
TEST(KeyringHeadless, ASignInsSaveAtAStoppedKeyringHoldsNoRequestThatOnlySendsTheSession) {
  if (!test_support::in_keyring_session(std::chrono::seconds(120))) return;
  KeyringCalls calls;
  ASSERT_TRUE(calls.watching()) << "dbus-monitor did not start";
  AttachedProgram started;
  ASSERT_NO_FATAL_FAILURE(start_program(started, start_attached_session));
  auto& [peer, program, reference, attachment_id] = started;
  ASSERT_TRUE(calls.past_calls_so_far()) << "the keyring's calls so far did not end";
  StoppedKeyring keyring;
  ASSERT_TRUE(keyring.stopped()) << "the keyring could not be stopped";

  using Clock = std::chrono::steady_clock;
  const int sign_in = program.send_only(command("desktop_api_request", login_args()));
  const auto sign_in_sent = Clock::now();
  ASSERT_TRUE(calls.next_call(std::chrono::seconds(10))) << "the sign-in's save never began";
  const Json me = identity_request();
  const struct {
    const char* what;
    Json request;
  } free_requests[] = {
      {"the host's listing",
       command("terminal_host", {{"origin", kOrigin}, {"scope", reference["scope"]}})},
      {"a hosted-API request signed in", command("desktop_api_request", {{"request", me}})},
  };
  std::vector<int> seen;
  for (const auto& request : free_requests) {
    const auto sent = Clock::now();
    const Json answer = program.answer_of(program.send_only(request.request),
                                          std::chrono::milliseconds(1'000), seen);
    EXPECT_TRUE(answer.value("ok", false))
        << request.what << " beside a sign-in's save at a stopped keyring, after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()
        << " ms: " << answer.dump();
  }
  EXPECT_TRUE(std::find(seen.begin(), seen.end(), sign_in) == seen.end())
      << "the sign-in was answered before its save's bound ran out";
  // Past the bound: the answer's own trip and the sign-in's hosted-API call.
  const auto bound = platform::kSecretServiceBound + std::chrono::seconds(2);
  std::vector<int> before;
  const Json signed_in = program.answer_of(
      sign_in,
      std::chrono::duration_cast<std::chrono::milliseconds>(sign_in_sent + bound - Clock::now()),
      before);
  EXPECT_EQ(signed_in.value("error", ""),
            "Signed in, but unable to save your session in the system credential store.")
      << signed_in.dump();

  ASSERT_TRUE(keyring.resume()) << "the keyring could not be resumed";
  EXPECT_EQ(program.finish(), 0);
}

// A sign-out sent while a sign-in's save waits for a stopped keyring signs
// out in memory at once, and once the keyring answers again its removal
// comes after that save: no saved sign-in is left, and the next start of
// the program would not be signed in.
TEST(KeyringHeadless, ASignOutDuringASignInsSaveLeavesNoSavedSignIn) {
  if (!test_support::in_keyring_session(std::chrono::seconds(120))) return;
  KeyringCalls calls;
  ASSERT_TRUE(calls.watching()) << "dbus-monitor did not start";
  HostedApi peer;
  ASSERT_TRUE(peer.answering) << "the peer did not start";
  Program program;
  ASSERT_EQ(value_of(program.call("desktop_api_request", login_args()))["status"], 200);
  const auto saved_before = saved_sign_in_entry();
  ASSERT_TRUE(saved_before && *saved_before) << "the first sign-in was not saved";
  ASSERT_TRUE(calls.past_calls_so_far()) << "the keyring's calls so far did not end";
  StoppedKeyring keyring;
  ASSERT_TRUE(keyring.stopped()) << "the keyring could not be stopped";

  const Json logout = {{"url", std::string(kOrigin) + "/api/auth/logout"},
                       {"method", "POST"},
                       {"headers", {{"content-type", "application/json"}}},
                       {"body", {{"kind", "text"}, {"value", "{}"}}}};
  const Json me = identity_request();
  const int sign_in = program.send_only(command("desktop_api_request", login_args()));
  ASSERT_TRUE(calls.next_call(std::chrono::seconds(10))) << "the sign-in's save never began";
  const int sign_out = program.send_only(command("desktop_api_request", {{"request", logout}}));
  // Signed out in memory: the identity check goes without the session and
  // the peer refuses it.
  std::vector<int> seen;
  Json identity;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  do {
    identity =
        program.answer_of(program.send_only(command("desktop_api_request", {{"request", me}})),
                          std::chrono::milliseconds(1'000), seen);
  } while (identity.value("value", Json::object()).value("status", 0) != 401 &&
           std::chrono::steady_clock::now() < until);
  EXPECT_EQ(identity.value("value", Json::object()).value("status", 0), 401)
      << "not signed out in memory while the save waits: " << identity.dump();

  // The keyring answers the save, then the removal.
  ASSERT_TRUE(keyring.resume()) << "the keyring could not be resumed";
  const auto answer = [&](int id) {
    if (std::find(seen.begin(), seen.end(), id) != seen.end())
      return Json{{"ok", false}, {"error", "answered before the keyring resumed"}};
    std::vector<int> before;
    const Json found = program.answer_of(id, std::chrono::seconds(20), before);
    seen.insert(seen.end(), before.begin(), before.end());
    return found;
  };
  // The save went through; the answer then finds the account changed by
  // the sign-out.
  const Json signed_in = answer(sign_in);
  EXPECT_EQ(signed_in.value("error", ""), "Account session changed during this request.")
      << signed_in.dump();
  const Json signed_out = answer(sign_out);
  EXPECT_TRUE(signed_out.value("ok", false)) << signed_out.dump();
  const auto saved_after = saved_sign_in_entry();
  ASSERT_TRUE(saved_after) << test_support::described(saved_after.error());
  EXPECT_FALSE(*saved_after) << "a saved sign-in was left after the sign-out: " << **saved_after;
  EXPECT_EQ(program.finish(), 0);
}

// Registers, starts and attaches (on view channel `channel`) a session in
// `scope` for the signed-in account, whose device is enrolled there first:
// the session reference; the attachment id goes to `attachment_id`.
Json attached_session_in(Program& program, const Json& scope, int channel, Json& attachment_id) {
  const Json device =
      value_of(program.call("terminal_enroll_device", {{"origin", kOrigin}, {"scope", scope}}));
  const Json session = value_of(
      program.call("terminal_register_session",
                   {{"origin", kOrigin}, {"scope", scope}, {"deviceId", device["device_id"]}}));
  const Json reference = {{"origin", kOrigin},
                          {"scope", scope},
                          {"device_id", device["device_id"]},
                          {"session_id", session["session_id"]}};
  (void)value_of(program.call("terminal_start",
                              {{"reference", reference}, {"size", {{"cols", 80}, {"rows", 24}}}}));
  attachment_id = value_of(program.call("terminal_attach",
                                        {{"reference", reference},
                                         {"readOnly", false},
                                         {"output", "__CHANNEL__:" + std::to_string(channel)}}))
                      .value("id", Json());
  return reference;
}

// The request line of a capture action ("start" with consent, or "stop").
Json capture_request(const Json& reference, const Json& attachment_id, const std::string& kind) {
  Json action = {{"kind", kind}};
  if (kind == "start") action["consent"] = true;
  return command("terminal_capture",
                 {{"reference", reference}, {"attachmentId", attachment_id}, {"action", action}});
}

constexpr std::string_view kRecordingKeyMissing =
    "Recording key missing; restore the OS credential store.";

// Closes the attached session, so that sessions of many workspaces fit
// within the host's limit one after another.
void close_session(Program& program, const Json& reference, const Json& attachment_id) {
  const Json closed = program.call("terminal_control", {{"reference", reference},
                                                        {"attachmentId", attachment_id},
                                                        {"control", {{"kind", "close"}}}});
  EXPECT_TRUE(closed.value("ok", false)) << closed.dump();
}

// A capture start asked again while the keyring is still seen as not
// answering, until it records or gives another answer (within 30 s).
Json capture_once_the_keyring_answers(Program& program, const Json& reference,
                                      const Json& attachment_id) {
  Json answer;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    answer = program.send(capture_request(reference, attachment_id, "start"));
    if (answer.value("ok", false) || answer.value("error", "") == kRecordingKeyMissing) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < give_up);
  return answer;
}

// The scope digests that have a recording key marker in the program's
// data directory now.
std::set<std::string> recording_key_markers() {
  std::set<std::string> digests;
  const auto data = terminal_distribution::app_data_directory("com.varexworks.desktop");
  if (!data) return digests;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(*data / "terminal-keys", error)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".created")) digests.insert(name.substr(0, name.size() - 8));
  }
  return digests;
}

// A keyring that stops (SIGSTOP, about 3.6 s) just after a workspace's
// first capture start is sent, at offsets that fall on each of the key's
// creation steps, costs that capture its bound at most: it may refuse with
// the store's sentence, but the workspace is never left unable to record.
// Every later capture records, and every capture after a restart; and a
// workspace whose key was taken from the keyring after it recorded is
// still told its key is missing.
TEST(KeyringHeadless, AStallAtAWorkspacesFirstCaptureNeverLeavesItUnableToRecord) {
  if (!test_support::in_keyring_session(std::chrono::seconds(290))) return;
  HostedApi peer;
  ASSERT_TRUE(peer.answering) << "the peer did not start";
  constexpr int kWorkspaces = 20;
  const auto scope_of = [](int workspace) {
    return Json{{"tenant_id", "tenant-1"},
                {"workspace_id", "stalled-" + std::to_string(workspace)}};
  };
  using Clock = std::chrono::steady_clock;
  const auto stall = std::chrono::milliseconds(3'600);
  // Past the bound: the answer's own trip and the binding's hosted-API check.
  const auto bound = platform::kSecretServiceBound + std::chrono::seconds(2);
  {
    Program program;
    ASSERT_EQ(value_of(program.call("desktop_api_request", login_args()))["status"], 200);
    for (int w = 0; w < kWorkspaces; ++w) {
      const std::string name = "workspace " + std::to_string(w);
      Json attachment_id;
      const Json reference = attached_session_in(program, scope_of(w), w + 1, attachment_id);
      ASSERT_TRUE(attachment_id.is_string()) << name;
      const auto offset = std::chrono::milliseconds(150 * w / (kWorkspaces - 1));
      const int id = program.send_only(capture_request(reference, attachment_id, "start"));
      const auto sent = Clock::now();
      std::this_thread::sleep_until(sent + offset);
      std::optional<Clock::time_point> answered;
      Json first;
      {
        StoppedKeyring keyring;
        ASSERT_TRUE(keyring.stopped()) << "the keyring could not be stopped";
        const auto stopped_at = Clock::now();
        std::vector<int> before;
        first = program.answer_of(id, stall, before);
        if (first.value("error", "") != "no answer") answered = Clock::now();
        std::this_thread::sleep_until(stopped_at + stall);
      }
      if (!answered) {
        std::vector<int> before;
        first = program.answer_of(id, std::chrono::seconds(60), before);
        answered = Clock::now();
      }
      EXPECT_LE(*answered - sent, bound)
          << name << " (stopped " << offset.count() << " ms after the send): answered after "
          << std::chrono::duration_cast<std::chrono::milliseconds>(*answered - sent).count()
          << " ms: " << first.dump();
      EXPECT_NE(first.value("error", ""), kRecordingKeyMissing)
          << name << " (stopped " << offset.count() << " ms after the send)";
      if (first.value("ok", false))
        (void)value_of(program.send(capture_request(reference, attachment_id, "stop")));
      const Json later = capture_once_the_keyring_answers(program, reference, attachment_id);
      EXPECT_EQ(later.value("value", Json::object()).value("recording", ""), "armed")
          << name << " (stopped " << offset.count()
          << " ms after the send), later: " << later.dump() << "; first: " << first.dump();
      (void)program.send(capture_request(reference, attachment_id, "stop"));
      close_session(program, reference, attachment_id);
    }
    EXPECT_EQ(program.finish(), 0);
  }

  Program program;
  ASSERT_EQ(value_of(program.call("desktop_api_request", login_args()))["status"], 200);
  for (int w = 0; w < kWorkspaces; ++w) {
    Json attachment_id;
    const Json reference = attached_session_in(program, scope_of(w), w + 1, attachment_id);
    const Json capture = program.send(capture_request(reference, attachment_id, "start"));
    EXPECT_EQ(capture.value("value", Json::object()).value("recording", ""), "armed")
        << "workspace " << w << " after the restart: " << capture.dump();
    (void)program.send(capture_request(reference, attachment_id, "stop"));
    close_session(program, reference, attachment_id);
  }
  // A workspace that recorded, whose key then went from the keyring.
  const std::set<std::string> markers_before = recording_key_markers();
  Json attachment_id;
  const Json reference =
      attached_session_in(program, scope_of(kWorkspaces), kWorkspaces + 1, attachment_id);
  ASSERT_EQ(value_of(program.send(capture_request(reference, attachment_id, "start")))["recording"],
            "armed");
  (void)value_of(program.send(capture_request(reference, attachment_id, "stop")));
  std::vector<std::string> made;
  for (const std::string& digest : recording_key_markers())
    if (!markers_before.contains(digest)) made.push_back(digest);
  ASSERT_EQ(made.size(), 1u) << "the recorded workspace's key marker not found";
  auto keyring = platform::install_default_credential_store();
  ASSERT_TRUE(keyring) << keyring.error().message;
  const auto removed =
      (*keyring)->remove({"com.varexworks.desktop.terminal-recording-wrap.v1", made.front()});
  ASSERT_TRUE(removed && *removed) << "the workspace's key was not in the keyring";
  const Json lost = program.send(capture_request(reference, attachment_id, "start"));
  EXPECT_EQ(lost.value("error", ""), kRecordingKeyMissing) << lost.dump();
  EXPECT_EQ(program.finish(), 0);
}

// A keyring whose main loop hangs while GDBus's bus thread in it lives
// (only its main thread stopped) holds no request longer than its own
// bound: ten views attaching, the Recordings page's four listings and a
// new tab's start, sent together, are each answered within the bound of
// their own sending; once it resumes they all work again.
TEST(KeyringHeadless, AKeyringWhoseMainLoopHangsHoldsEachRequestItsOwnBoundAtMost) {
  if (!test_support::in_keyring_session(std::chrono::seconds(240))) return;
  AttachedProgram started;
  ASSERT_NO_FATAL_FAILURE(start_program(started, start_attached_session));
  auto& [peer, program, reference, attachment_id] = started;
  const Json tab = value_of(program.call(
      "terminal_register_session",
      {{"origin", kOrigin}, {"scope", reference["scope"]}, {"deviceId", reference["device_id"]}}));
  Json new_tab = reference;
  new_tab["session_id"] = tab["session_id"];
  // A recording, so that each listing opens the workspace's key.
  ASSERT_EQ(value_of(program.send(capture_request(reference, attachment_id, "start")))["recording"],
            "armed");
  (void)value_of(program.send(capture_request(reference, attachment_id, "stop")));

  using Clock = std::chrono::steady_clock;
  struct Sent {
    std::string what;
    Json request;
    Clock::time_point at;
    std::optional<Clock::time_point> answered;
  };
  std::vector<Json> requests;
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) {
    names.push_back("attach " + std::to_string(i + 1));
    requests.push_back(attach_request(reference, 2 + i));
  }
  for (int i = 0; i < 4; ++i) {
    names.push_back("listing " + std::to_string(i + 1));
    requests.push_back(command("terminal_recordings", {{"reference", reference}}));
  }
  names.push_back("the new tab's start");
  requests.push_back(
      command("terminal_start", {{"reference", new_tab}, {"size", {{"cols", 80}, {"rows", 24}}}}));
  const auto bound = platform::kSecretServiceBound + std::chrono::seconds(2);
  std::map<int, Sent> sent;
  {
    test_support::StoppedKeyringMainThread hung;
    ASSERT_TRUE(hung.stopped()) << "the keyring's main thread could not be stopped";
    const std::vector<int> ids = program.send_together(requests);
    const auto at = Clock::now();
    for (std::size_t i = 0; i < ids.size(); ++i)
      sent[ids[i]] = Sent{names[i], requests[i], at, std::nullopt};
    const auto unanswered = [&] {
      return std::count_if(sent.begin(), sent.end(),
                           [](const auto& entry) { return !entry.second.answered; });
    };
    const auto give_up = at + 4 * bound;
    while (unanswered() > 0 && Clock::now() < give_up) {
      const auto line = program.child().read_line(
          std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()));
      if (!line) break;
      const Json message = Json::parse(*line);
      if (message.contains("channel") || !message["id"].is_number()) continue;
      const auto found = sent.find(message["id"].get<int>());
      if (found != sent.end() && !found->second.answered) found->second.answered = Clock::now();
    }
  }
  for (const auto& [id, request] : sent) {
    if (!request.answered) {
      ADD_FAILURE() << request.what << " not answered while the keyring's main loop hung";
      continue;
    }
    EXPECT_LE(*request.answered - request.at, bound)
        << request.what << " answered after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(*request.answered - request.at)
               .count()
        << " ms";
  }
  // Resumed: each works again once the keyring is seen answering.
  for (auto& [id, request] : sent) {
    Json answer;
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    do {
      answer = program.send(request.request);
      if (answer.value("ok", false)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Clock::now() < give_up);
    EXPECT_TRUE(answer.value("ok", false))
        << request.what << " after the keyring resumed: " << answer.dump();
  }
  EXPECT_EQ(program.finish(), 0);
}

// A keyring stopped before the program's first use of it: the start's
// identity check, which reads the saved sign-in, is answered within the
// store's bound, and once the keyring resumes a sign-in works (and is
// saved) in the same run.
TEST(KeyringHeadless, AKeyringStoppedBeforeTheFirstUseCostsTheFirstRequestItsBound) {
  if (!test_support::in_keyring_session(std::chrono::seconds(150))) return;
  HostedApi peer;
  ASSERT_TRUE(peer.answering) << "the peer did not start";
  using Clock = std::chrono::steady_clock;
  StoppedKeyring keyring;
  ASSERT_TRUE(keyring.stopped()) << "the keyring could not be stopped";
  Program program;
  const auto bound = platform::kSecretServiceBound + std::chrono::seconds(2);
  const auto sent = Clock::now();
  const int id =
      program.send_only(command("desktop_api_request", {{"request", identity_request()}}));
  std::vector<int> before;
  const Json me = program.answer_of(id, std::chrono::seconds(90), before);
  const auto took = Clock::now() - sent;
  EXPECT_LE(took, bound) << "the start's identity check answered after "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms: " << me.dump();
  EXPECT_EQ(me.value("error", ""), "Unlock your system credential store to restore sign-in.")
      << me.dump();

  ASSERT_TRUE(keyring.resume()) << "the keyring could not be resumed";
  Json signed_in;
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  do {
    signed_in = program.call("desktop_api_request", login_args());
    if (signed_in.value("ok", false)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (Clock::now() < give_up);
  EXPECT_EQ(signed_in.value("value", Json::object()).value("status", 0), 200)
      << "the sign-in after the keyring resumed: " << signed_in.dump();
  const auto saved = saved_sign_in_entry();
  ASSERT_TRUE(saved) << test_support::described(saved.error());
  EXPECT_TRUE(*saved) << "the sign-in was not saved";
  EXPECT_EQ(program.finish(), 0);
}

// The signals that ask the program to end that a signal mask of its
// threads' status holds: "SigBlk" (what any thread blocks), "SigIgn" (the
// process's ignored ones).
std::set<int> exit_signals_in(pid_t pid, std::string_view mask_name) {
  std::set<int> found;
  const std::string head = std::string(mask_name) + ":";
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with(head)) continue;
      const unsigned long long mask = std::stoull(line.substr(head.size()), nullptr, 16);
      for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        if (mask & (1ULL << (signal - 1))) found.insert(signal);
    }
  }
  return found;
}

// A signal that is already waiting when the program's first instruction
// runs (its parent blocked it and raised it before the exec) lands in the
// program's own handler once start-up catches it: the program ends in order
// with status 0, not by the signal's default action nor never. One started
// with the three signals blocked lets them through: none of its threads
// blocks them, and a signal then ends it the same way.
TEST(ExitSignalsHeadless, ASignalFromTheFirstInstructionOnEndsTheProgramInOrder) {
  const struct {
    const char* name;
    std::vector<int> blocked;
    int pending;
  } cases[] = {
      {"SIGTERM waiting", {SIGTERM}, SIGTERM},
      {"SIGINT waiting", {SIGINT}, SIGINT},
      {"SIGHUP waiting", {SIGHUP}, SIGHUP},
      {"all three blocked", {SIGTERM, SIGINT, SIGHUP}, 0},
  };
  for (const auto& c : cases) {
    Program program(c.blocked, c.pending);
    if (c.pending == 0) {
      const Json answer = program.call("no_such_command", Json::object());
      ASSERT_NE(answer.value("error", ""), "no answer") << c.name;
      // A thread being created shows every signal blocked until it starts
      // (the C library blocks them around the clone): a mask that stays is
      // the fault, one that passes is not.
      std::set<int> blocked = exit_signals_in(program.child().pid(), "SigBlk");
      for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
           !blocked.empty() && std::chrono::steady_clock::now() < until;
           blocked = exit_signals_in(program.child().pid(), "SigBlk"))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(blocked, std::set<int>()) << c.name;
      ::kill(program.child().pid(), SIGTERM);
    }
    const auto status = program.ended_within(std::chrono::seconds(20));
    ASSERT_TRUE(status) << c.name << ": the program did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << c.name << ": " << *status;
  }
}

// Started with SIGHUP ignored, as `nohup` starts it: the program leaves it
// ignored, so a hang-up neither ends it nor stops its answers, and SIGTERM
// still ends it in order.
TEST(ExitSignalsHeadless, AHangUpStartedIgnoredLeavesTheProgramRunning) {
  Program program(std::vector<int>{SIGHUP});
  const Json first = program.call("no_such_command", Json::object());
  ASSERT_NE(first.value("error", ""), "no answer") << "the program did not start";
  EXPECT_EQ(exit_signals_in(program.child().pid(), "SigIgn"), std::set<int>{SIGHUP})
      << "the hang-up the program was started with ignored is caught";
  ASSERT_EQ(::kill(program.child().pid(), SIGHUP), 0);
  const Json after = program.call("no_such_command", Json::object());
  EXPECT_NE(after.value("error", ""), "no answer") << "no answer after SIGHUP";
  ASSERT_FALSE(program.child().exited()) << "SIGHUP ended the program";
  ASSERT_EQ(::kill(program.child().pid(), SIGTERM), 0);
  const auto status = program.ended_within(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "SIGTERM did not end the program";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// SIGTERM while a request waits on a peer that sends its reply head and
// then trickles its body, far too slowly to finish and fast enough to pass
// any low-speed floor for a minute: the request is abandoned and the
// program ends in order within seconds; the second signal is dropped.
TEST(ExitSignalsHeadless, ASignalDuringATricklingRequestEndsTheProgramInSeconds) {
  if (!test_support::in_keyring_session()) return;
  test_support::TricklePeer trickle(
      "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 4096\r\n\r\n",
      std::string(4096, ' '));
  ASSERT_TRUE(trickle.start(8787)) << "port 8787 busy";
  Program program;
  const Json request = {{"url", std::string(kOrigin) + "/api/auth/me"},
                        {"method", "GET"},
                        {"headers", Json::object()}};
  const int id = program.send_only(
      {{"window", "main"}, {"cmd", "desktop_api_request"}, {"args", {{"request", request}}}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (trickle.connections() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the request never reached the peer";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto signalled = std::chrono::steady_clock::now();
  ::kill(program.child().pid(), SIGTERM);
  ::kill(program.child().pid(), SIGINT);
  std::vector<int> before;
  const Json answer = program.answer_of(id, std::chrono::seconds(20), before);
  EXPECT_FALSE(answer["ok"].get<bool>()) << answer.dump();
  const auto status = program.ended_within(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));
}

}  // namespace terminal_headless_test
}  // namespace
}  // namespace tessaline

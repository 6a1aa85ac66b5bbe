// The real program in its real window under a virtual X server: the injected
// self-test script drives the front end as a first user would (IPC round trip,
// the page's content-security policy, sign-in against the hosted API stand-in
// with only its card offered before, a byte channel, a local terminal session
// whose prompt shows before any key, a recording that stays complete when its
// tab is closed, results as tables, the refused sub-frame, a blocked
// navigation, a sign-out that closes the terminal it ended) and leaves a
// screenshot of window "main" behind as the test's artefact (kept when a
// test of the run failed, in the folder the run names). The journeys
// run adds the terminal's AI assistant against a local model runtime and a
// second screenshot; the window journey runs the program twice over one
// data directory and keyring and drives the terminal window with real keys;
// the closing journey closes the window while it records, as a window
// manager does and with SIGTERM, then both again while a native dialog
// stands open, finds every recording complete, and goes on to the
// recordings' storage and the workspace's policy; the services journey
// reaches the connections, AI providers and remote profiles pages against
// stand-in clients and a reference MCP server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/unique_fd.h"
#include "src/records/record_reader.h"
#include "src/terminal_provider/records/registry.h"
#include "tests/peers/hosted_api/hosted_api.h"
#include "tests/peers/local_runtime/local_runtime.h"
#include "tests/peers/mcp/mcp.h"
#include "tests/support/ai_peer_script.h"
#include "tests/support/child_process.h"
#include "tests/support/keyring_session.h"
#include "tests/support/process.h"
#include "tests/support/test_pki.h"

// Last: Xlib defines macros (None, Status, Bool) that no header above may see.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {
namespace desktop_shell_test {

using tessaline::test_support::binary_path;
using tessaline::test_support::run_program;
using tessaline::test_support::source_path;

// Something else listens on the loopback port.
bool port_taken(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return taken;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool has_line(const std::string& text, const std::string& wanted) {
  return text.find(wanted) != std::string::npos;
}

// The sanitizer trees build the program without the desktop shell.
bool has_desktop_shell(const std::string& program) {
  const auto probe = run_program({program, "--no-such-option"});
  return !has_line(probe.err, "has no desktop window");
}

TEST(DesktopShell, NoDisplayIsAFatalStartUpError) {
  const std::string program = binary_path("tessaline");
  if (!has_desktop_shell(program)) GTEST_SKIP() << "this build has no desktop shell";
  const auto run = run_program({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", program});
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_TRUE(has_line(run.err, "building the application failed")) << run.err;
}

// Not blank: a window that painted nothing is one colour.
void expect_painted(const std::string& screenshot) {
  ASSERT_TRUE(std::filesystem::exists(screenshot)) << screenshot;
  const auto colours = run_program({"convert", screenshot, "-format", "%k %w %h", "info:"});
  ASSERT_EQ(colours.exit_code, 0) << colours.err;
  unsigned count = 0, width = 0, height = 0;
  ASSERT_EQ(std::sscanf(colours.out.c_str(), "%u %u %u", &count, &width, &height), 3);
  EXPECT_GT(count, 16u);
  EXPECT_GE(width, 640u);
  EXPECT_GE(height, 400u);
}

// The hosted API stand-in on the development origin the front end signs in
// against, and the assistant's local model runtime on a port of its own.
// The stand-in shares its port with any other listener on it (SO_REUSEPORT),
// so a program of another tree holding the port would answer half of the
// requests: wait a while for it to go, else leave the sign-in out.
// `sign_in_file` keeps its sign-ins between peers, as `scripts/run`'s does.
tessaline::test_support::hosted_api::Peer::Options development_options(
    std::string sign_in_file = {}) {
  tessaline::test_support::hosted_api::Peer::Options options;
  options.development = true;
  options.sign_in_file = std::move(sign_in_file);
  return options;
}

constexpr const char* kDevelopmentAccountPassword = "correct horse battery staple";

// The peer serves the development program's data, as `scripts/run` does:
// the workspace's hosted destination, each session's targets and reviewed
// commands, so that the window's journeys reach their ends.
struct StandIns {
  tessaline::test_support::hosted_api::Peer peer;
  tessaline::test_support::local_runtime::Peer runtime;
  bool serving = false;  // false when port 8787 stayed taken

  explicit StandIns(std::string sign_in_file = {})
      : peer(development_options(std::move(sign_in_file))) {
    peer.add_account({"user-1", "operator@example.test", kDevelopmentAccountPassword});
    serving = true;
    for (int waited = 0; port_taken(8787); ++waited) {
      if (waited == 15) {
        serving = false;
        return;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_TRUE(peer.start());
    EXPECT_TRUE(runtime.start());
  }
};

// The artefacts of this run of the test program, in a folder of its own
// under the build tree: another run from the same tree at the same time (a
// test run by hand beside the suite) has its own, so neither clears the
// other's data nor finds the other's recording key marker. Named on the
// output, which ctest shows when the test failed; kept when a test failed,
// gone when all passed.
std::optional<std::filesystem::path>& made_run_folder() {
  static std::optional<std::filesystem::path> folder;
  return folder;
}

const std::filesystem::path& run_folder() {
  auto& folder = made_run_folder();
  if (!folder) {
    const std::filesystem::path runs = binary_path("tests/desktop/runs");
    std::filesystem::create_directories(runs);
    std::string pattern = (runs / "run-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    std::printf("artefacts of this run: %s\n", pattern.c_str());
    std::fflush(stdout);
  }
  return *folder;
}

// The program a core was dumped from: the file of its first mapping (the
// rows that start with an address; the frame gdb prints on loading the core
// starts with "#" and may name a library too). The window program runs
// from a descriptor (fexecve), so neither the core's command line nor its
// exec name says which of the build's programs it was, and gdb given the
// other one names none of its frames, not even the libraries'.
std::string core_program(const std::filesystem::path& core) {
  const auto mappings = run_program(
      {"timeout", "60", "gdb", "-batch", "-nx", "-c", core.string(), "-ex", "info proc mappings"});
  std::istringstream lines(mappings.out);
  for (std::string line; std::getline(lines, line);) {
    const auto start = line.find_first_not_of(' ');
    const auto file = line.find(" /");
    if (start == std::string::npos || line.compare(start, 2, "0x") != 0 ||
        file == std::string::npos)
      continue;
    const std::string path = line.substr(file + 1);
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error)) return path;
    break;
  }
  return binary_path("tessaline");
}

// The backtrace of every thread of each core a program of the run left
// (see window_command), printed and kept beside the core as backtrace.txt.
void print_backtraces(const std::filesystem::path& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || !(name == "core" || name.starts_with("core.")) ||
        !entry.path().parent_path().filename().string().starts_with("cores-"))
      continue;
    const auto trace =
        run_program({"timeout", "120", "gdb", "-batch", "-nx", "-ex", "thread apply all bt",
                     core_program(entry.path()), entry.path().string()});
    std::ofstream(entry.path().parent_path() / "backtrace.txt") << trace.out << trace.err;
    std::printf("a program of this run died; its core %s:\n%s%s\n", entry.path().c_str(),
                trace.out.c_str(), trace.err.c_str());
  }
}

class RunFolderCleanUp : public ::testing::Environment {
 public:
  void TearDown() override {
    const auto& folder = made_run_folder();
    if (!folder) return;
    if (::testing::UnitTest::GetInstance()->Failed()) {
      print_backtraces(*folder);
      std::printf("artefacts of this run kept in %s\n", folder->c_str());
    } else {
      std::error_code ignored;
      std::filesystem::remove_all(*folder, ignored);
    }
  }
};
[[maybe_unused]] const ::testing::Environment* const run_folder_clean_up =
    ::testing::AddGlobalTestEnvironment(new RunFolderCleanUp);

// A fresh artefact directory in this run's folder: the keyring is new for
// every test, so the data of an earlier test (its recording keys live in
// that keyring) goes too.
std::filesystem::path fresh_artefacts(const std::string& artefact_directory) {
  const std::filesystem::path artefacts = run_folder() / artefact_directory;
  std::filesystem::remove_all(artefacts);
  std::filesystem::create_directories(artefacts / "data");
  return artefacts;
}

// The command of one run of the program in its window with the self-test
// script in `phase`, over the data directory of `artefacts`; the screenshots
// go there as main-window.png and main-window-<name>.png. Bounded: the whole
// run, X server included, ends within `seconds`. `announced` has the program
// first print its pid, display and X authority file on a line of its own;
// `environment` (NAME=value) is the program's alone, not the X server's;
// `globals` is script run before the self-test's own.
std::vector<std::string> window_command(const std::string& program,
                                        const std::filesystem::path& artefacts,
                                        const StandIns& stand_ins, const std::string& phase,
                                        int seconds, std::vector<std::string> prefix = {},
                                        bool announced = false,
                                        const std::vector<std::string>& environment = {},
                                        const std::string& globals = "") {
  const std::string script = (artefacts / ("self_test_" + phase + ".js")).string();
  // The page bounds every wait by the run's own limit: when it ends, on
  // the wall clock as the run starts (a clock a phase moves on starts at
  // the real time).
  const auto run_ends =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          (std::chrono::system_clock::now() + std::chrono::seconds(seconds)).time_since_epoch())
          .count();
  {
    std::ofstream out(script, std::ios::trunc);
    out << "window.__selfTestRunEndsAt = " << run_ends << ";\n"
        << "window.__selfTestSignIn = \"" << (stand_ins.serving ? "run" : "skip") << "\";\n"
        << "window.__selfTestPhase = \"" << phase << "\";\n"
        << "window.__selfTestLocalRuntime = \"" << stand_ins.runtime.endpoint() << "\";\n"
        << "window.__selfTestArtefacts = " << tessaline::Json(artefacts.string()).dump() << ";\n"
        << globals << read_file(source_path("tests/desktop/self_test.js"));
  }
  // The system's URL opener (xdg-open, outside a desktop session) hands a
  // link to $BROWSER: a script that notes it, so a link the window opened is
  // seen without a browser.
  const std::string browser = (artefacts / "browser").string();
  {
    std::ofstream out(browser, std::ios::trunc);
    out << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (artefacts / "opened-links.txt").string()
        << "'\nexit 0\n";
  }
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  // The window inherits them through xvfb-run: no desktop session, so
  // xdg-open takes the link to $BROWSER.
  setenv("BROWSER", browser.c_str(), 1);
  unsetenv("XDG_CURRENT_DESKTOP");
  // GTK keeps caches for the process's life, so a sanitizer build's leak
  // report would be about the toolkit, not about the shell. Mesa's shader
  // cache under a fresh cache directory only fills the log with complaints.
  std::vector<std::string> command = std::move(prefix);
  for (std::string part :
       {std::string("/usr/bin/timeout"), std::string("-k"), std::string("3"),
        std::to_string(seconds), std::string("xvfb-run"), std::string("-a"), std::string("-s"),
        std::string("-screen 0 1400x900x24"), std::string("env"),
        "XDG_DATA_HOME=" + (artefacts / "data").string(),
        "XDG_CACHE_HOME=" + (artefacts / "data").string(),
        "TESSALINE_DATA_DIR=" + (artefacts / "data").string(),
        // The journeys mark commands with bash's PS0 and PROMPT_COMMAND,
        // whatever shell (or none) the machine running them names.
        std::string("SHELL=/bin/bash"), std::string("ASAN_OPTIONS=detect_leaks=0"),
        std::string("MESA_SHADER_CACHE_DISABLE=true")})
    command.push_back(std::move(part));
  command.insert(command.end(), environment.begin(), environment.end());
  // A program of the run that dies of a signal leaves its core in the
  // run's folder, for the backtrace a failed test prints: the machine's
  // pattern names the process's own folder, where the soft limit is none.
  const std::filesystem::path cores = artefacts / ("cores-" + phase);
  std::filesystem::create_directories(cores);
  for (const char* part :
       {"/bin/sh", "-c", "ulimit -c unlimited 2>/dev/null; cd \"$0\" && exec \"$@\""})
    command.emplace_back(part);
  command.push_back(cores.string());
  if (announced) {
    for (const char* part :
         {"/bin/sh", "-c", "echo \"$$ $DISPLAY $XAUTHORITY\"; exec \"$0\" \"$@\""})
      command.emplace_back(part);
  }
  for (std::string part : {program, std::string("--self-test-script"), script,
                           std::string("--screenshot"), (artefacts / "main-window.png").string()})
    command.push_back(std::move(part));
  return command;
}

tessaline::test_support::ProcessOutput run_window(const std::string& program,
                                                  const std::filesystem::path& artefacts,
                                                  const StandIns& stand_ins,
                                                  const std::string& phase, int seconds,
                                                  std::vector<std::string> prefix = {}) {
  return run_program(
      window_command(program, artefacts, stand_ins, phase, seconds, std::move(prefix)));
}

// One run of the program in its window with the self-test script, inside
// the throw-away keyring session; `journeys` adds the assistant step.
struct SelfTestRun {
  tessaline::test_support::ProcessOutput run;
  bool signed_in = false;  // the stand-ins served; false when port 8787 stayed taken
  std::vector<tessaline::test_support::ai_peer::Logged> runtime_requests;
  std::string screenshot;
  std::string assistant_screenshot;
};

// What the page's console said at level error, as the view writes it to
// standard output ("CONSOLE JS ERROR ..."): a script error the page did not
// report itself still fails the run. The policy's refusal of the test's own
// unlisted script is a security message, not a script error.
std::vector<std::string> console_errors(const std::string& out) {
  std::vector<std::string> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("CONSOLE ") && line.find(" ERROR ") != std::string::npos &&
        !line.starts_with("CONSOLE SECURITY ")) {
      found.push_back(line);
    }
  }
  return found;
}

SelfTestRun run_self_test(const std::string& program, const std::string& artefact_directory,
                          bool journeys) {
  SelfTestRun result;
  const std::filesystem::path artefacts = fresh_artefacts(artefact_directory);
  result.screenshot = (artefacts / "main-window.png").string();
  result.assistant_screenshot = (artefacts / "main-window-assistant.png").string();
  StandIns stand_ins;
  result.signed_in = stand_ins.serving;
  // 48 seconds: the keyring session around the first-use test allows 60;
  // the journeys, with two long recordings and every control, 1080 of 1120
  // (about 90 on an idle machine; a machine busy with the whole suite and
  // its recordings' flushes has taken over 500).
  result.run = run_window(program, artefacts, stand_ins, journeys ? "journeys" : "first-use",
                          journeys ? 1080 : 48);
  result.runtime_requests = stand_ins.runtime.requests();
  return result;
}

TEST(DesktopShellFirstUse, SelfTestInTheRealWindow) {
  const std::string program = binary_path("tessaline");
  if (!has_desktop_shell(program)) GTEST_SKIP() << "this build has no desktop shell";

  // A sign-in is saved in the system keyring: a throw-away one.
  if (!tessaline::test_support::in_keyring_session()) return;
  const SelfTestRun self_test = run_self_test(program, "artefacts", false);
  const auto& run = self_test.run;
  SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(has_line(run.out, "self-test: \"PASS\""));
  EXPECT_TRUE(has_line(run.out, "loaded, posted and was refused"));
  EXPECT_TRUE(has_line(run.out, "navigation away was blocked"));
  if (self_test.signed_in) {
    EXPECT_TRUE(has_line(run.out, "signed in after a refused attempt"));
  } else {
    std::printf("note: port 8787 stayed taken by another program; the sign-in step was left out\n");
  }
  EXPECT_TRUE(console_errors(run.out).empty()) << console_errors(run.out).front();
  EXPECT_TRUE(has_line(run.out, "channel delivered 6 bytes"));
  EXPECT_TRUE(has_line(run.out, "unlisted inline script refused by script-src"));
  // The terminal's session is enrolled and registered with the stand-in.
  if (self_test.signed_in) {
    EXPECT_TRUE(has_line(run.out, "workspace remembered: tenant-1 / workspace-1"));
    EXPECT_TRUE(has_line(run.out, "prompt visible before typing"));
    EXPECT_TRUE(has_line(run.out, "terminal shows tessaline-ok"));
    EXPECT_TRUE(has_line(run.out, "closed while recording: the recording is complete"));
    EXPECT_TRUE(has_line(run.out, "search hit shown: "));
    EXPECT_TRUE(has_line(run.out, "export form reachable in the panel"));
    EXPECT_TRUE(has_line(run.out, "sign-out closed the ended terminal"));
  } else {
    std::printf(
        "note: port 8787 stayed taken by another program; the terminal step was left out\n");
  }
  expect_painted(self_test.screenshot);
}

// After the terminal step the terminal's assistant is driven as a user
// would: an "ollama" connection to the test's local model runtime, its
// models discovered, the preview's exact text, the send until the answer
// shows, and a second screenshot. Left out with the terminal step when the
// stand-in's port stays taken.
TEST(DesktopShellJourneys, AssistantAnswersInTheRealWindow) {
  const std::string program = binary_path("tessaline");
  if (!has_desktop_shell(program)) GTEST_SKIP() << "this build has no desktop shell";
  if (!tessaline::test_support::in_keyring_session(std::chrono::seconds(1120))) return;
  const SelfTestRun self_test = run_self_test(program, "journeys", true);
  const auto& run = self_test.run;
  SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(has_line(run.out, "self-test: \"PASS\""));
  expect_painted(self_test.screenshot);
  if (!self_test.signed_in) {
    std::printf(
        "note: port 8787 stayed taken by another program; the assistant step was left out\n");
    return;
  }
  EXPECT_TRUE(has_line(run.out, "terminal shows tessaline-ok"));
  EXPECT_TRUE(has_line(run.out, "discovered 2 models: "));
  EXPECT_TRUE(has_line(run.out, "preview shows the exact text"));
  EXPECT_TRUE(has_line(run.out, "assistant answered: The disk is full; remove old logs"));
  expect_painted(self_test.assistant_screenshot);
  EXPECT_TRUE(console_errors(run.out).empty()) << console_errors(run.out).front();
  const std::filesystem::path shots = std::filesystem::path(self_test.screenshot).parent_path();
  for (const char* step : {
           "the new tab's recording is selected: ",
           "far hit at event ",
           "far hit opened as context: ",
           "ticking the long recording lists its commands without a refusal",
           "newest events of 6.1 MiB of output compiled: Took events ",
           "oversized recording (",
           "every side-panel control answered: ",
           "menus answered: ",
           "command marks: Ctrl+Shift+Up/Down moved between commands",
           "at 1024x640 no field of the assistant is cut off",
           "tenants and workspaces used before are offered: tenant-1",
       }) {
    EXPECT_TRUE(has_line(run.out, step)) << step;
  }
  // The Ctrl+click reached the browser with the link's address (xdg-open
  // may try its $BROWSER more than once; the page asked once); the file:
  // window asked for by a click went nowhere.
  EXPECT_TRUE(has_line(run.out, "asked for a file: window"));
  EXPECT_TRUE(has_line(run.err, "tessaline: ignored a new window that is not a web address"));
  const std::string opened = read_file((shots / "opened-links.txt").string());
  EXPECT_FALSE(opened.empty());
  std::istringstream opened_lines(opened);
  for (std::string line; std::getline(opened_lines, line);) {
    EXPECT_EQ(line, "https://example.test/tessaline-link");
  }
  for (const char* shot : {"long-recording", "long-recording-context", "oversized-recording",
                           "every-control", "command-marks", "minimum-size"}) {
    expect_painted((shots / ("main-window-" + std::string(shot) + ".png")).string());
  }
  const auto asked = [&](const std::string& path) {
    return std::ranges::any_of(self_test.runtime_requests,
                               [&](const auto& r) { return r.target == path; });
  };
  EXPECT_TRUE(asked("/v1/models"));
  EXPECT_TRUE(asked("/v1/chat/completions"));
}

// The window as a terminal: signed in once, the program restarts and finds
// itself signed in; three tabs open with Ctrl+Shift+T alone, each with a
// session of its own; the view follows the output to the prompt after every
// kind of clear and a flood, and stays where the person scrolled up until they
// come back, as the X server's picture of the window shows; the light theme's
// colours stand out from its white; a word is found in a tab's output and
// copied and pasted into the next tab; a long paste reaches a busy program
// whole; the terminal's size follows the window (stty size); a tab's recording
// is said to be on before its first output (on the context page too) and is
// listed and selected from then, also after a switch away and back; a
// recording is searched and its hit opened as context; a recording range is
// picked from the side panel's list and compiled (no live source offered),
// the tab's open recording listed as being recorded; a refusal shows beside
// the control that caused it; a line typed into one tab echoes within a second
// while four other tabs' recordings, and a key typed into each, wait for the
// recording store's lock, which the self-test driver holds, and those tabs go
// on once the lock is let go. Each step leaves a screenshot in
// tests/desktop/runs/run-*/window/.
TEST(DesktopShellJourneys, TerminalWindowAcrossARestart) {
  const std::string program = binary_path("tessaline");
  if (!has_desktop_shell(program)) GTEST_SKIP() << "this build has no desktop shell";
  if (!tessaline::test_support::in_keyring_session(std::chrono::seconds(530))) return;
  const std::filesystem::path artefacts = fresh_artefacts("window");
  StandIns stand_ins;
  // As in the other journeys: a note, since a skip inside the keyring
  // session would read as a failure outside it.
  if (!stand_ins.serving) {
    std::printf(
        "note: port 8787 stayed taken by another program; the window journey was left out\n");
    return;
  }

  const auto first = run_window(program, artefacts, stand_ins, "sign-in", 60);
  {
    SCOPED_TRACE("first run stdout:\n" + first.out + "\nstderr:\n" + first.err);
    ASSERT_EQ(first.exit_code, 0);
    EXPECT_TRUE(has_line(first.out, "self-test: \"PASS\""));
    EXPECT_TRUE(has_line(first.out, "workspace remembered: tenant-1 / workspace-1"));
    EXPECT_TRUE(has_line(first.out, "terminal shows tessaline-ok"));
  }
  // The restarted window's first call to the hosted API is the one that
  // restores the saved sign-in: any earlier one answered 401 would delete it.
  stand_ins.peer.clear_requests();
  // A file the export must not replace.
  const std::string taken = "an earlier export, kept";
  std::ofstream(artefacts / "taken.vwexp") << taken;
  const auto second = run_window(program, artefacts, stand_ins, "restart", 400);
  SCOPED_TRACE("restart stdout:\n" + second.out + "\nstderr:\n" + second.err);
  const auto requests = stand_ins.peer.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().method + " " + requests.front().path, "GET /api/auth/me");
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_TRUE(has_line(second.out, "self-test: \"PASS\""));
  EXPECT_TRUE(console_errors(first.out).empty()) << console_errors(first.out).front();
  EXPECT_TRUE(console_errors(second.out).empty()) << console_errors(second.out).front();
  for (const char* step : {
           "restart: signed in as operator@example.test without a sign-in",
           "three tabs opened with Ctrl+Shift+T, each with a session of its own",
           "the view followed the output to the prompt after clear, ESC[2J, tput reset, reset and "
           "a flood",
           "scrolled up, the view stayed while output came; Shift+End, Shift+PageDown and a typed "
           "key brought the prompt back",
           "find: find-me-word found, 1 of 1",
           "copied with Ctrl+Shift+C and pasted with Ctrl+Shift+V",
           "the context menu pastes too",
           "a paste of 400000 bytes into a busy program arrived whole",
           "Ctrl+PageUp / Ctrl+PageDown switch tabs",
           "Ctrl+= and Ctrl+0 change the font size",
           "resized; stty size follows: ",
           "recording on, before its first output: ",
           "the context page before its first output: No recordings yet: this terminal's "
           "recording is on, and its file is listed here from its first recorded output.",
           "after its first output, its row is listed and selected: ",
           "away and back, its row is selected again: ",
           "the tab's open recording lists as being recorded",
           "on the light theme yellow, cyan, green and their bright forms are drawn at a contrast",
           "hit shown as context: ",
           "context compiled: ",
           "live output is not offered to a compile: ",
           "destination chosen: Destination chosen: OpenRouter \u00b7 openai/gpt-4o. Review "
           "request now "
           "reviews context ",
           "request reviewed: Review ",
           "the review reads: Review ",
           "acknowledge dialog \u201cAcknowledge AI request\u201d cancelled, and reads: Review ",
           "is not acknowledged: the dialog was cancelled, and nothing was recorded.",
           "drop review answered, and reads: Review ",
           "is dropped: it can no longer be acknowledged, checked or sent.",
           "local-setup-prepare answered, and reads: This terminal is set up for a local review",
           "local-setup-read answered, and reads: This terminal is set up for a local review",
           "100 searches, each hit with its time and event, one opened (",
           "a context compiled after the searches: ",
           "back in the first tab, its recording is selected (",
           "Ctrl+PageDown to the second tab selects its recording, and a click back the first's",
           "is explained: Context store is full; no saved evidence was deleted. Every compile "
           "keeps",
           "refusal visible beside Search: Recording search query invalid.",
           "export asks for the passphrase twice: The two passphrases differ.",
           "export dialog does not offer to replace a file: Save encrypted Varex recording",
           "existing file refused beside Export and the dialog offered again: Export destination "
           "unavailable; choose an unused filename.",
           "export saved under an unused name: Saved the encrypted recording",
           "Ctrl+Shift+W closed the recording tab; its recording is complete",
           "an exited shell's tab shows it and closes quietly",
           "settings kept in local storage: ",
           "a line typed into a fifth tab echoed within a second while four recording tabs' keys "
           "waited for the store's lock",
           "the lock let go, the four recording tabs went on and their recordings are complete",
       }) {
    EXPECT_TRUE(has_line(second.out, step)) << step;
  }
  for (const char* shot :
       {"sign-in", "signed-in", "tabs", "follow", "light-palette", "find", "resized",
        "recording-before-output", "recording-listed", "recording", "context", "diagnosis-answers",
        "refusal", "export-existing", "settings"}) {
    expect_painted((artefacts / ("main-window-" + std::string(shot) + ".png")).string());
  }
  EXPECT_EQ(read_file((artefacts / "taken.vwexp").string()), taken);
  // The context store holds no file the page did not ask to keep (the
  // searches kept none).
  const std::string saves_line = "context saves asked by the page: ";
  const auto saves_at = second.out.find(saves_line);
  ASSERT_NE(saves_at, std::string::npos);
  const int saves_asked = std::atoi(second.out.c_str() + saves_at + saves_line.size());
  int store_files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(artefacts / "data")) {
    if (entry.path().extension() == ".vctx") ++store_files;
  }
  // Filled to its limit by the last compiles, and nothing deleted.
  EXPECT_EQ(store_files, 64);
  EXPECT_LE(store_files, saves_asked);
  EXPECT_TRUE(read_file((artefacts / "unused.vwexp").string()).starts_with("VWEXP001"));
}

// The window's first minutes with a workspace the core refuses: the account
// typed into the workspace screen is refused there with the core's sentence
// and nothing is kept, as in the account menu; tenant-1 / workspace-1 then
// leads to a prompt, where a shortcut's refusal stands in the tab bar's line
// and the terminal keeps its size (the shell's stty size before, during and
// after it; the X server's picture at 1024x640 shows the prompt's row drawn),
// shows whole when focused, stands with a count beside a second one, and goes
// by itself, and another at the next key. Started again over a refused pair
// kept as an older run kept it, the window opens on the workspace screen with
// the sentence and the kept values; a pair used before, typed with real key
// events, is taken at the first Enter with the refusal gone once the fields
// changed, and leads to a prompt, and so is one in the account menu. Started
// over such a pair once more and closed, the next start has forgotten it:
// empty fields. Screenshots in tests/desktop/runs/run-*/workspace-refusals/.
TEST(DesktopShellJourneys, ARefusedWorkspaceNeverStrandsTheWindow) {
  const std::string program = binary_path("tessaline");
  if (!has_desktop_shell(program)) GTEST_SKIP() << "this build has no desktop shell";
  if (!tessaline::test_support::in_keyring_session(std::chrono::seconds(600))) return;
  const std::filesystem::path artefacts = fresh_artefacts("workspace-refusals");
  StandIns stand_ins;
  if (!stand_ins.serving) {
    std::printf(
        "note: port 8787 stayed taken by another program; the workspace journey was left out\n");
    return;
  }
  const auto first = run_window(program, artefacts, stand_ins, "workspace-refusals", 240);
  {
    SCOPED_TRACE("first run stdout:\n" + first.out + "\nstderr:\n" + first.err);
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_TRUE(has_line(first.out, "self-test: \"PASS\""));
    EXPECT_TRUE(console_errors(first.out).empty()) << console_errors(first.out).front();
    for (const char* step : {
             "the workspace screen refused the account, keeping nothing: Tenant or workspace "
             "refused: Invalid terminal scope.",
             "workspace remembered: tenant-1 / workspace-1",
             "the account menu refused the account as a tenant, keeping tenant-1 / workspace-1: "
             "Tenant or workspace refused: Invalid terminal scope.",
             "a refusal stands in the tab bar's line at 1024x640, over no row of the terminal: "
             "Select output:No command marks",
             "the focused notice shows its sentence whole in the bar's line: No command marks",
             "the refusal went by itself",
             "the terminal keeps its size under a notice at 1024x640: stty size ",
             "two notices show the newest with how many stand: Previous command:No command "
             "marks",
             "the next key took away the notice read and left the one never shown: Select "
             "output:No command marks",
             "the next refusal went at the next key",
             "a notice with 1 tabs at 1024x640 keeps the terminal's size",
             "a notice with 3 tabs at 1024x640 keeps the terminal's size",
             "a notice with 4 tabs at 1024x640 shows No command marks i",
             "a notice with 4 tabs at 1024x640 keeps the terminal's size",
             "a notice with 6 tabs at 1024x640 keeps the terminal's size",
             "a notice with 6 tabs at 1280x800 keeps the terminal's size",
             "the \u00d7 under the pointer took the newest of three notices away and showed the "
             "one before: Previous command:No command marks",
             "a terminal's own notice came back with its tab after ",
             "it went by itself after ",
             "a terminal's own notice shown again went at the next key once read",
         }) {
      EXPECT_TRUE(has_line(first.out, step)) << step;
    }
    expect_painted((artefacts / "main-window-refusal-in-the-bar-1024.png").string());
  }
  // The starts after it: over the refused pair, corrected with real keys;
  // over it once more (kept again as before), closed without a choice; and
  // the next, which no longer knows it.
  const struct {
    const char* phase;
    std::vector<const char*> steps;
  } starts[] = {
      {"refused-workspace-restart",
       {"the restart over a refused workspace opens on the workspace screen: Tenant or "
        "workspace refused: Invalid terminal scope. (operator@example.test / correct horse "
        "battery staple)",
        "typed over the refusal with real keys, tenant-1 / workspace-1 was taken at the first "
        "Enter",
        "tenant-1 / workspace-1 chosen again: a prompt",
        "the account menu took tenant-1 / workspace-2, then tenant-1 / workspace-1 used before, "
        "each at the first Enter of real keys",
        "kept a refused tenant and workspace for the next start"}},
      {"refused-workspace-once",
       {"started over a refused workspace again: Tenant or workspace refused: Invalid terminal "
        "scope.; closed without a choice"}},
      {"refused-workspace-forgotten",
       {"the next start shows empty fields, no refusal, and offers tenant-1 / workspace-1, "
        "tenant-1 / workspace-2"}},
  };
  for (const auto& start : starts) {
    const auto run = run_window(program, artefacts, stand_ins, start.phase, 90);
    SCOPED_TRACE(std::string(start.phase) + " stdout:\n" + run.out + "\nstderr:\n" + run.err);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(has_line(run.out, "self-test: \"PASS\""));
    EXPECT_TRUE(console_errors(run.out).empty()) << console_errors(run.out).front();
    for (const char* step : start.steps) EXPECT_TRUE(has_line(run.out, step)) << step;
  }
  expect_painted((artefacts / "main-window-refused-workspace.png").string());
}

// The hosted API failing is never taken for a refused workspace nor for a
// sign-out. Signed in once; at the next start the terminal routes answer
// 503: the window stays on its terminals with the pair and "Used before"
// as they were, and with the API then stopped the account menu says it
// cannot reach it, keeping the pair. A start with the API still stopped
// says so with a retry instead of the sign-in form; the peer started again
// over its sign-in file, as `scripts/run` starts it, the retry leads to the
// terminals with no sign-in typed. Pictures in
// tests/desktop/runs/run-*/service-down/.
TEST(DesktopShellJourneys, AServiceOutOfReachIsNeitherARefusedWorkspaceNorASignOut) {
  const std::string program = binary_path("tessaline");
  if (!has_desktop_shell(program)) GTEST_SKIP() << "this build has no desktop shell";
  if (!tessaline::test_support::in_keyring_session(std::chrono::seconds(480))) return;
  const std::filesystem::path artefacts = fresh_artefacts("service-down");
  const std::string sign_ins = (artefacts / "development-peer-sign-ins.json").string();
  StandIns stand_ins(sign_ins);
  if (!stand_ins.serving) {
    std::printf(
        "note: port 8787 stayed taken by another program; the service journey was left out\n");
    return;
  }
  const auto first = run_window(program, artefacts, stand_ins, "sign-in", 60);
  {
    SCOPED_TRACE("sign-in stdout:\n" + first.out + "\nstderr:\n" + first.err);
    ASSERT_EQ(first.exit_code, 0);
    ASSERT_TRUE(has_line(first.out, "self-test: \"PASS\""));
  }
  auto unavailable = [](const httplib::Request&, httplib::Response& response) {
    tessaline::test_support::hosted_api::reply(response, 503, {{"error", "unavailable"}});
  };
  for (const char* method : {"GET", "POST", "PUT", "DELETE"})
    stand_ins.peer.route(method, "/api/terminal/.*", unavailable);

  // Each run's lines, read as they come: the page asks for the peer to be
  // stopped or started by a line of its own.
  auto run_asking = [&](const char* phase, const std::string& asked, auto&& act) {
    tessaline::test_support::ChildProcess window(
        window_command(program, artefacts, stand_ins, phase, 150));
    std::string out;
    bool acted = false;
    while (const auto line = window.read_line(std::chrono::seconds(150))) {
      out += *line + "\n";
      if (*line == "self-test: \"" + asked + "\"") {
        act();
        acted = true;
      }
    }
    EXPECT_EQ(window.wait_exit(), 0) << out;
    EXPECT_TRUE(acted) << out;
    return out;
  };
  const std::string failing =
      run_asking("terminal-routes-failing", "stop the hosted API", [&] { stand_ins.peer.stop(); });
  {
    SCOPED_TRACE("terminal-routes-failing stdout:\n" + failing);
    EXPECT_TRUE(has_line(failing, "self-test: \"PASS\""));
    EXPECT_TRUE(console_errors(failing).empty()) << console_errors(failing).front();
    for (const char* step : {
             "with the terminal routes failing the window stays on its terminals, tenant-1 / "
             "workspace-1 kept and offered: New terminal:",
             "the account menu with the hosted API stopped says Unable to reach the API: ",
         }) {
      EXPECT_TRUE(has_line(failing, step)) << step;
    }
    EXPECT_FALSE(has_line(failing, "Tenant or workspace refused"));
  }

  // Stopped whatever the run before came to.
  stand_ins.peer.stop();
  std::optional<tessaline::test_support::hosted_api::Peer> again;
  auto start_again = [&] {
    again.emplace(development_options(sign_ins));
    again->add_account({"user-1", "operator@example.test", kDevelopmentAccountPassword});
    EXPECT_TRUE(again->start());
  };
  const std::string down =
      run_asking("service-down-start", "start the hosted API again", start_again);
  SCOPED_TRACE("service-down-start stdout:\n" + down);
  EXPECT_TRUE(has_line(down, "self-test: \"PASS\""));
  EXPECT_TRUE(console_errors(down).empty()) << console_errors(down).front();
  for (const char* step : {
           "a start with the hosted API stopped says Unable to reach the API: ",
           "the sign-in check's card at a start with the hosted API stopped claims no kept "
           "sign-in, and Retry shows it asked again: ",
           "retried with the hosted API back: the terminals, signed in as operator@example.test, "
           "no sign-in typed",
       }) {
    EXPECT_TRUE(has_line(down, step)) << step;
  }
  expect_painted((artefacts / "main-window-sign-in-unchecked.png").string());
  // The retry's sign-in check was the kept session's, and nothing signed in.
  if (!again) start_again();
  for (const auto& request : again->requests())
    EXPECT_NE(request.method + " " + request.path, "POST /api/auth/login");

  // A server error is no sign-out either: the answer is said, with a retry.
  again->route("GET", "/api/auth/me", unavailable);
  const auto error = run_window(program, artefacts, stand_ins, "service-error-start", 60);
  SCOPED_TRACE("service-error-start stdout:\n" + error.out + "\nstderr:\n" + error.err);
  EXPECT_EQ(error.exit_code, 0);
  EXPECT_TRUE(has_line(error.out, "self-test: \"PASS\""));
  EXPECT_TRUE(has_line(error.out,
                       "a start whose sign-in check answered 503 says The hosted API answered the "
                       "sign-in check (GET /api/auth/me) with status 503. and offers Retry"));
  EXPECT_TRUE(has_line(error.out,
                       "the sign-in check's card at a start whose sign-in check answered 503 "
                       "claims no kept sign-in, and Retry shows it asked again: "));
}

// A first start with nothing kept (a fresh keyring and data): the window
// cannot tell that no sign-in is kept, since the core restores a kept one
// inside the sign-in check itself. With the check answered 503, and with
// the hosted API stopped, the card says no more than it knows, and a Retry
// with the API as it was shows that it asked again. Pictures in
// tests/desktop/runs/run-*/service-down-fresh/.
TEST(DesktopShellJourneys, AFirstStartWithTheServiceFailingClaimsNoKeptSignIn) {
  const std::string program = binary_path("tessaline");
  if (!has_desktop_shell(program)) GTEST_SKIP() << "this build has no desktop shell";
  if (!tessaline::test_support::in_keyring_session(std::chrono::seconds(200))) return;
  const std::filesystem::path artefacts = fresh_artefacts("service-down-fresh");
  StandIns stand_ins;
  if (!stand_ins.serving) {
    std::printf(
        "note: port 8787 stayed taken by another program; the first-start journey was left out\n");
    return;
  }
  stand_ins.peer.route(
      "GET", "/api/auth/me", [](const httplib::Request&, httplib::Response& response) {
        tessaline::test_support::hosted_api::reply(response, 503, {{"error", "unavailable"}});
      });
  const auto error = run_window(program, artefacts, stand_ins, "service-error-start", 60);
  {
    SCOPED_TRACE("service-error-start stdout:\n" + error.out + "\nstderr:\n" + error.err);
    EXPECT_EQ(error.exit_code, 0);
    EXPECT_TRUE(has_line(error.out, "self-test: \"PASS\""));
    EXPECT_TRUE(has_line(error.out,
                         "the sign-in check's card at a start whose sign-in check answered 503 "
                         "claims no kept sign-in, and Retry shows it asked again: "));
  }
  stand_ins.peer.stop();
  const auto down = run_window(program, artefacts, stand_ins, "service-down-fresh", 60);
  SCOPED_TRACE("service-down-fresh stdout:\n" + down.out + "\nstderr:\n" + down.err);
  EXPECT_EQ(down.exit_code, 0);
  EXPECT_TRUE(has_line(down.out, "self-test: \"PASS\""));
  EXPECT_TRUE(console_errors(down.out).empty()) << console_errors(down.out).front();
  EXPECT_TRUE(has_line(down.out,
                       "the sign-in check's card at a first start with the hosted API stopped "
                       "claims no kept sign-in, and Retry shows it asked again: "));
}

// A file of the test's own, readable by its owner only, as the core asks of
// a token or key file.
void write_private_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The machine the services journey's program sees, laid over the real one
// in a mount namespace of the program's own: stand-ins for the AWS CLI and
// Tailscale in /usr/bin (a read-only overlay over the real /usr/bin), the
// MCP server's name in /etc/hosts and the test CA in the system's CA bundle,
// which the service client trusts. The prefix runs the window command under
// them.
std::vector<std::string> services_machine(const std::filesystem::path& artefacts,
                                          const std::filesystem::path& ca) {
  const std::filesystem::path bin = artefacts / "bin";
  std::filesystem::create_directories(bin);
  auto script = [&](const char* name, const std::string& body) {
    std::ofstream(bin / name) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(
        bin / name, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                        std::filesystem::perms::others_exec);
  };
  // The stand-in notes the rasterizer count it was handed: the window's own
  // is not an outside program's.
  script("aws", "printf '%s\\n' \"${LP_NUM_THREADS-none}\" > '" +
                    (artefacts / "aws-rasterizer-threads").string() +
                    "'\n"
                    R"(echo '{"UserId":"u","Account":"1","Arn":"arn:aws:iam::1:user/a"}')");
  script("tailscale", R"(echo '{"BackendState":"Running","Self":{"Online":true},)"
                      R"("CurrentTailnet":{"Name":"example.ts.net"},"Peer":{"n1":{"ID":"nPeer1",)"
                      R"("HostName":"build-box","TailscaleIPs":["100.64.0.7"],"Online":true}}}')");
  const std::filesystem::path hosts = artefacts / "hosts";
  std::ofstream(hosts) << read_file("/etc/hosts") << "\n127.0.0.1 "
                       << tessaline::test_support::mcp::kMcpHost << "\n";
  const std::filesystem::path bundle = artefacts / "ca-certificates.crt";
  std::ofstream(bundle) << read_file("/etc/ssl/certs/ca-certificates.crt") << "\n"
                        << read_file(ca.string());
  return {"/usr/bin/unshare",
          "--mount",
          "--propagation",
          "private",
          "/bin/sh",
          "-c",
          "mount -t overlay overlay -o lowerdir=\"$1\":/usr/bin /usr/bin && mount --bind \"$2\" "
          "/etc/hosts && mount --bind \"$3\" /etc/ssl/certs/ca-certificates.crt && shift 3 && "
          "exec \"$@\"",
          "sh",
          bin.string(),
          hosts.string(),
          bundle.string()};
}

// The workspace's provider registry of the services journey: the
// development peer's hosted provider, then a local Ollama runtime at
// `endpoint` (the test's own) with its first model, for Inspect model.
nlohmann::json services_registry(const std::string& endpoint) {
  using namespace tessaline::terminal_provider;
  Profile router{.schema_version = 1,
                 .provider_id = "openrouter",
                 .kind = "openrouter",
                 .label = "OpenRouter",
                 .endpoint = std::string(kRouterApiEndpoint),
                 .models = {Model{.model_id = "openai/gpt-4o",
                                  .upstream = "https://api.openai.com/v1",
                                  .capabilities = {.stream = true, .json = true, .tools = false},
                                  .router_endpoint_slug = "openai"}}};
  Profile local{.schema_version = 1,
                .provider_id = "local-ollama",
                .kind = "ollama",
                .label = "Local Ollama",
                .endpoint = endpoint,
                .models = {Model{.model_id = "qwen2.5:14b-instruct",
                                 .upstream = endpoint,
                                 .capabilities = {.stream = true, .json = true, .tools = false},
                                 .router_endpoint_slug = {}}}};
  return nlohmann::json::parse(
      tessaline::records::write_json(Registry{{std::move(router), std::move(local)}, 1}).dump());
}

// The services of the core in the real window, in one run: the connections
// page finds the stand-in AWS CLI signed in and Tailscale connected, connects
// the npm reference MCP server with a token from a private file, verifies it,
// lists its tools and removes it, and ends a client's sign-in and the
// Tailscale app at their sentences; the peer's project source is saved; the
// hosted provider's destination says it has no key and leads to the
// providers page, whose dialogs set the key (the destination is then chosen
// and reviewed) and remove it; a remote profile is saved, its start ends at
// the platform's sentence beside it, and it is removed. Grok's refused test
// stays with its terminal (the status line saying what it answered), and a
// second terminal's recording lists how long it has been on. Each screen is
// taken from the X server at 1400x900 and at 1024x640, in
// tests/desktop/runs/run-*/services/.
TEST(DesktopShellJourneys, ServicesInTheRealWindow) {
  const std::string program = binary_path("tessaline");
  if (!has_desktop_shell(program)) GTEST_SKIP() << "this build has no desktop shell";
  ASSERT_EQ(::geteuid(), 0u) << "the stand-ins' overlay needs root (CI runs as root)";
  if (!tessaline::test_support::in_keyring_session(std::chrono::seconds(300))) return;
  const std::string oracle = tessaline::test_support::oracle_dir();
  ASSERT_FALSE(oracle.empty()) << "test oracles missing: run scripts/setup";
  const std::filesystem::path artefacts = fresh_artefacts("services");
  StandIns stand_ins;
  if (!stand_ins.serving) {
    std::printf(
        "note: port 8787 stayed taken by another program; the services journey was left out\n");
    return;
  }
  stand_ins.peer.set_provider_registry(services_registry(stand_ins.runtime.endpoint()));
  const std::filesystem::path pki = artefacts / "pki";
  std::filesystem::create_directories(pki);
  ASSERT_TRUE(tessaline::test_support::make_test_pki(pki, tessaline::test_support::mcp::kMcpHost));
  tessaline::test_support::ChildProcess reference(
      {"/usr/bin/node", oracle + "/mcp_reference_front.js", (pki / "leaf.pem").string(),
       (pki / "leaf.key").string()});
  // The reference server starts in about a second; allow a loaded machine.
  const auto port_line = reference.read_line(std::chrono::seconds(60));
  ASSERT_TRUE(port_line && port_line->starts_with("port "))
      << "the reference MCP server did not start";
  write_private_file(artefacts / "mcp-token", "window-journey-token");
  write_private_file(artefacts / "openrouter-key", "sk-or-v1-window-journey-key");
  const std::string endpoint = "https://" + std::string(tessaline::test_support::mcp::kMcpHost) +
                               ":" + port_line->substr(5) + "/mcp";
  // Drawn in software on any machine, so that the window sets its
  // rasterizer's thread count itself (a count of the test's would be the
  // person's, which outside programs keep).
  unsetenv("LP_NUM_THREADS");
  const auto run = run_program(window_command(
      program, artefacts, stand_ins, "services", 240, services_machine(artefacts, pki / "ca.pem"),
      false, {"LIBGL_ALWAYS_SOFTWARE=1"},
      "window.__selfTestMcpEndpoint = " + tessaline::Json(endpoint).dump() + ";\n"));
  reference.close_input();
  reference.wait_exit();
  SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(has_line(run.out, "self-test: \"PASS\""));
  EXPECT_TRUE(console_errors(run.out).empty()) << console_errors(run.out).front();
  for (const char* step : {
           "clients: AWS CLI: connected: Installed and signed in",
           "secure network: Tailscale is connected to example.ts.net.",
           "connect asked: Connect source: Authenticate to https://mcp.example.test:",
           "token connection (Choose private service token file): MCP server: ",
           "verified: MCP server: Authentication verified with the service.",
           "resources listed: ",
           "removed: MCP server: Removed from this computer's keyring.",
           "client sign-in ends: Client sign-in launch is currently supported on macOS.",
           "Tailscale app ends: Install the official Tailscale app first.",
           "project source saved (Save project source): Saved the source: ",
           "project source fields show whole ids at 1400x900 and 1024x640",
           "Grok's test asks first: The assistant answers for one terminal at a time",
           "Grok's row leads to the assistant's Test connection: Use Test connection in the "
           "terminal Grok account panel. -> Embedded Grok requires verified official Grok Build "
           "1.0.62 [alpha]. Install a supported official client yourself, then retry; no "
           "automatic update is performed.",
           "destination without a key: OpenRouter \u00b7 openai/gpt-4o; OpenRouter has no key "
           "on this device",
           "providers: Key: missing.",
           "model inspected: The runtime reports qwen2.5:14b-instruct with completion and tools; "
           "it runs "
           "the model itself. Nothing was sent to the model.",
           "key set (Import key for openrouter \u2014 private file, key only): Key: available.",
           "the key's setting said: The key for OpenRouter is kept in this computer's keyring",
           "destination used with its key: Destination chosen: OpenRouter \u00b7 openai/gpt-4o.",
           "request reviewed: Review ",
           "removal asked: Remove provider key: Remove the key for openrouter (OpenRouter) from "
           "this device? The workspace configuration is kept.",
           "key removed: Key: missing.",
           "the key's removal said: The key for OpenRouter is removed from this device; the "
           "workspace's configuration of OpenRouter is kept.",
           "the destination says so again: OpenRouter \u00b7 openai/gpt-4o; OpenRouter has no "
           "key",
           "save asked: Approve remote connection: Save Build box?",
           "profile saved: Build box \u00b7 SSH ops@build.example.test:22",
           "remote start ends beside its profile: Remote terminals await native Windows "
           "validation.",
           "profile removed: No saved profiles",
           "the status line says what the test answered: Connection test failed: Embedded Grok "
           "requires verified official Grok Build",
           "a second terminal's assistant page shows only its own answer: ",
           "back in the first terminal its own refusal stands again: ",
           "a recording being written lists how long it has been on: ",
       }) {
    EXPECT_TRUE(has_line(run.out, step)) << step;
  }
  EXPECT_FALSE(read_file((artefacts / "deploy.sh").string()).empty());
  EXPECT_EQ(read_file((artefacts / "aws-rasterizer-threads").string()), "none\n");
  for (const char* screen : {"connections", "project-source", "connection-verified",
                             "destination-no-key", "providers", "remote"}) {
    for (const char* width : {"1400", "1024"}) {
      expect_painted(
          (artefacts / ("main-window-" + std::string(screen) + "-" + width + ".png")).string());
    }
  }
}

// The window's run of phase "no-keyring" went as it should without a
// keyring that answers: the trouble explained at the start with the core's
// sentence, a retry, a sign-in for this run only and the first terminal's
// answer, each with its screenshot.
void expect_keyring_trouble_shown(const tessaline::test_support::ProcessOutput& run,
                                  const std::filesystem::path& artefacts) {
  SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(has_line(run.out, "self-test: \"PASS\""));
  for (const char* step : {
           "keyring trouble explained: Tessaline keeps your sign-in",
           "the core said: Unlock your system credential store to restore sign-in.",
           "retry offered and tried: still no keyring: Asked again: the keyring is still out of "
           "reach in this run.",
           "signed in without a keyring, on to the terminals: Signed in for this run only",
           "the first terminal: ",
       }) {
    EXPECT_TRUE(has_line(run.out, step)) << step;
  }
  for (const char* shot : {"keyring-missing", "sign-in-not-remembered"})
    expect_painted((artefacts / ("main-window-" + std::string(shot) + ".png")).string());
}

// Without a Secret Service (a session bus that offers none and starts
// none): the sign-in screen says so with what to do and offers a retry,
// and a sign-in goes on to the terminals, told that it will not be
// remembered. Screenshots in tests/desktop/runs/run-*/keyring/.
TEST(DesktopShellJourneys, MissingKeyringInTheRealWindow) {
  const std::string program = binary_path("tessaline");
  if (!has_desktop_shell(program)) GTEST_SKIP() << "this build has no desktop shell";
  const std::filesystem::path artefacts = fresh_artefacts("keyring");
  StandIns stand_ins;
  if (!stand_ins.serving) {
    std::printf(
        "note: port 8787 stayed taken by another program; the keyring journey was left out\n");
    return;
  }
  // A session bus with no service directory: nothing answers for the
  // Secret Service and nothing is started for it.
  const std::filesystem::path bus = artefacts / "session-bus.conf";
  std::ofstream(bus)
      << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  const auto run = run_window(program, artefacts, stand_ins, "no-keyring", 60,
                              {"dbus-run-session", "--config-file=" + bus.string(), "--"});
  expect_keyring_trouble_shown(run, artefacts);
  EXPECT_TRUE(has_line(run.out,
                       "the empty window explains: No terminal could start: Device key is locked "
                       "or unavailable. Unlock the OS credential store and retry. Tessaline keeps "
                       "your sign-in"))
      << run.out;
  EXPECT_TRUE(has_line(run.out,
                       "the empty window's sentence stands whole above the bar at "
                       "1024x640, and both say: then close Tessaline and start it again "
                       "to retry"))
      << run.out;
}

// A keyring that is running but locked, whose unlock prompt cannot show
// (its prompter has no display): the window warns at start, as for a
// missing keyring, instead of taking the hidden sign-in for none and
// leaving each terminal to fail on its device key later. Screenshots in
// tests/desktop/runs/run-*/locked-keyring/.
TEST(DesktopShellJourneys, LockedKeyringWarnsAtStartInTheRealWindow) {
  const std::string program = binary_path("tessaline");
  if (!has_desktop_shell(program)) GTEST_SKIP() << "this build has no desktop shell";
  if (!tessaline::test_support::in_keyring_session(std::chrono::seconds(90))) return;
  const std::filesystem::path artefacts = fresh_artefacts("locked-keyring");
  StandIns stand_ins;
  if (!stand_ins.serving) {
    std::printf(
        "note: port 8787 stayed taken by another program; the keyring journey was left out\n");
    return;
  }
  ASSERT_TRUE(tessaline::test_support::lock_default_keyring());
  const auto run = run_window(program, artefacts, stand_ins, "no-keyring", 60);
  expect_keyring_trouble_shown(run, artefacts);
}

// A keyring the session bus starts by itself in a home that never had one
// (a minimal desktop, a session over ssh): it has no default collection,
// and making one needs a prompt that cannot show (its prompter has no
// display). The window warns at start, as for a missing keyring, instead
// of taking every entry for absent and refusing each terminal's device key
// later. Screenshots in tests/desktop/runs/run-*/keyring-without-default/.
TEST(DesktopShellJourneys, KeyringWithoutADefaultCollectionWarnsAtStartInTheRealWindow) {
  const std::string program = binary_path("tessaline");
  if (!has_desktop_shell(program)) GTEST_SKIP() << "this build has no desktop shell";
  if (!tessaline::test_support::inside_keyring_session()) {
    tessaline::test_support::rerun_inside_keyring_session_without_default_collection(
        "DesktopShellJourneys.KeyringWithoutADefaultCollectionWarnsAtStartInTheRealWindow",
        std::chrono::seconds(90));
    return;
  }
  const std::filesystem::path artefacts = fresh_artefacts("keyring-without-default");
  StandIns stand_ins;
  if (!stand_ins.serving) {
    std::printf(
        "note: port 8787 stayed taken by another program; the keyring journey was left out\n");
    return;
  }
  const auto run = run_window(program, artefacts, stand_ins, "no-keyring", 60);
  expect_keyring_trouble_shown(run, artefacts);
  EXPECT_TRUE(has_line(run.out,
                       "the empty window explains: No terminal could start: Device key is locked "
                       "or unavailable. Unlock the OS credential store and retry. Tessaline keeps "
                       "your sign-in"))
      << run.out;
  EXPECT_TRUE(has_line(run.out,
                       "the empty window's sentence stands whole above the bar at "
                       "1024x640, and both say: then close Tessaline and start it again "
                       "to retry"))
      << run.out;
}

// The viewable top-level windows of process `pid` on the virtual X server
// (it runs no window manager, so they are the root's children).
struct ShownWindow {
  Window id = 0;
  std::string title;
  bool dialog = false;        // transient for another window
  bool takes_delete = false;  // offers WM_DELETE_WINDOW
};

std::vector<ShownWindow> shown_windows(Display* display, pid_t pid) {
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  std::vector<ShownWindow> shown;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
    return shown;
  for (unsigned int i = 0; i < count; ++i) {
    const Window window = children[i];
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
      continue;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    bool ours = false;
    if (XGetWindowProperty(display, window, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &left, &data) == Success &&
        data) {
      ours = items == 1 && format == 32 &&
             static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
      XFree(data);
    }
    if (!ours) continue;
    ShownWindow found;
    found.id = window;
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
      found.title = name;
      XFree(name);
    }
    Window owner = 0;
    found.dialog = XGetTransientForHint(display, window, &owner) != 0;
    Atom* offered = nullptr;
    int offered_count = 0;
    if (XGetWMProtocols(display, window, &offered, &offered_count)) {
      found.takes_delete =
          std::find(offered, offered + offered_count, delete_window) != offered + offered_count;
      XFree(offered);
    }
    shown.push_back(std::move(found));
  }
  if (children) XFree(children);
  return shown;
}

// A connection to the virtual X server the program announced.
struct XConnection {
  Display* display = nullptr;
  XConnection(const std::string& display_name, const std::string& authority) {
    setenv("XAUTHORITY", authority.c_str(), 1);
    display = XOpenDisplay(display_name.c_str());
  }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  ~XConnection() {
    if (display) XCloseDisplay(display);
  }
};

// The window manager's close of the program's window: the WM_PROTOCOLS
// message WM_DELETE_WINDOW sent to each top-level window of process `pid`
// that takes it and is no dialog, as a window manager sends it for the
// title bar's close button (the virtual X server runs none). False when no
// such window shows.
bool send_wm_delete_window(const std::string& display_name, const std::string& authority,
                           pid_t pid) {
  XConnection x(display_name, authority);
  if (!x.display) return false;
  const Atom protocols = XInternAtom(x.display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(x.display, "WM_DELETE_WINDOW", False);
  bool sent = false;
  for (const ShownWindow& window : shown_windows(x.display, pid)) {
    if (!window.takes_delete || window.dialog) continue;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window.id;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    sent = XSendEvent(x.display, window.id, False, NoEventMask, &event) != 0 || sent;
  }
  XSync(x.display, False);
  return sent;
}

// A window that announces its pid, display and X authority on its first
// line, read on until it prints `wanted` (or ends, or `limit` passes): what
// it announced (a pid of 0 where it never said it), what it printed, and
// whether `wanted` came.
struct AnnouncedWindow {
  pid_t pid = 0;
  std::string display;
  std::string authority;
  std::string out;
  bool reached = false;
};
AnnouncedWindow read_until_line(tessaline::test_support::ChildProcess& window,
                                const std::string& wanted,
                                std::chrono::seconds limit = std::chrono::seconds(120)) {
  AnnouncedWindow seen;
  const auto announced = window.read_line(std::chrono::seconds(30));
  if (!announced) return seen;
  std::istringstream fields(*announced);
  fields >> seen.pid >> seen.display >> seen.authority;
  seen.out = *announced + "\n";
  if (seen.pid <= 0) return seen;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!seen.reached && std::chrono::steady_clock::now() < deadline) {
    const auto line = window.read_line(std::chrono::seconds(5));
    if (!line) {
      if (window.exited()) break;
      continue;
    }
    seen.out += *line + "\n";
    seen.reached = *line == wanted;
  }
  return seen;
}

// Waits, within `limit`, until process `pid` shows a dialog titled `title`.
bool dialog_shows(const std::string& display_name, const std::string& authority, pid_t pid,
                  const std::string& title, std::chrono::seconds limit) {
  XConnection x(display_name, authority);
  if (!x.display) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const ShownWindow& window : shown_windows(x.display, pid))
      if (window.dialog && window.title == title) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The preload library of libfaketime (Debian's libfaketime), or "" when
// it is not installed.
std::string faketime_library() {
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib")) {
    const std::filesystem::path library = entry.path() / "faketime" / "libfaketime.so.1";
    std::error_code error;
    if (std::filesystem::exists(library, error)) return library.string();
  }
  return "";
}

// The line runner over the window's data directory and keyring sets each
// recording's quota to `bytes`, as a person typing request lines would:
// signed in, a terminal started, the storage read and its policy saved with
// that quota and the rest as read. The runner's answer to the save.
tessaline::Json set_recording_quota_through_the_runner(const std::string& program,
                                                       const std::filesystem::path& artefacts,
                                                       std::uint64_t bytes) {
  tessaline::test_support::ChildProcess runner(
      {"/usr/bin/env", "XDG_DATA_HOME=" + (artefacts / "data").string(),
       "XDG_CACHE_HOME=" + (artefacts / "data").string(),
       "TESSALINE_DATA_DIR=" + (artefacts / "data").string(), "SHELL=/bin/bash", program,
       "--headless"});
  int id = 0;
  // The answer to the request, past any channel message before it.
  const auto ask = [&](const std::string& command, tessaline::Json args) {
    const int asked = ++id;
    runner.write_line(tessaline::Json{
        {"id", asked}, {"window", "main"}, {"cmd", command}, {"args", std::move(args)}}
                          .dump());
    while (const auto line = runner.read_line(std::chrono::seconds(60))) {
      const tessaline::Json answer = tessaline::Json::parse(*line, nullptr, false);
      if (answer.is_object() && answer.value("id", 0) == asked && answer.contains("ok"))
        return answer;
    }
    return tessaline::Json{{"ok", false}, {"error", "no answer to " + command}};
  };
  const std::string origin = "http://localhost:8787";
  const tessaline::Json scope{{"tenant_id", "tenant-1"}, {"workspace_id", "workspace-1"}};
  const auto value_of = [](const tessaline::Json& answer) {
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    return answer.value("value", tessaline::Json::object());
  };
  value_of(ask(
      "desktop_api_request",
      {{"request",
        {{"url", origin + "/api/auth/login"},
         {"method", "POST"},
         {"headers", {{"content-type", "application/json"}}},
         {"body",
          {{"kind", "text"},
           {"value",
            R"({"email":"operator@example.test","password":"correct horse battery staple"})"}}}}}}));
  const std::string device =
      value_of(ask("terminal_enroll_device", {{"origin", origin}, {"scope", scope}}))
          .value("device_id", "");
  const std::string session =
      value_of(ask("terminal_register_session",
                   {{"origin", origin}, {"scope", scope}, {"deviceId", device}}))
          .value("session_id", "");
  const tessaline::Json reference{
      {"origin", origin}, {"scope", scope}, {"device_id", device}, {"session_id", session}};
  value_of(
      ask("terminal_start", {{"reference", reference}, {"size", {{"cols", 80}, {"rows", 24}}}}));
  tessaline::Json policy = value_of(ask("terminal_recording_storage",
                                        {{"reference", reference}, {"action", {{"kind", "read"}}}}))
                               .value("policy", tessaline::Json::object());
  policy["recording_quota_bytes"] = bytes;
  const tessaline::Json saved =
      ask("terminal_recording_storage",
          {{"reference", reference}, {"action", {{"kind", "policy"}, {"policy", policy}}}});
  runner.close_input();
  EXPECT_EQ(runner.wait_exit(), 0);
  return saved;
}

// Closing the window while it records keeps the recording complete, when
// the window manager closes it (WM_DELETE_WINDOW), when the program is sent
// SIGTERM, and both again while a native dialog (the diagnosis journey's
// acknowledgement) stands open over it, which the close answers as
// cancelled: the page is told first and stops the recording. After a
// restart every recording lists "complete" and each exports; then the same
// run shows the terminal host's figures and syncs the workspace's policy in
// the settings, shows a recording's final screen, holds it, saves a one-day
// retention (after a refused policy), and cleans up twice: at once, keeping
// every recording, and with the clock two days on, removing those not held.
// Screenshots and the exports in tests/desktop/runs/run-*/closing/.
TEST(DesktopShellJourneys, ClosingTheWindowWhileRecordingKeepsTheRecording) {
  const std::string program = binary_path("tessaline");
  if (!has_desktop_shell(program)) GTEST_SKIP() << "this build has no desktop shell";
  if (!tessaline::test_support::in_keyring_session(std::chrono::seconds(1000))) return;
  const std::filesystem::path artefacts = fresh_artefacts("closing");
  StandIns stand_ins;
  if (!stand_ins.serving) {
    std::printf(
        "note: port 8787 stayed taken by another program; the closing journey was left out\n");
    return;
  }
  const auto first = run_window(program, artefacts, stand_ins, "sign-in", 60);
  {
    SCOPED_TRACE("sign-in stdout:\n" + first.out + "\nstderr:\n" + first.err);
    ASSERT_EQ(first.exit_code, 0);
    ASSERT_TRUE(has_line(first.out, "self-test: \"PASS\""));
  }
  for (const std::string way :
       {"WM_DELETE_WINDOW", "SIGTERM", "WM_DELETE_WINDOW over a dialog", "SIGTERM over a dialog"}) {
    SCOPED_TRACE(way);
    const bool over_dialog = way.ends_with("over a dialog");
    tessaline::test_support::ChildProcess window(
        window_command(program, artefacts, stand_ins,
                       over_dialog ? "dialog-then-close" : "record-then-close", 150, {}, true));
    AnnouncedWindow seen = read_until_line(
        window,
        over_dialog ? "self-test: \"acknowledging; close the window once its dialog shows\""
                    : "self-test: \"recording open; close the window\"",
        std::chrono::seconds(150));
    const pid_t pid = seen.pid;
    const std::string& display = seen.display;
    const std::string& authority = seen.authority;
    std::string& out = seen.out;
    ASSERT_GT(pid, 0) << out;
    ASSERT_TRUE(seen.reached) << out;
    if (over_dialog) {
      ASSERT_TRUE(
          dialog_shows(display, authority, pid, "Acknowledge AI request", std::chrono::seconds(30)))
          << out;
      // The X server's picture: the window with the review's answer, the
      // dialog over it.
      const std::string shot = (artefacts / "over-a-dialog.png").string();
      const auto taken = run_program({"env", "XAUTHORITY=" + authority, "import", "-display",
                                      display, "-window", "root", shot});
      EXPECT_EQ(taken.exit_code, 0) << taken.err;
      expect_painted(shot);
    }
    const auto asked = std::chrono::steady_clock::now();
    if (way.starts_with("SIGTERM")) {
      ::kill(pid, SIGTERM);
    } else {
      ASSERT_TRUE(send_wm_delete_window(display, authority, pid)) << out;
    }
    while (const auto line = window.read_line(std::chrono::seconds(60))) out += *line + "\n";
    EXPECT_EQ(window.wait_exit(), 0) << out;
    std::printf("%s: the program ended %.2f s after the close\n", way.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
    EXPECT_TRUE(has_line(out, "self-test: \"close requested while recording: ")) << out;
    EXPECT_TRUE(console_errors(out).empty()) << console_errors(out).front();
  }
  // A quota the runner set, in bytes the window's form has no round unit
  // for: a change of the days alone in the window keeps it.
  const tessaline::Json quota = set_recording_quota_through_the_runner(program, artefacts, 5'000);
  ASSERT_EQ(
      quota.value("ok", false) ? quota["value"]["policy"].value("recording_quota_bytes", 0) : 0,
      5'000u)
      << quota.dump();
  // The last run's clock is libfaketime's, moved two days on when the page
  // asks, so that a clean-up finds the recordings old enough to remove.
  const std::string faketime = faketime_library();
  ASSERT_FALSE(faketime.empty()) << "libfaketime is missing: run scripts/setup";
  const std::filesystem::path clock = artefacts / "clock-offset";
  std::ofstream(clock) << "+0\n";
  tessaline::test_support::ChildProcess last(
      window_command(program, artefacts, stand_ins, "closed-recordings", 200, {}, false,
                     {"LD_PRELOAD=" + faketime, "FAKETIME_TIMESTAMP_FILE=" + clock.string(),
                      "FAKETIME_CACHE_DURATION=1", "FAKETIME_DONT_FAKE_MONOTONIC=1"}));
  std::string out;
  bool moved = false;
  while (const auto line = last.read_line(std::chrono::seconds(200))) {
    out += *line + "\n";
    if (*line == "self-test: \"storage: move the clock two days on\"") {
      std::ofstream(clock, std::ios::trunc) << "+2d\n";
      moved = true;
    }
  }
  SCOPED_TRACE("after stdout:\n" + out);
  EXPECT_EQ(last.wait_exit(), 0);
  EXPECT_TRUE(moved);
  EXPECT_TRUE(has_line(out, "self-test: \"PASS\""));
  EXPECT_TRUE(has_line(
      out,
      "after the restart every recording is complete: complete, complete, complete, complete"));
  for (const char* exported :
       {"closed-1.vwexp", "closed-2.vwexp", "closed-3.vwexp", "closed-4.vwexp"})
    EXPECT_TRUE(read_file((artefacts / exported).string()).starts_with("VWEXP001")) << exported;
  for (const char* step : {
           "settings show the terminal host: Terminal sessions: ",
           "policy synchronised: The workspace's policy is verified and in force (revision ",
           "the policy line reads its 2 times in one clock: ",
           "retention of 1 day saved, the quotas kept as they were: 5000 and 4294967296 bytes",
           "storage status: Used ",
           "final screen shown beside its events: Final screen at event ",
           "hold set and shown in the recordings list",
           "a recording quota over the workspace's refused beside Save policy: Recording storage "
           "policy is outside supported limits.",
           "new recordings kept: Clean-up removed 0 recordings and kept 4",
           "clean-up kept the held recording and removed the others: Clean-up removed 3 "
           "recordings and kept 1",
       }) {
    EXPECT_TRUE(has_line(out, step)) << step;
  }
  for (const char* shot :
       {"workspace-policy", "storage-held", "storage-policy", "storage-cleaned"}) {
    for (const char* size : {"-1400", "-1024"})
      expect_painted((artefacts / ("main-window-" + std::string(shot) + size + ".png")).string());
  }
  EXPECT_TRUE(console_errors(out).empty()) << console_errors(out).front();
}

// A close the window manager sends while a popup holds GTK's grab (an open
// menu or list), and one sent while a recording's start is still
// unanswered: each ends the program well within the page's limit; the page
// stops the started recording before it lets the close go, and the one open
// under the popup lists complete after a restart.
TEST(DesktopShellJourneys, ClosingUnderAPopupOrWhileARecordingStartsKeepsTheRecordings) {
  const std::string program = binary_path("tessaline");
  if (!has_desktop_shell(program)) GTEST_SKIP() << "this build has no desktop shell";
  if (!tessaline::test_support::in_keyring_session(std::chrono::seconds(600))) return;
  const std::filesystem::path artefacts = fresh_artefacts("closing-midway");
  StandIns stand_ins;
  if (!stand_ins.serving) {
    std::printf(
        "note: port 8787 stayed taken by another program; the closing journey was left out\n");
    return;
  }
  const auto first = run_window(program, artefacts, stand_ins, "sign-in", 60);
  {
    SCOPED_TRACE("sign-in stdout:\n" + first.out + "\nstderr:\n" + first.err);
    ASSERT_EQ(first.exit_code, 0);
    ASSERT_TRUE(has_line(first.out, "self-test: \"PASS\""));
  }
  struct Case {
    const char* phase;
    const char* ready;  // the page's line once the window is in its state
    const char* told;   // the page's line once the close reached it
    const char* after;  // the page's line once it let the close go, if it says one
  };
  for (const Case& closing : {
           Case{"grab-then-close", "self-test: \"a popup holds the grab; close the window\"",
                "self-test: \"close requested under a popup's grab while recording: recording\"",
                nullptr},
           Case{"start-then-close", "self-test: \"a recording is starting; close the window\"",
                "self-test: \"close requested while a recording started: off\"",
                "self-test: \"once the page let the close go its recording was: off\""},
       }) {
    SCOPED_TRACE(closing.phase);
    tessaline::test_support::ChildProcess window(
        window_command(program, artefacts, stand_ins, closing.phase, 120, {}, true));
    AnnouncedWindow seen = read_until_line(window, closing.ready, std::chrono::seconds(120));
    const pid_t pid = seen.pid;
    const std::string& display = seen.display;
    const std::string& authority = seen.authority;
    std::string& out = seen.out;
    ASSERT_GT(pid, 0) << out;
    ASSERT_TRUE(seen.reached) << out;
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(send_wm_delete_window(display, authority, pid)) << out;
    // A liveness bound, not a speed goal: the page's own limit is 8 s.
    while (const auto line = window.read_line(std::chrono::seconds(30))) out += *line + "\n";
    const int status = window.wait_exit();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    std::printf("%s: the program ended %.2f s after the close\n", closing.phase, took);
    EXPECT_EQ(status, 0) << out;
    EXPECT_LT(took, 30.0) << out;
    EXPECT_TRUE(has_line(out, closing.told)) << out;
    if (closing.after) {
      EXPECT_TRUE(has_line(out, closing.after)) << out;
    }
    EXPECT_TRUE(console_errors(out).empty()) << console_errors(out).front();
  }
  const auto last = run_window(program, artefacts, stand_ins, "closed-midway", 120);
  SCOPED_TRACE("after stdout:\n" + last.out + "\nstderr:\n" + last.err);
  EXPECT_EQ(last.exit_code, 0);
  EXPECT_TRUE(has_line(last.out, "self-test: \"PASS\""));
  EXPECT_TRUE(has_line(last.out, "self-test: \"after the restart the recordings are: complete\""));
}

// The processes named `comm` still running over the data directory `data`
// (their XDG_DATA_HOME), whoever their parent is now.
std::vector<pid_t> processes_over(const std::string& comm, const std::filesystem::path& data) {
  const std::string wanted = "XDG_DATA_HOME=" + data.string();
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string running = read_file(entry.path() / "comm");
    if (!running.empty() && running.back() == '\n') running.pop_back();
    if (running != comm) continue;
    const std::string environment = read_file(entry.path() / "environ");
    for (std::size_t at = 0; at < environment.size();) {
      const std::size_t end = environment.find('\0', at);
      if (environment.compare(at, (end == std::string::npos ? environment.size() : end) - at,
                              wanted) == 0) {
        found.push_back(std::atoi(name.c_str()));
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return found;
}

// The tenant and workspace a person chose survive the program's end right
// after the choice, by the window's close or by SIGTERM, however slow the
// disk: when the program has ended, no process of its web view is left
// writing the storage, and each start finds the pair the run before it kept
// and opens on its terminal, drawn on the X server's picture, keeps another
// in the account menu with real keys, and is ended the moment the page has
// taken it.
TEST(DesktopShellJourneys, AChosenWorkspaceSurvivesAnEndRightAfterTheChoice) {
  const std::string program = binary_path("tessaline");
  if (!has_desktop_shell(program)) GTEST_SKIP() << "this build has no desktop shell";
  if (!tessaline::test_support::in_keyring_session(std::chrono::seconds(900))) return;
  const std::filesystem::path artefacts = fresh_artefacts("kept-pair");
  StandIns stand_ins;
  if (!stand_ins.serving) {
    std::printf(
        "note: port 8787 stayed taken by another program; the kept-pair journey was left out\n");
    return;
  }
  const auto pair_globals = [](const char* found, const char* keep) {
    const auto text = [](const char* pair) {
      return pair ? tessaline::Json(std::string(pair)).dump() : std::string("null");
    };
    return "window.__selfTestPair = {found: " + text(found) + ", keep: " + text(keep) + "};\n";
  };
  struct Ending {
    const char* found;  // what the start must open on; null: the first, which signs in
    const char* keep;
    bool by_signal;  // SIGTERM, as a session's end sends it, or the window's close
  };
  const char* last_kept = nullptr;
  for (const Ending& ending : {
           Ending{nullptr, "tenant-1 / workspace-1", false},
           Ending{"tenant-1 / workspace-1", "tenant-1 / workspace-2", true},
           Ending{"tenant-1 / workspace-2", "tenant-1 / workspace-1", false},
           Ending{"tenant-1 / workspace-1", "tenant-1 / workspace-2", true},
       }) {
    SCOPED_TRACE(std::string(ending.keep) + (ending.by_signal ? " then SIGTERM" : " then a close"));
    tessaline::test_support::ChildProcess window(
        window_command(program, artefacts, stand_ins, "kept-pair", 150, {}, true, {},
                       pair_globals(ending.found, ending.keep)));
    AnnouncedWindow seen = read_until_line(
        window, "self-test: \"" + std::string(ending.keep) + " kept; end the program\"",
        std::chrono::seconds(150));
    std::string& out = seen.out;
    ASSERT_GT(seen.pid, 0) << out;
    ASSERT_TRUE(seen.reached) << out;
    const tessaline::platform::UniqueFd running(
        static_cast<int>(::syscall(SYS_pidfd_open, seen.pid, 0)));
    ASSERT_TRUE(running) << "pidfd_open: " << std::strerror(errno);
    const auto asked = std::chrono::steady_clock::now();
    if (ending.by_signal) {
      ::kill(seen.pid, SIGTERM);
    } else {
      ASSERT_TRUE(send_wm_delete_window(seen.display, seen.authority, seen.pid)) << out;
    }
    // WebKit's network process writes the pages' storage as its last act,
    // and nothing waits for it once the program has gone: one still running
    // the moment the program ended had not written it yet.
    pollfd ended{running.get(), POLLIN, 0};
    const bool gone = ::poll(&ended, 1, 60'000) == 1;
    const std::vector<pid_t> writing = processes_over("WebKitNetworkPr", artefacts / "data");
    std::printf("%s: the program ended %.2f s after %s\n", ending.keep,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(),
                ending.by_signal ? "SIGTERM" : "the close");
    EXPECT_TRUE(gone) << "the program did not end within 60 s of "
                      << (ending.by_signal ? "SIGTERM" : "the close");
    EXPECT_TRUE(writing.empty()) << "the program ended while its web view's network process (pid "
                                 << writing.front() << ") had the storage still to write";
    while (const auto line = window.read_line(std::chrono::seconds(60))) out += *line + "\n";
    EXPECT_EQ(window.wait_exit(), 0) << out;
    EXPECT_TRUE(console_errors(out).empty()) << console_errors(out).front();
    if (ending.found) {
      EXPECT_TRUE(has_line(out, "started over " + std::string(ending.found) +
                                    " as kept by the run before: its terminal, the prompt drawn"))
          << out;
    }
    last_kept = ending.keep;
  }
  const auto last = run_program(window_command(program, artefacts, stand_ins, "kept-pair", 150, {},
                                               false, {}, pair_globals(last_kept, nullptr)));
  SCOPED_TRACE("last start stdout:\n" + last.out + "\nstderr:\n" + last.err);
  EXPECT_EQ(last.exit_code, 0);
  EXPECT_TRUE(has_line(last.out, "self-test: \"PASS\""));
  EXPECT_TRUE(
      has_line(last.out, "started over " + std::string(last_kept) + " as kept by the run before"));
  EXPECT_TRUE(console_errors(last.out).empty()) << console_errors(last.out).front();
}

// The check the README's troubleshooting gives before a stale lock is
// removed, exactly as it stands there: the first code block after its
// sentence, its lines joined.
std::string readme_instance_check() {
  const std::string readme = read_file(source_path("README.md"));
  const std::size_t sentence = readme.find("First make sure no instance is running");
  if (sentence == std::string::npos) return "";
  const std::size_t fence = readme.find("```", sentence);
  if (fence == std::string::npos) return "";
  const std::size_t start = readme.find('\n', fence) + 1;
  const std::size_t end = readme.find("```", start);
  std::istringstream lines(readme.substr(start, end - start));
  std::string check;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t text = line.find_first_not_of(' ');
    if (text == std::string::npos) continue;
    if (!check.empty()) check += "\n";
    check += line.substr(text);
  }
  return check;
}

// The process ids the check prints.
std::vector<pid_t> instances_found(const std::string& check) {
  const auto run = run_program({"/bin/sh", "-c", check});
  std::vector<pid_t> found;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) found.push_back(std::atoi(line.c_str()));
  return found;
}

// Waits, within `limit`, until process `pid` is named `comm` and catches
// SIGTERM: the program is up and takes the signal through its own shutdown
// rather than dying of it.
bool running_as(pid_t pid, const std::string& comm, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string proc = "/proc/" + std::to_string(pid);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string name = read_file(proc + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    std::istringstream status(read_file(proc + "/status"));
    unsigned long long caught = 0;
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("SigCgt:")) caught = std::stoull(line.substr(7), nullptr, 16);
    if (name == comm && (caught & (1ull << (SIGTERM - 1))) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Both forms of the program, each found by the README's check while it
// runs, and each ended by SIGTERM through its ordered shutdown with exit
// status 0 (a process that died of the signal reports none).
TEST(DesktopShell, TheReadmeInstanceCheckFindsBothModesAndSigtermEndsThemInOrder) {
  if (!tessaline::test_support::in_keyring_session()) return;
  const std::string check = readme_instance_check();
  ASSERT_FALSE(check.empty()) << "the README gives no instance check";
  const std::string program = binary_path("tessaline");
  {
    tessaline::test_support::ChildProcess headless({program, "--headless"});
    ASSERT_TRUE(running_as(headless.pid(), "tessaline", std::chrono::seconds(30)));
    EXPECT_TRUE(std::ranges::count(instances_found(check), headless.pid()) == 1) << check;
    ::kill(headless.pid(), SIGTERM);
    EXPECT_EQ(headless.wait_exit(), 0);
  }
  if (!has_desktop_shell(program)) {
    std::printf("note: this build has no desktop shell; the window's part was left out\n");
    return;
  }
  const std::filesystem::path artefacts = fresh_artefacts("instance");
  const std::string data = (artefacts / "data").string();
  // The shell's pid, printed before it becomes the program.
  tessaline::test_support::ChildProcess window(
      {"/usr/bin/timeout", "-k", "3", "60", "xvfb-run", "-a", "-s", "-screen 0 1024x768x24", "env",
       "XDG_DATA_HOME=" + data, "XDG_CACHE_HOME=" + data, "TESSALINE_DATA_DIR=" + data,
       "ASAN_OPTIONS=detect_leaks=0", "MESA_SHADER_CACHE_DISABLE=true", "/bin/sh", "-c",
       "echo $$; exec \"$0\"", program});
  const auto announced = window.read_line(std::chrono::seconds(30));
  ASSERT_TRUE(announced.has_value());
  const pid_t pid = std::atoi(announced->c_str());
  ASSERT_GT(pid, 0) << *announced;
  // The kernel keeps 15 bytes of "tessaline-window".
  ASSERT_TRUE(running_as(pid, "tessaline-windo", std::chrono::seconds(30)));
  EXPECT_TRUE(std::ranges::count(instances_found(check), pid) == 1) << check;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(window.wait_exit(), 0);
}

// A listening socket that takes connections and never says a word, as a
// bus or a display whose server hangs: each client waits on it for ever.
class SilentListener {
 public:
  // On a Unix socket at `path`.
  explicit SilentListener(const std::filesystem::path& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    std::filesystem::remove(path);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 16) != 0)
      stop();
  }
  // On loopback TCP, at the first free port of [first, last].
  SilentListener(int first, int last) {
    for (int port = first; port <= last && fd_ < 0; ++port) {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          listen(fd_, 16) == 0) {
        port_ = port;
      } else {
        stop();
      }
    }
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener() {
    for (const int client : clients_) close(client);
    stop();
  }
  bool listening() const { return fd_ >= 0; }
  int port() const { return port_; }
  // Waits, within `limit`, for a client, takes it and keeps it unanswered.
  bool accept_client(std::chrono::seconds limit) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(limit.count() * 1000)) != 1) return false;
    const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return false;
    clients_.push_back(client);
    return true;
  }

 private:
  void stop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> clients_;
};

// Waits, within `limit`, for `child` to end: its exit status, or nothing
// while it still runs, and then the program `pid` (the child itself or
// below it) is killed, as the SIGTERM of the child's end would not end it.
std::optional<int> ended_within(tessaline::test_support::ChildProcess& child, pid_t pid,
                                std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (child.exited()) {
      const int status = child.wait_status();
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  return std::nullopt;
}

// SIGTERM while the window is still being built ends the program: here the
// build waits for a display that accepts the connection and never answers
// (the toolkit's start waits for its server inside the build, as it waited
// for a silent accessibility bus), and the program has no window, session
// or recording open yet.
TEST(DesktopShell, AnExitSignalDuringTheBuildEndsTheProgram) {
  const std::string program = binary_path("tessaline");
  if (!has_desktop_shell(program)) GTEST_SKIP() << "this build has no desktop shell";
  const std::filesystem::path artefacts = fresh_artefacts("signal-during-build");
  const std::string data = (artefacts / "data").string();
  // X display N listens on TCP port 6000 + N.
  SilentListener display(6100, 6999);
  ASSERT_TRUE(display.listening());
  tessaline::test_support::ChildProcess window(
      {"/usr/bin/env", "-u", "WAYLAND_DISPLAY",
       "DISPLAY=127.0.0.1:" + std::to_string(display.port() - 6000),
       // The accessibility bridge is no part of this: the display alone holds the build.
       "NO_AT_BRIDGE=1", "XDG_DATA_HOME=" + data, "XDG_CACHE_HOME=" + data,
       "TESSALINE_DATA_DIR=" + data, "ASAN_OPTIONS=detect_leaks=0", "/bin/sh", "-c",
       "echo $$; exec \"$0\"", program});
  const auto announced = window.read_line(std::chrono::seconds(30));
  ASSERT_TRUE(announced.has_value());
  const pid_t pid = std::atoi(announced->c_str());
  ASSERT_GT(pid, 0) << *announced;
  ASSERT_TRUE(running_as(pid, "tessaline-windo", std::chrono::seconds(60)));
  // The build has reached the display and waits for its answer.
  ASSERT_TRUE(display.accept_client(std::chrono::seconds(60)));
  const auto asked = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  const auto status = ended_within(window, pid, std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "still running 30 s after SIGTERM, in the build";
  EXPECT_EQ(*status, 0);
  std::printf("the program ended %.2f s after SIGTERM during its build\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
}

// An accessibility bus that accepts and never answers (AT_SPI_BUS_ADDRESS
// names a socket of the test's that says nothing): the window starts
// without accessibility for the run and says so, its page loads, and
// SIGTERM then ends it through its ordered shutdown.
TEST(DesktopShellJourneys, ASilentAccessibilityBusStillGivesAWindowThatSigtermEnds) {
  const std::string program = binary_path("tessaline");
  if (!has_desktop_shell(program)) GTEST_SKIP() << "this build has no desktop shell";
  if (!tessaline::test_support::in_keyring_session(std::chrono::seconds(240))) return;
  const std::filesystem::path artefacts = fresh_artefacts("silent-accessibility-bus");
  StandIns stand_ins;
  if (!stand_ins.serving) {
    std::printf("note: port 8787 stayed taken by another program; the journey was left out\n");
    return;
  }
  const std::filesystem::path socket_path = artefacts / "accessibility-bus";
  SilentListener bus(socket_path);
  ASSERT_TRUE(bus.listening());
  // Standard error joins the output, where the window says what it did.
  tessaline::test_support::ChildProcess window(
      window_command(program, artefacts, stand_ins, "page-loads", 180,
                     {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"}, true,
                     {"AT_SPI_BUS_ADDRESS=unix:path=" + socket_path.string()}));
  AnnouncedWindow seen = read_until_line(window, "self-test: \"the page loaded; end the program\"");
  const pid_t pid = seen.pid;
  std::string& out = seen.out;
  ASSERT_GT(pid, 0) << out;
  EXPECT_TRUE(seen.reached) << out;
  // Ended by the signal whether or not the page came.
  const auto asked = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  while (const auto line = window.read_line(std::chrono::seconds(30))) out += *line + "\n";
  const auto status = ended_within(window, pid, std::chrono::seconds(5));
  ASSERT_TRUE(status.has_value()) << "still running 30 s after SIGTERM\n" << out;
  EXPECT_EQ(*status, 0) << out;
  std::printf("the program ended %.2f s after SIGTERM\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
  EXPECT_TRUE(has_line(out,
                       "did not answer within 3 seconds; the window starts without "
                       "accessibility for this run"))
      << out;
  EXPECT_TRUE(console_errors(out).empty()) << console_errors(out).front();
}

// A window whose loop is held for good by a call that never returns: the
// close an exit signal asks for cannot run there, and the program still
// ends, a little after the page's 8-second limit, and says why.
TEST(DesktopShellJourneys, SigtermEndsAWindowWhoseLoopIsHeld) {
  const std::string program = binary_path("tessaline");
  if (!has_desktop_shell(program)) GTEST_SKIP() << "this build has no desktop shell";
  if (!tessaline::test_support::in_keyring_session(std::chrono::seconds(240))) return;
  const std::filesystem::path artefacts = fresh_artefacts("held-loop");
  StandIns stand_ins;
  if (!stand_ins.serving) {
    std::printf("note: port 8787 stayed taken by another program; the journey was left out\n");
    return;
  }
  // Standard error joins the output, where the window says what it did.
  tessaline::test_support::ChildProcess window(
      window_command(program, artefacts, stand_ins, "held-loop", 150,
                     {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"}, true));
  AnnouncedWindow seen = read_until_line(window, "self-test: the loop is held");
  const pid_t pid = seen.pid;
  std::string& out = seen.out;
  ASSERT_GT(pid, 0) << out;
  ASSERT_TRUE(seen.reached) << out;
  const auto asked = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  while (const auto line = window.read_line(std::chrono::seconds(40))) out += *line + "\n";
  const auto status = ended_within(window, pid, std::chrono::seconds(5));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  std::printf("the program ended %.2f s after SIGTERM\n", took);
  ASSERT_TRUE(status.has_value()) << "still running 45 s after SIGTERM\n" << out;
  EXPECT_EQ(*status, 1) << out;
  // A liveness bound: the backstop's limit is 12 s.
  EXPECT_LT(took, 40.0) << out;
  EXPECT_TRUE(
      has_line(out, "tessaline: the window's loop did not carry out its close in time; ending"))
      << out;
}

}  // namespace desktop_shell_test
}  // namespace

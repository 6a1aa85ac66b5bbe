#include "tests/support/keyring_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <thread>

#include "tests/support/process.h"

namespace tessaline::test_support {

namespace {

constexpr const char* kInsideSession = "TESSALINE_TEST_KEYRING_SESSION";

// Shell text that waits, bounded and without asking for the Secret
// Service's name, until the name has an owner and the default collection
// answers unlocked; exits 91 when it does not come.
constexpr const char* kAwaitUnlockedKeyring =
    // The daemon may not own the Secret Service's bus name yet when the
    // command that starts it returns. Whatever asked for the name then (the
    // test's first call) would have the bus start a second daemon without
    // the keyring, and meet a prompt (which has no display here).
    "bus='--session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus'\n"
    "secrets='--session --dest org.freedesktop.secrets'\n"
    "ready() {\n"
    "  gdbus call $bus --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets"
    " 2>/dev/null | grep -q true || return 1\n"
    "  path=$(gdbus call $secrets --object-path /org/freedesktop/secrets"
    " --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null |"
    " sed -n \"s/^(objectpath '\\(.*\\)',)$/\\1/p\")\n"
    "  [ -n \"$path\" ] && [ \"$path\" != / ] &&\n"
    "    gdbus call $secrets --object-path \"$path\" --method org.freedesktop.DBus.Properties.Get"
    " org.freedesktop.Secret.Collection Locked 2>/dev/null | grep -q false\n"
    "}\n"
    "tries=0\n"
    "until ready; do\n"
    "  tries=$((tries + 1))\n"
    "  if [ \"$tries\" -ge 200 ]; then\n"
    "    echo \"the throw-away keyring did not become the unlocked default ('$path')\" >&2\n"
    "    exit 91\n"
    "  fi\n"
    "  sleep 0.05\n"
    "done\n";

// Where the session keeps its keyring's password, for a restart.
constexpr const char* kPasswordVariable = "TESSALINE_TEST_KEYRING_PASSWORD";

}  // namespace

bool inside_keyring_session() {
  return getenv(kInsideSession) != nullptr;
}

bool lock_default_keyring() {
  const std::string script =
      "secrets='--session --dest org.freedesktop.secrets'\n"
      "path=$(gdbus call $secrets --object-path /org/freedesktop/secrets"
      " --method org.freedesktop.Secret.Service.ReadAlias default |"
      " sed -n \"s/^(objectpath '\\(.*\\)',)$/\\1/p\")\n"
      "[ -n \"$path\" ] && [ \"$path\" != / ] || exit 1\n"
      "gdbus call $secrets --object-path /org/freedesktop/secrets"
      " --method org.freedesktop.Secret.Service.Lock \"['$path']\" >/dev/null || exit 1\n"
      "gdbus call $secrets --object-path \"$path\" --method org.freedesktop.DBus.Properties.Get"
      " org.freedesktop.Secret.Collection Locked | grep -q true\n";
  return run_program({"timeout", "20", "/bin/sh", "-c", script}).exit_code == 0;
}

namespace {

// Runs the one named test of this program in a D-Bus session of its own
// under a fresh home directory, after `setup` (a shell script run with the
// home as $1 and the session's variables set); expects it to pass there.
void rerun_in_session(const std::string& test_name, std::chrono::seconds limit,
                      const std::string& setup) {
  char home_template[] = "/tmp/tessaline-keyring-XXXXXX";
  ASSERT_NE(mkdtemp(home_template), nullptr);
  const std::filesystem::path home(home_template);
  std::filesystem::create_directory(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  const std::string script = setup + "export " + std::string(kInsideSession) +
                             "=1\n"
                             "exec \"$0\" --gtest_filter=\"$2\"\n";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // The bus starts the services it offers with its own environment: the
  // fresh home already, and no display for a prompter to show on.
  const auto run = run_program(
      {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "HOME=" + home.string(),
       "XDG_DATA_HOME=" + (home / "data").string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
       "timeout", std::to_string(limit.count()), "dbus-run-session", "--", "/bin/sh", "-c", script,
       self, home.string(), test_name});
  // The keyring daemon can outlive the session by a moment and remove its
  // own socket directory while we walk the tree: try again until it is gone.
  std::error_code ignored;
  for (int attempt = 0; attempt < 50 && std::filesystem::remove_all(home, ignored) ==
                                            static_cast<std::uintmax_t>(-1);
       ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out << run.err;
}

}  // namespace

void rerun_inside_keyring_session_without_default_collection(const std::string& test_name,
                                                             std::chrono::seconds limit) {
  // Nothing started: the test's first call has the bus start gnome-keyring,
  // which finds no keyring in the fresh home.
  rerun_in_session(test_name, limit, "");
}

void rerun_inside_bus_session(const std::string& test_name, std::chrono::seconds limit) {
  rerun_in_session(test_name, limit, "");
}

bool in_keyring_session(std::chrono::seconds limit) {
  if (inside_keyring_session()) return true;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  rerun_inside_keyring_session(std::string(test->test_suite_name()) + "." + test->name(), limit);
  return false;
}

void rerun_inside_keyring_session(const std::string& test_name, std::chrono::seconds limit) {
  const std::string script =
      "export HOME=\"$1\" XDG_DATA_HOME=\"$1/data\" XDG_RUNTIME_DIR=\"$1/run\"\n"
      // A throw-away login keyring with a random password: gnome-keyring
      // creates it on --unlock and makes it the default collection. The
      // password stays in the session's environment for a restart.
      "export " +
      std::string(kPasswordVariable) +
      "=$(head -c 18 /dev/urandom | base64 | tr -d '\\n')\n"
      "printf %s \"$" +
      std::string(kPasswordVariable) +
      "\" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 90\n" +
      kAwaitUnlockedKeyring;
  rerun_in_session(test_name, limit, script);
}

bool restart_keyring() {
  const std::string script =
      // The daemon outlives this script: it must not keep what the test
      // inherited (a pipe to a program under test would never reach its
      // end). Run by bash, which closes descriptors past 9 too.
      std::string(
          "for fd in $(ls /proc/$$/fd); do [ \"$fd\" -gt 2 ] && eval \"exec $fd>&-\"; done\n"
          "printf %s \"$") +
      kPasswordVariable +
      "\" | gnome-keyring-daemon --replace --unlock --components=secrets >/dev/null 2>&1 ||"
      " exit 90\n" +
      kAwaitUnlockedKeyring;
  return run_program({"timeout", "30", "/bin/bash", "-c", script}).exit_code == 0;
}

pid_t keyring_daemon_pid() {
  const auto answer =
      run_program({"timeout", "10", "gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                   "--object-path", "/org/freedesktop/DBus", "--method",
                   "org.freedesktop.DBus.GetConnectionUnixProcessID", "org.freedesktop.secrets"});
  // "(uint32 1234,)"
  const std::size_t at = answer.out.find("uint32 ");
  if (answer.exit_code != 0 || at == std::string::npos) return 0;
  return static_cast<pid_t>(std::stol(answer.out.substr(at + 7)));
}

StoppedKeyring::StoppedKeyring() : pid_(keyring_daemon_pid()) {
  stopped_ = pid_ > 0 && ::kill(pid_, SIGSTOP) == 0;
}

bool StoppedKeyring::resume() {
  if (!stopped_) return false;
  stopped_ = false;
  return ::kill(pid_, SIGCONT) == 0;
}

StoppedKeyringMainThread::StoppedKeyringMainThread() : pid_(keyring_daemon_pid()) {
  if (pid_ <= 0 || ::ptrace(PTRACE_SEIZE, pid_, nullptr, nullptr) != 0) return;
  int status = 0;
  if (::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) != 0 ||
      ::waitpid(pid_, &status, __WALL) != pid_) {
    (void)::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
    return;
  }
  stopped_ = true;
}

bool StoppedKeyringMainThread::resume() {
  if (!stopped_) return false;
  stopped_ = false;
  return ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr) == 0;
}

std::string described(const Error& error) {
  switch (error.kind) {
    case Error::Kind::timed_out:
      return "timed out: " + error.message;
    case Error::Kind::api_unreachable:
      return "unreachable: " + error.message;
    case Error::Kind::not_found:
      return "not found: " + error.message;
    case Error::Kind::other:
      break;
  }
  return "failed: " + error.message;
}

std::optional<std::size_t> keyring_open_sessions() {
  const auto answer =
      run_program({"timeout", "10", "gdbus", "introspect", "--session", "--dest",
                   "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets/session"});
  if (answer.exit_code != 0) return std::nullopt;
  // "node /org/freedesktop/secrets/session {", then one "  node s12 {" a
  // session.
  std::size_t sessions = 0;
  std::size_t from = 0;
  while ((from = answer.out.find("\n  node ", from)) != std::string::npos) {
    ++sessions;
    from += 8;
  }
  return sessions;
}

}  // namespace tessaline::test_support

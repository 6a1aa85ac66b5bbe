// The whole program's memory after its secrets are gone: `tessaline
// --headless` signs in to the hosted API peer with a password, sends its
// session cookie, reads a long line carrying a passphrase and signs out;
// then every readable mapping of the still-running process (heap, thread
// arenas, stacks, libraries' data) is read through /proc/<pid>/mem and
// holds none of them: not in libcurl's request heads, not in a stdin buffer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/credential_entry.h"
#include "platform/shell/headless.h"
#include "src/lib/run.h"
#include "tests/peers/hosted_api/hosted_api.h"
#include "tests/service_connections/service_world.h"
#include "tests/support/keyring_session.h"
#include "tests/support/process.h"

extern char** environ;

namespace tessaline::test_support {
namespace headless_program_test {

constexpr const char* kOrigin = "http://localhost:8787";
constexpr const char* kEmail = "wipe@example.test";
constexpr const char* kPassword = "pw-wipe-3c9e1a7f52d84b06e1";
constexpr const char* kAccount = "wipe-account-8f14e45fceea167a5a36";
constexpr const char* kPassphrase = "passphrase-wipe-b94c2e71d0a35f86";

// The program on pipes; killed and reaped when it goes.
class Program {
 public:
  // `tessaline --headless`, or `argv` with `extra_env` added to this
  // process's environment.
  explicit Program(std::vector<std::string> argv = {binary_path("tessaline"), "--headless"},
                   std::vector<std::string> extra_env = {}) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (auto& extra : extra_env) env.push_back(extra.data());
    env.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Program() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }

  // Sends the call and waits (20 s at most) for its answer.
  Json call(const std::string& command, const Json& args) {
    return send({{"window", "main"}, {"cmd", command}, {"args", args}});
  }
  // Answers, in advance, a dialog of the call that follows `ahead` more
  // lines after this one.
  Json answer_dialog(const Json& answer, int ahead = 1) {
    return send({{"request", next_id_ + 2 + ahead}, {"dialog", answer}});
  }
  // Sends the line with the next id and waits (20 s at most) for the
  // answer with that id.
  Json send(Json request) {
    const int id = ++next_id_;
    request["id"] = id;
    const std::string line = request.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return Json{{"ok", false}, {"error", "not written"}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        const Json answer = Json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        if (answer.is_object() && answer.contains("id") && answer["id"] == id) return answer;
        continue;
      }
      pollfd wait{from_, POLLIN, 0};
      if (::poll(&wait, 1, 200) <= 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(from_, chunk, sizeof chunk);
      if (got <= 0) break;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    return Json{{"ok", false}, {"error", "no answer"}};
  }

  // Ends the input and waits for the exit status (-1: not a normal exit).
  int finish() {
    ::close(to_);
    to_ = -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int next_id_ = 0;
  std::string buffer_;
};

// Where each secret was found in the process's readable mappings: one line
// per copy, naming the mapping.
std::vector<std::string> copies_in_memory(pid_t pid, const std::vector<std::string>& secrets) {
  std::vector<std::string> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int memory = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
  if (memory < 0) return {"cannot open the process's memory"};
  for (std::string entry; std::getline(maps, entry);) {
    std::istringstream fields(entry);
    std::string range, perms, offset, device, inode, name;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, name);
    if (perms.empty() || perms[0] != 'r' || name == "[vvar]" || name == "[vsyscall]") continue;
    const std::size_t dash = range.find('-');
    const std::uint64_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // Only what the process may write holds what it received; the files it
    // maps read-only are its code and constants. A mapping of more than a
    // GiB is a sanitizer's reserved shadow, never the program's data.
    if (perms[1] != 'w' || end - begin > (std::uint64_t{1} << 30)) continue;
    // Read a MiB at a time, each piece overlapping the one before by the
    // longest secret, so a copy across two pieces is still seen.
    std::size_t longest = 0;
    for (const std::string& secret : secrets) longest = std::max(longest, secret.size());
    constexpr std::uint64_t kPiece = 1 << 20;
    std::vector<char> bytes(kPiece + longest);
    for (std::uint64_t at = begin; at < end; at += kPiece) {
      const std::size_t want = static_cast<std::size_t>(std::min(end - at, kPiece + longest));
      const ssize_t got = ::pread(memory, bytes.data(), want, static_cast<off_t>(at));
      if (got <= 0) continue;
      const std::string_view view(bytes.data(), static_cast<std::size_t>(got));
      for (const std::string& secret : secrets) {
        for (std::size_t hit = view.find(secret); hit != std::string_view::npos;
             hit = view.find(secret, hit + 1)) {
          if (hit >= kPiece) break;  // the next piece reports it
          // The bytes around it, printable ones as they are, say whose copy
          // it is.
          std::string around;
          const std::size_t from = hit < 96 ? 0 : hit - 96;
          for (char c : view.substr(from, 96 * 2 + secret.size()))
            around += (c >= 0x20 && c < 0x7f) ? c : '.';
          found.push_back(secret + " at +" + std::to_string(at - begin + hit) + " of " + range +
                          " " + (name.empty() ? "[anonymous]" : name) + ": " + around);
        }
      }
    }
  }
  ::close(memory);
  return found;
}

Json bridge(const std::string& method, const std::string& path, const Json& body = nullptr) {
  Json request = {{"url", std::string(kOrigin) + path},
                  {"method", method},
                  {"headers", {{"content-type", "application/json"}}}};
  if (!body.is_null()) request["body"] = {{"kind", "text"}, {"value", body.dump()}};
  return Json{{"request", request}};
}

// The session cookie the program last sent the peer, so a test can look for
// the secret the program really held.
class SessionCookieWatch {
 public:
  void watch(hosted_api::Peer& peer) {
    peer.set_request_hook([this](const httplib::Request& request) {
      const std::string sent = request.get_header_value("Cookie");
      const std::string name = "quarrymint_session=";
      if (const auto at = sent.find(name); at != std::string::npos) {
        std::lock_guard<std::mutex> hold(mutex_);
        cookie_ = sent.substr(at + name.size(), sent.find(';', at) - at - name.size());
      }
    });
  }
  std::string seen() {
    std::lock_guard<std::mutex> hold(mutex_);
    return cookie_;
  }

 private:
  std::mutex mutex_;  // guards cookie_, written on the peer's threads
  std::string cookie_;
};

TEST(SecretWipe, NoSecretOutlivesItsUseInTheProgramsMemory) {
  if (!inside_keyring_session()) {
    rerun_inside_keyring_session("SecretWipe.NoSecretOutlivesItsUseInTheProgramsMemory");
    return;
  }
  SessionCookieWatch cookie;  // outlives the peer, whose threads write it
  hosted_api::Peer peer;
  peer.add_account({kAccount, kEmail, kPassword});
  cookie.watch(peer);
  ASSERT_TRUE(peer.start()) << "port 8787 busy";

  Program program;
  ASSERT_GT(program.pid(), 0);
  const Json signed_in =
      program.call("desktop_api_request",
                   bridge("POST", "/api/auth/login", {{"email", kEmail}, {"password", kPassword}}));
  ASSERT_EQ(signed_in["value"]["status"], 200) << signed_in.dump();
  const Json me = program.call("desktop_api_request", bridge("GET", "/api/auth/me"));
  ASSERT_EQ(me["value"]["status"], 200) << me.dump();
  // A line longer than a stream buffer's 4 KiB, whose tail holds the
  // passphrase; refused by its arguments, after it was read.
  const Json long_line =
      program.call("terminal_recording_export",
                   {{"note", std::string(6'000, 'x')}, {"passphrase", kPassphrase}});
  EXPECT_FALSE(long_line["ok"].get<bool>()) << long_line.dump();
  const Json signed_out = program.call("desktop_api_request", bridge("POST", "/api/auth/logout"));
  ASSERT_EQ(signed_out["value"]["status"], 200) << signed_out.dump();
  // Later traffic, as an idle program would have: nothing of it is secret.
  const Json after = program.call("desktop_api_request", bridge("GET", "/api/auth/me"));
  EXPECT_EQ(after["value"]["status"], 401) << after.dump();

  const std::string session = cookie.seen();
  ASSERT_GT(session.size(), std::string(kAccount).size()) << "the peer saw no session cookie";
  const std::vector<std::string> copies =
      copies_in_memory(program.pid(), {kPassword, session, kPassphrase});
  EXPECT_TRUE(copies.empty()) << [&] {
    std::string listed;
    for (const auto& copy : copies) listed += copy + "\n";
    return listed;
  }();
  EXPECT_EQ(program.finish(), 0);
  peer.stop();
}

// The test CA and the services' connect-to mappings, one a line, for the
// child program.
constexpr const char* kChildReach = "TESSALINE_WIPE_CHILD_REACH";
constexpr const char* kGitHubToken = "ghp_wipe5b1f0c9e7a2d46813fa0";
constexpr const char* kClickUpKey = "pk_wipe_9e2d7c4a1b8f3065d2c7";

// Runs only as the child of the next test: the program's own start-up and
// line runner on this process's standard input, with a hosted API client
// whose test reach (CA and connect-to mappings) covers the service peers
// that the parent runs. It ends the process with the runner's status.
TEST(SecretWipeChild, TheProgramWithTheServicesInReach) {
  const char* reach = std::getenv(kChildReach);
  if (reach == nullptr) GTEST_SKIP() << "the child of NoTokenOutlivesItsConnection only";
  std::istringstream lines(reach);
  desktop_api::ClientOptions options;
  options.credential_store = &platform::default_credential_store();
  std::getline(lines, options.http.test_ca_file);
  for (std::string mapping; std::getline(lines, mapping);)
    options.http.test_connect_to.push_back(mapping);
  lib::StartupParts parts;
  parts.new_desktop_api_client = [options] { return desktop_api::DesktopApiClient::make(options); };
  shell::HeadlessBuilder builder;
  lib::run(builder, parts, [](shell::Application& app) {
    static_cast<shell::HeadlessApplication&>(app).serve_lines(STDIN_FILENO, STDOUT_FILENO);
  });
}

// A token connection to the GitHub stand-in (a service token) and one to
// the ClickUp stand-in (an API key), each chosen from a private file in the
// dialogs its own request opens, verified over TLS, then removed, between
// a sign-in and a sign-out: afterwards the program's memory holds neither
// token, nor the password or the session cookie.
TEST(SecretWipe, NoTokenOutlivesItsConnection) {
  if (!inside_keyring_session()) {
    rerun_inside_keyring_session("SecretWipe.NoTokenOutlivesItsConnection");
    return;
  }
  namespace sc = service_connections::test;
  ASSERT_FALSE(sc::service_pki().dir.empty());
  test_support::services::Peer services(sc::service_pki().cert(), sc::service_pki().key());
  ASSERT_TRUE(services.start());
  SessionCookieWatch cookie;  // outlives the peer, whose threads write it
  hosted_api::Peer peer;
  peer.add_account({kAccount, kEmail, kPassword});
  cookie.watch(peer);
  ASSERT_TRUE(peer.start()) << "port 8787 busy";

  std::string reach = sc::service_pki().ca();
  for (const auto& mapping : services.connect_to()) reach += "\n" + mapping;
  const std::filesystem::path files = std::filesystem::path(std::getenv("HOME")) / "tokens";
  std::filesystem::create_directories(files);
  auto private_file = [&](const char* name, const char* token) {
    const std::filesystem::path path = files / name;
    std::ofstream(path) << token;
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path.string();
  };
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  Program program({self, "--gtest_filter=SecretWipeChild.TheProgramWithTheServicesInReach"},
                  {std::string(kChildReach) + "=" + reach});
  ASSERT_GT(program.pid(), 0);
  const Json signed_in =
      program.call("desktop_api_request",
                   bridge("POST", "/api/auth/login", {{"email", kEmail}, {"password", kPassword}}));
  ASSERT_EQ(signed_in["value"]["status"], 200) << signed_in.dump();

  const struct {
    const char* source;
    const char* endpoint;
    const char* file;
    const char* token;
  } connections[] = {
      {"github", "https://api.github.com", "github-token", kGitHubToken},
      {"clickup", "https://api.clickup.com/api/v2", "clickup-key", kClickUpKey},
  };
  for (const auto& c : connections) {
    const Json args = {
        {"origin", kOrigin},
        {"configuration",
         {{"source", c.source}, {"endpoint", c.endpoint}, {"permissions", {"read"}}}},
        {"operation", "connect"}};
    ASSERT_TRUE(program.answer_dialog({{"confirm", true}}, 1)["ok"].get<bool>());
    ASSERT_TRUE(
        program.answer_dialog({{"open", private_file(c.file, c.token)}}, 0)["ok"].get<bool>());
    const Json connected = program.call("desktop_service_connection", args);
    ASSERT_EQ(connected["value"]["state"], "connected") << c.source << ": " << connected.dump();
    Json removal = args;
    removal["operation"] = "disconnect";
    const Json removed = program.call("desktop_service_connection", removal);
    EXPECT_EQ(removed["value"]["state"], "disconnected") << c.source << ": " << removed.dump();
  }
  const Json signed_out = program.call("desktop_api_request", bridge("POST", "/api/auth/logout"));
  ASSERT_EQ(signed_out["value"]["status"], 200) << signed_out.dump();

  const std::string session = cookie.seen();
  ASSERT_GT(session.size(), std::string(kAccount).size()) << "the peer saw no session cookie";
  const std::vector<std::string> copies =
      copies_in_memory(program.pid(), {kPassword, session, kGitHubToken, kClickUpKey});
  EXPECT_TRUE(copies.empty()) << [&] {
    std::string listed;
    for (const auto& copy : copies) listed += copy + "\n";
    return listed;
  }();
  EXPECT_EQ(program.finish(), 0);
  peer.stop();
  services.stop();
}

}  // namespace headless_program_test
}  // namespace tessaline::test_support

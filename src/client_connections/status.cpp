/*
 * Finds out whether a client is signed in by running its status subcommand as a child process. Two
 * threads drain the child's output pipes while the calling thread polls for its exit; one deadline
 * covers both the run and the draining. The exit status and the collected text then go through
 * `classify`, which answers connected, signed out or unknown. `desktop_client_status` wraps the
 * probe in two account checks, so that a result is not handed to an account other than the one
 * that asked.
 */
#include "src/client_connections/status.h"

#include <algorithm>
#include <exception>
#include <future>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "platform/child_process.h"
#include "platform/installed_programs.h"
#include "platform/pipe_readers.h"
#include "platform/shell/runtime.h"
#include "src/desktop_api/service_connections.h"
#include "src/records/record_reader.h"
#include "src/terminal/personal/cli.h"

namespace tessaline::client_connections {
namespace {

namespace fs = std::filesystem;

// Applies to each stream by itself: 16,384 bytes pass, 16,385 fail the probe.
constexpr std::size_t kStreamAccepted = 16'384;
constexpr std::size_t kMaxProfile = 128;
// Shared by three endings: the time limit passed, the child's state could not be read, or a reader
// was still waiting at the deadline.
constexpr const char* kTimedOut =
    "Client status timed out or failed. Retry after closing any pending client prompts.";
constexpr const char* kWorkerFailed = "Client status worker failed.";

// Credentials a client could take from the desktop's environment instead
// of its own sign-in, which is what the status must show.
const std::vector<std::string>& removed_variables() {
  // The two profile variables go as well, since the AWS probe names its profile itself with
  // `--profile`.
  static const std::vector<std::string> names{
      "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "OPENAI_API_KEY",     "CODEX_ACCESS_TOKEN",
      "GH_TOKEN",          "GITHUB_TOKEN",         "AWS_ACCESS_KEY_ID",  "AWS_SECRET_ACCESS_KEY",
      "AWS_SESSION_TOKEN", "AWS_PROFILE",          "AWS_DEFAULT_PROFILE"};
  return names;
}

std::string_view executable_name(Client client) {
  switch (client) {
    case Client::claude:
      return "claude";
    case Client::codex:
      return "codex";
    case Client::grok:
      return "grok";
    case Client::github:
      return "gh";
    case Client::aws:
      return "aws";
  }
  return {};
}

// The empty list for grok is not run: `probe_client_status` turns that client away first.
std::vector<std::string> status_arguments(Client client, std::string_view profile) {
  switch (client) {
    case Client::claude:
      return {"auth", "status"};
    case Client::codex:
      return {"login", "status"};
    case Client::github:
      return {"auth", "status", "--hostname", std::string(kGitHubHost)};
    case Client::aws:
      return {"sts",       "get-caller-identity", "--output", "json", "--no-cli-pager",
              "--profile", std::string(profile)};
    case Client::grok:
      break;
  }
  return {};
}

// Text that does not parse gives nothing instead of an error, so a client that prints something
// unexpected ends up as unknown, not as a failed probe.
std::optional<Json> parse_whole(std::string_view output) {
  auto value = records::read_json_text<Json>(output);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Lossy on purpose: stray bytes in a client's output must not stop the phrase searches, so the
// decoder's result is dropped.
std::string decoded(std::string_view bytes) {
  std::string text;
  (void)append_utf8_lossy(bytes, text);
  return text;
}

// One reader thread draining one pipe; the thread is joined when the
// reader goes, after the wake signal has released it if it still waits.
struct StreamReader {
  std::future<std::string> bytes;
  std::thread thread;
};

// The two readers of one probe and the signal that ends their waits. Going
// away, it raises the signal first, so that no join can hang on a pipe that
// some escaped descendant still holds.
class Readers {
 public:
  explicit Readers(platform::WakeSignal wake) : wake_(std::move(wake)) {}
  // Running threads hold the address of `wake_`, so this object must stay where it was built.
  // Deleting the copies also leaves it without moves.
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  ~Readers() {
    wake_.raise();
    for (StreamReader& reader : readers_) {
      if (reader.thread.joinable()) reader.thread.join();
    }
  }

  // False when the thread cannot be started.
  bool start(platform::UniqueFd pipe) {
    // The packaged task carries an exception from the reader into the future; thrown straight out
    // of a thread function it would end the whole process. The future has to be taken before the
    // task is moved into the thread.
    std::packaged_task<std::string(platform::UniqueFd)> task(
        [wake = &wake_](platform::UniqueFd stream) {
          return terminal::pipe_readers::collect_client_stream(std::move(stream), *wake);
        });
    StreamReader reader;
    reader.bytes = task.get_future();
    try {
      reader.thread = std::thread(std::move(task), std::move(pipe));
    } catch (const std::system_error&) {
      // The reader was not stored yet, so the destructor joins only threads that did start.
      return false;
    }
    readers_.push_back(std::move(reader));
    return true;
  }

  // True when every reader finished before `deadline`.
  bool finished_by(std::chrono::steady_clock::time_point deadline) {
    // The deadline is a point in time shared by all the readers, so waiting for two does not
    // double the limit.
    for (StreamReader& reader : readers_) {
      if (reader.bytes.wait_until(deadline) != std::future_status::ready) return false;
    }
    return true;
  }

  // The bytes of reader `index`, or nothing when it ended abnormally.
  std::optional<std::string> result(std::size_t index) {
    // Call this once per index and after `finished_by` said true: `get` takes the value out of the
    // future and would otherwise block until the reader ends.
    try {
      return readers_.at(index).bytes.get();
    } catch (...) {
      return std::nullopt;
    }
  }

 private:
  platform::WakeSignal wake_;
  std::vector<StreamReader> readers_;  // standard output, then standard error
};

// A failed exit is not an error here, as a client may report being signed out that way; it only
// rules out connected. Whatever matches neither form is unknown.
ClientStatus classify(Client client, bool success, const std::string& output,
                      const std::string& error) {
  const ClientStatus connected{true, "connected"};
  const ClientStatus signed_out{true, "signed_out"};
  const ClientStatus unknown{true, "unknown"};
  switch (client) {
    case Client::claude: {
      if (client_output_connected(client, success, output)) return connected;
      auto value = parse_whole(output);
      if (!value) return unknown;
      return personal_ai::reports_logged_out(std::move(*value)) ? signed_out : unknown;
    }
    case Client::codex:
    case Client::github: {
      // Both streams are searched, so it does not matter which one the client writes its sentence
      // to.
      const std::string combined = output + error;
      if (client_output_connected(client, success, combined)) return connected;
      // Full Unicode lower-casing maps no other character to the letters
      // of "not logged", so lowering ASCII finds exactly the same.
      std::string text = decoded(combined);
      personal_ai::lower_ascii(text);
      // "Not logged in" is not taken for connected above, because that search wants a capital L;
      // lowered, it contains "not logged" and gives signed out.
      return text.find("not logged") != std::string::npos ? signed_out : unknown;
    }
    case Client::aws:
      // AWS has no signed-out answer: an expired session, a missing profile and a network error
      // all come out as unknown.
      return client_output_connected(client, success, output) ? connected : unknown;
    case Client::grok:
      break;
  }
  return unknown;
}

}  // namespace

Result<std::string> aws_profile_name(const std::optional<std::string>& profile) {
  if (!profile) return std::string("default");
  // An empty name is present but invalid, so it fails instead of becoming "default". The ranges
  // are spelled out to keep the rule independent of the locale: "dev.eu-1" passes, "my profile"
  // fails on the space.
  const bool valid = !profile->empty() && profile->size() <= kMaxProfile &&
                     std::ranges::all_of(*profile, [](char c) {
                       return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
                     });
  if (!valid)
    return fail(
        "Use an AWS profile name containing letters, numbers, dots, underscores or hyphens.");
  return *profile;
}

std::optional<fs::path> find_client_executable(Client client) {
  if (client == Client::grok) return personal_ai::find_grok_executable();
  namespace installed = platform::installed_programs;
  const auto home = installed::home_directory();
  if (!home) return std::nullopt;
  const std::string_view name = executable_name(client);
  // The order decides: a client installed both under the home directory and in a system directory
  // runs from the home directory.
  const fs::path candidates[] = {
      *home / ".local/bin" / name,
      installed::system_path("/opt/homebrew/bin") / name,
      installed::system_path("/usr/local/bin") / name,
      installed::system_path(installed::kDistributionDirectory) / name,
  };
  return installed::first_regular_file(candidates);
}

bool client_output_connected(Client client, bool success, std::string_view output) {
  if (!success) return false;
  switch (client) {
    case Client::claude: {
      // Presence and type are tested before the value is read, so `{"loggedIn":"true"}`, a string,
      // answers false instead of throwing.
      const auto value = parse_whole(output);
      return value && value->is_object() && value->contains("loggedIn") &&
             (*value)["loggedIn"].is_boolean() && (*value)["loggedIn"].get<bool>();
    }
    case Client::codex:
      return decoded(output).find("Logged in") != std::string::npos;
    case Client::github:
      // The host is part of the phrase, so a sign-in reported only for a different host does not
      // count.
      return decoded(output).find("Logged in to " + std::string(kGitHubHost)) != std::string::npos;
    case Client::aws: {
      const auto value = parse_whole(output);
      return value && value->is_object() && value->contains("Account") && value->contains("Arn") &&
             (*value)["Account"].is_string() && (*value)["Arn"].is_string();
    }
    case Client::grok:
      break;
  }
  return false;
}

Result<ClientStatus> probe_client_status(Client client, std::string_view profile,
                                         const ProbeLimits& limits) {
  if (client == Client::grok)
    return fail("Use Test connection in the terminal Grok account panel.");
  const auto executable = find_client_executable(client);
  // A client that is not installed is a regular status for the screen, not a failure.
  if (!executable) return ClientStatus{false, "not_installed"};

  platform::ChildCommand command;
  command.program = executable->string();
  command.arguments = status_arguments(client, profile);
  command.removed_variables = removed_variables();
  // Created before the child is started, so that failing here leaves no process to clean up.
  auto wake = platform::WakeSignal::create();
  if (!wake) return fail(kWorkerFailed);
  auto started = platform::spawn_child(command);
  if (!started) return fail("Client status could not start.");
  // Declared before the readers: the readers are released first (woken and
  // joined), then the child's group is killed and the child reaped.
  platform::ChildProcess child = std::move(*started);
  platform::UniqueFd output = child.take_standard_output();
  platform::UniqueFd error = child.take_standard_error();
  if (!output || !error) return fail("Client status pipe unavailable.");
  Readers readers(std::move(*wake));
  // If the second thread cannot start, leaving the function wakes and joins the first one before
  // the child is dealt with.
  if (!readers.start(std::move(output)) || !readers.start(std::move(error)))
    return fail(kWorkerFailed);

  const auto start = std::chrono::steady_clock::now();
  // With the default 10 seconds, a child that exits after 9.8 leaves its readers 0.2 to finish.
  const auto deadline = start + limits.time_limit;
  for (;;) {
    // The state is asked before the clock, so a child that has already ended is accepted even if
    // the deadline passed during the last sleep. That sleep is also why a hanging client may be
    // stopped one interval late.
    const auto state = child.poll();
    if (state == platform::ChildProcess::State::exited) break;
    if (state == platform::ChildProcess::State::unknown ||
        std::chrono::steady_clock::now() >= deadline) {
      // The kill comes first because reaping a child that still runs would mean waiting for it to
      // end.
      child.kill_group();
      child.reap();
      return fail(kTimedOut);
    }
    std::this_thread::sleep_for(limits.poll_interval);
  }
  const bool success = child.exit_code() == 0;
  // Whatever the client left running in its group goes with it.
  child.kill_group();
  child.reap();
  // A descendant that left the group may still hold a pipe: the readers get
  // until the limit, then the probe gives up on them.
  if (!readers.finished_by(deadline)) return fail(kTimedOut);
  // The indexes follow the order of the two `start` calls above; swapping those would swap the
  // streams.
  const auto standard_output = readers.result(0);
  const auto standard_error = readers.result(1);
  if (!standard_output || !standard_error) return fail("Client status unavailable.");
  if (standard_output->size() > kStreamAccepted || standard_error->size() > kStreamAccepted)
    return fail("Client status response too large.");
  return classify(client, success, *standard_output, *standard_error);
}

asio::awaitable<Result<Json>> desktop_client_status(command_call::CommandContext& call,
                                                    ClientStatusArgs args) {
  // The body runs on another thread, so it owns copies of the handles and the arguments instead of
  // referring to `call`.
  auto body = [app = call.app, window = call.window, args = std::move(args)]() -> Result<Json> {
    auto& api = app.state<desktop_api::DesktopApiClient>();
    const auto before =
        TRY(service_connections::require_signed_in_account(window, api, args.origin));
    // Checked before the probe, so a bad profile name starts no process. It applies to every
    // client, though only the AWS arguments use the name.
    const std::string profile = TRY(aws_profile_name(args.profile));
    const ClientStatus status = TRY(probe_client_status(args.client, profile));
    const auto after =
        TRY(service_connections::require_signed_in_account(window, api, args.origin));
    // The probe can take seconds, long enough for the sign-in to change. The same account id with
    // a different generation counts as a change too, and the status is then dropped.
    if (after.account_id != before.account_id ||
        after.account_generation != before.account_generation) {
      return fail("Account changed. Retry.");
    }
    // The serializer gives text, while a command answers with a `Json` value, hence the parse.
    return Json::parse(desktop_api::serialize_client_status(status));
  };
  auto joined = co_await shell::spawn_blocking(call.app.runtime(), std::move(body));
  if (!joined) co_return fail(kWorkerFailed);
  co_return std::move(*joined);
}

}  // namespace tessaline::client_connections

#include "src/secure_network.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "common/unicode_text.h"
#include "platform/child_process.h"
#include "platform/installed_programs.h"
#include "platform/pipe_readers.h"

namespace tessaline::secure_network {
namespace {

constexpr std::string_view kPeerUnavailable =
    "Required Tailscale peer is unavailable or your tailnet changed. Reconnect to the approved "
    "tailnet; no public fallback is allowed.";
constexpr std::string_view kStatusUnavailable = "Tailscale status unavailable.";
constexpr std::string_view kRunFailed =
    "Tailscale status unavailable. Open the official client and sign in to your approved "
    "tailnet.";

// How long past the client's deadline the reader still waits for the end
// of the output.
constexpr std::chrono::milliseconds kReaderGrace{1'000};

constexpr std::size_t kMaxPeerIdBytes = 128;
constexpr std::size_t kMaxHostNameBytes = 253;
constexpr std::size_t kMaxTailnetBytes = 253;

bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_tailnet_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxTailnetBytes) return false;
  return std::ranges::all_of(name, [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '@';
  });
}

bool is_peer_id(std::string_view id) {
  if (id.size() > kMaxPeerIdBytes) return false;
  return std::ranges::all_of(id, [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; });
}

// The member's value, or nothing when the value is not an object with it.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

bool is_json_true(const Json* value) {
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

Result<TailscalePeer> read_peer(const Json& peer) {
  TailscalePeer read;
  const Json* id = member(peer, "ID");
  if (id == nullptr || !id->is_string() || !is_peer_id(id->get_ref<const std::string&>())) {
    return fail("Tailscale peer identity invalid.");
  }
  read.id = id->get<std::string>();
  const Json* host = member(peer, "HostName");
  const bool usable_host =
      host != nullptr && host->is_string() &&
      host->get_ref<const std::string&>().size() <= kMaxHostNameBytes &&
      !unicode_text::has_control_character(host->get_ref<const std::string&>());
  read.name = usable_host ? host->get<std::string>() : "Device";
  const Json* ips = member(peer, "TailscaleIPs");
  if (ips == nullptr || !ips->is_array()) return fail("Tailscale addresses unavailable.");
  read.ips = keep_tailscale_addresses(*ips);
  read.online = is_json_true(member(peer, "Online"));
  return read;
}

// The reader's hand-back: the bytes, or a read that failed or never ran.
struct ReaderOutcome {
  bool finished = false;
  Result<std::string> bytes = fail(std::string(kStatusUnavailable));
};

// Runs the client with the reader beside it; the run succeeded exactly when
// the client exited with code 0 before the deadline.
Result<std::string> run_client(const std::filesystem::path& program,
                               const StatusReadOptions& options) {
  platform::ChildCommand command;
  command.program = program.string();
  command.arguments = {"status", "--json"};
  command.standard_error_pipe = false;
  auto spawned = platform::spawn_child(command);
  if (!spawned) return fail("Tailscale client unavailable.");
  platform::ChildProcess child = std::move(*spawned);
  const Clock& clock = *options.clock;
  // The deadline bounds the reader too: a descendant that left the
  // client's process group survives the kill below and can hold the pipe
  // open, and only the reader's own wait can give up on it. The reader
  // waits a little longer than the client, so that a client killed at the
  // deadline is still answered as a run that failed, once the kill has
  // closed the pipe.
  const auto deadline = clock.steady_now() + options.time_limit;
  const auto read_deadline = deadline + kReaderGrace;
  ReaderOutcome outcome;
  std::thread reader;
  try {
    reader = std::thread(
        [&outcome, &clock, read_deadline, pipe = child.take_standard_output()]() mutable {
          try {
            outcome.bytes =
                terminal::pipe_readers::collect_status_pipe(std::move(pipe), read_deadline, clock);
            outcome.finished = true;
          } catch (...) {
            outcome.finished = false;
          }
        });
  } catch (const std::exception&) {
    child.kill_group();
    child.reap();
    return fail(std::string(kStatusUnavailable));
  }
  bool succeeded = false;
  for (;;) {
    const platform::ChildProcess::State state = child.poll();
    if (state == platform::ChildProcess::State::unknown) break;
    if (state == platform::ChildProcess::State::exited) {
      succeeded = child.exit_code() == 0;
      break;
    }
    if (clock.steady_now() >= deadline) break;
    std::this_thread::sleep_for(options.poll_interval);
  }
  // Whatever the client left behind in its group dies with it here, which
  // also closes the copies of the pipe's write end that kept the reader
  // waiting; the reader gives up on any other copy at the deadline.
  child.kill_group();
  child.reap();
  reader.join();
  if (!outcome.finished || !outcome.bytes) return fail(std::string(kStatusUnavailable));
  if (!succeeded) return fail(std::string(kRunFailed));
  if (outcome.bytes->size() > kStatusOutputLimit) return fail("Tailscale status exceeds limit.");
  return std::move(*outcome.bytes);
}

}  // namespace

std::vector<std::filesystem::path> client_candidates() {
  std::vector<std::filesystem::path> candidates;
  for (const std::string_view location : kClientLocations)
    candidates.push_back(platform::installed_programs::system_path(location));
  return candidates;
}

std::vector<std::string> keep_tailscale_addresses(const Json& elements) {
  std::vector<std::string> kept = desktop_api::take_tailscale_addresses(elements);
  if (kept.size() > kMaxPeerAddresses) kept.resize(kMaxPeerAddresses);
  return kept;
}

Result<TailscaleStatus> status_from_document(const Json& document) {
  TailscaleStatus status{true, "signed_out", std::nullopt, {}};
  const Json* backend = member(document, "BackendState");
  const Json* self = member(document, "Self");
  const bool running = backend != nullptr && backend->is_string() &&
                       backend->get_ref<const std::string&>() == "Running" && self != nullptr &&
                       is_json_true(member(*self, "Online"));
  const Json* tailnet = member(document, "CurrentTailnet");
  const Json* name = tailnet != nullptr ? member(*tailnet, "Name") : nullptr;
  if (name == nullptr || !name->is_string() ||
      !is_tailnet_name(name->get_ref<const std::string&>())) {
    return status;
  }
  status.tailnet = name->get<std::string>();
  if (!running) return status;
  const Json* peers = member(document, "Peer");
  if (peers == nullptr || !peers->is_object()) return fail("Tailscale peer status unavailable.");
  for (const auto& [key, peer] : peers->items()) {
    (void)key;
    if (status.peers.size() == kMaxPeers) {
      return fail("Too many Tailscale peers. Contact your network administrator.");
    }
    status.peers.push_back(TRY(read_peer(peer)));
  }
  status.state = "connected";
  return status;
}

Result<TailscaleStatus> read_tailscale_status(const StatusReadOptions& options) {
  const auto program = platform::installed_programs::first_regular_file(options.candidates);
  if (!program) return TailscaleStatus{false, "not_installed", std::nullopt, {}};
  const std::string bytes = TRY(run_client(*program, options));
  Json document = Json::parse(bytes, nullptr, false);
  if (document.is_discarded()) return fail(std::string(kStatusUnavailable));
  return status_from_document(document);
}

Result<void> check_tailscale_peer(const TailscaleStatus& status, std::string_view tailnet,
                                  std::string_view peer_id, std::string_view host) {
  const bool connected =
      status.state == "connected" && status.tailnet == tailnet && is_tailscale_address(host);
  if (connected) {
    for (const TailscalePeer& peer : status.peers) {
      if (peer.id != peer_id || !peer.online) continue;
      if (std::ranges::find(peer.ips, host) != peer.ips.end()) return {};
    }
  }
  return fail(std::string(kPeerUnavailable));
}

Result<void> require_tailscale_peer(std::string_view tailnet, std::string_view peer_id,
                                    std::string_view host, const StatusReadOptions& options) {
  const TailscaleStatus status = TRY(read_tailscale_status(options));
  return check_tailscale_peer(status, tailnet, peer_id, host);
}

}  // namespace tessaline::secure_network

// The secure network: the status of the local Tailscale client and the
// check that a remote terminal's Tailscale peer is online in the approved
// tailnet.
//
// Nothing is kept between calls: every status read runs the client anew
// ("status --json"), reads at most one byte past the output limit and waits
// at most the time limit for the client. The client leads a process group
// of its own, and that group is killed once the client has exited (or at
// the deadline), so a descendant that kept the output pipe open cannot hold
// a read past the client's own end. A descendant that left the group holds
// the read at most until the deadline, which then answers "Tailscale status
// unavailable.".
//
// Pure functions over values, plus the blocking status read; safe from any
// thread, no lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "src/desktop_api/records.h"

namespace tessaline::secure_network {

// The answer of "desktop_secure_network" and the input of the peer check:
// the desktop API's status record. A peer's id is 0 to 128 bytes of
// A-Za-z0-9_-, its name the usable host name or "Device", its ips 0 to 4
// Tailscale addresses as the client wrote them; the state is
// "not_installed", "signed_out" or "connected", and the peers are empty
// unless connected.
using TailscalePeer = desktop_api::Peer;
using TailscaleStatus = desktop_api::SecureNetworkStatus;
using desktop_api::is_tailscale_address;

inline constexpr std::size_t kStatusOutputLimit = 1'048'576;
inline constexpr std::size_t kMaxPeers = 512;
inline constexpr std::size_t kMaxPeerAddresses = 4;

// Where the official client installs itself, then where Tailscale's own
// Linux packages put it; the first that is a regular file (links followed)
// is run. The executable search path is never consulted.
inline constexpr std::array<std::string_view, 4> kClientLocations = {
    "/Applications/Tailscale.app/Contents/MacOS/Tailscale",
    "/usr/local/bin/tailscale",
    "/opt/homebrew/bin/tailscale",
    "/usr/bin/tailscale",
};
// The app that "desktop_secure_network_open" launches.
inline constexpr std::string_view kAppDirectory = "/Applications/Tailscale.app";

// kClientLocations as the search reads them (installed_programs'
// root).
std::vector<std::filesystem::path> client_candidates();

struct StatusReadOptions {
  std::vector<std::filesystem::path> candidates = client_candidates();
  std::chrono::milliseconds time_limit{5'000};
  std::chrono::milliseconds poll_interval{20};
  const Clock* clock = &system_clock();
};

// The first 4 Tailscale addresses among a peer's "TailscaleIPs" elements
// (take_tailscale_addresses), in array order and as written.
std::vector<std::string> keep_tailscale_addresses(const Json& elements);

// The status built from the client's status document, or the first
// refusal of a peer list that cannot be trusted whole.
Result<TailscaleStatus> status_from_document(const Json& document);

// The status of the local Tailscale client, or one of the read's
// sentences. "not_installed" is a status, not a failure. Blocking.
Result<TailscaleStatus> read_tailscale_status(const StatusReadOptions& options = {});

// Succeeds only for a connected client on exactly `tailnet`, a host that is
// a Tailscale address and an online peer `peer_id` that lists `host` among
// its addresses, compared as text.
Result<void> check_tailscale_peer(const TailscaleStatus& status, std::string_view tailnet,
                                  std::string_view peer_id, std::string_view host);

// read_tailscale_status, then check_tailscale_peer; the read's sentences
// pass through.
Result<void> require_tailscale_peer(std::string_view tailnet, std::string_view peer_id,
                                    std::string_view host, const StatusReadOptions& options = {});

}  // namespace tessaline::secure_network

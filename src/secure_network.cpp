#include "src/secure_network.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace tessaline::secure_network {
namespace {

constexpr const char* kPeerUnavailable =
    "Required Tailscale peer is unavailable or your tailnet changed. Reconnect to the approved "
    "tailnet; no public fallback is allowed.";

bool is_tailscale_address(std::string_view host) {
  const std::string text(host);
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    // 100.64.0.0/10
    return bytes[0] == 100 && (bytes[1] & 0xC0) == 0x40;
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
    // fd7a:115c:a1e0::/48
    return bytes[0] == 0xfd && bytes[1] == 0x7a && bytes[2] == 0x11 && bytes[3] == 0x5c &&
           bytes[4] == 0xa1 && bytes[5] == 0xe0;
  }
  return false;
}

}  // namespace

Result<TailscaleStatus> read_tailscale_status() {
  // The status query of the Tailscale client is not part of this build.
  return fail("Tailscale status unavailable.");
}

Result<void> check_tailscale_peer(const TailscaleStatus& status, std::string_view tailnet,
                                  std::string_view peer_id, std::string_view host) {
  const bool connected =
      status.state == "connected" && status.tailnet == tailnet && is_tailscale_address(host);
  if (connected) {
    for (const PeerStatus& peer : status.peers) {
      if (peer.id != peer_id || !peer.online) continue;
      if (std::ranges::find(peer.addresses, host) != peer.addresses.end()) return {};
    }
  }
  return fail(kPeerUnavailable);
}

Result<void> require_tailscale_peer(std::string_view tailnet, std::string_view peer_id,
                                    std::string_view host) {
  const TailscaleStatus status = TRY(read_tailscale_status());
  return check_tailscale_peer(status, tailnet, peer_id, host);
}

}  // namespace tessaline::secure_network

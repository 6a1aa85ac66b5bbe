// The secure-network (Tailscale) checks that other modules call. The status
// query of the Tailscale client belongs here; until it lands the status
// reads as unavailable, so every peer check fails closed and no route ever
// falls back to a public path.
//
// Pure functions over values, plus one blocking status read; safe from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tessaline::secure_network {

struct PeerStatus {
  std::string id;
  bool online = false;
  std::vector<std::string> addresses;
};

// What the peer check needs of the client's status report.
struct TailscaleStatus {
  std::string state;  // "connected" when the client is up
  std::optional<std::string> tailnet;
  std::vector<PeerStatus> peers;
};

// The status of the local Tailscale client, or one of the status query's
// sentences.
Result<TailscaleStatus> read_tailscale_status();

// Succeeds only for a connected client on exactly `tailnet`, a host that is
// a Tailscale address (100.64.0.0/10 or fd7a:115c:a1e0::/48) and an online
// peer `peer_id` that lists `host` among its addresses.
Result<void> check_tailscale_peer(const TailscaleStatus& status, std::string_view tailnet,
                                  std::string_view peer_id, std::string_view host);

// read_tailscale_status, then check_tailscale_peer; the status query's
// sentences pass through.
Result<void> require_tailscale_peer(std::string_view tailnet, std::string_view peer_id,
                                    std::string_view host);

}  // namespace tessaline::secure_network

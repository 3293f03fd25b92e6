// Placement: which tunnel of a client a new local connection goes to.
//
// A pure rule over what each tunnel reports about its load, so it can be
// tested as a table: a tunnel whose reader waits for room holds up every
// stream it carries, so it is chosen only when every live one waits; then the
// live tunnel with the fewest open streams; among
// those, the one with the fewest buffered bytes, then the one that sent the
// least lately (an interactive connection should not land behind a bulk
// transfer), then the lowest index. Tunnels that are down are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vantrel::client {

struct TunnelLoad {
  bool live = false;
  bool waiting = false;           // its reader waits for room
  std::uint64_t streams = 0;      // local connections placed on it and not yet ended
  std::uint64_t buffered = 0;     // bytes waiting in its streams' queues
  std::uint64_t recent_sent = 0;  // socket writes in the last sampling period
};

// The index of the tunnel for the next connection; none when no tunnel is live.
std::optional<std::size_t> PlaceConnection(std::span<const TunnelLoad> loads);

}  // namespace vantrel::client

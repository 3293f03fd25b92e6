// The placement rule.
#include "client/placement.hpp"

#include <tuple>

namespace vantrel::client {

std::optional<std::size_t> PlaceConnection(std::span<const TunnelLoad> loads) {
  std::optional<std::size_t> best;
  const auto key = [](const TunnelLoad& l) {
    return std::tie(l.waiting, l.streams, l.buffered, l.recent_sent);
  };
  for (std::size_t i = 0; i < loads.size(); ++i) {
    if (!loads[i].live) continue;
    // Strictly less: on a full tie the lower index stays.
    if (!best || key(loads[i]) < key(loads[*best])) best = i;
  }
  return best;
}

}  // namespace vantrel::client

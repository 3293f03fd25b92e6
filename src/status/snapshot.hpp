// Snapshot: what the status views show of a running client at one moment —
// the recent history of throughput and open connections, the tunnels, the
// connections open now and the counts since the start. Plain data, copied out
// of the Monitor, so the formats can be pure functions of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::status {

// One point of history per second, for five minutes.
inline constexpr std::size_t kHistoryPoints = 300;
// The rate shown as "now" is the mean of this many latest points: one second alone reads 0 B/s
// between the bursts of a running download.
inline constexpr std::size_t kRatePoints = 5;

// The front ends a connection can come through, in the order the views list them.
enum class FrontEnd { socks5, connect, http };
inline constexpr std::array<FrontEnd, 3> kFrontEnds = {FrontEnd::socks5, FrontEnd::connect,
                                                       FrontEnd::http};
// "socks5", "connect", "http".
const char* FrontEndName(FrontEnd f);
// The front end of a connection of tunnel proxy type `proxy_type` (0, 1, 2 of the messages).
FrontEnd FrontEndOf(std::int64_t proxy_type);

struct ConnView {
  std::string target;  // as the front end named it
  FrontEnd front_end = FrontEnd::socks5;
  int tunnel = 0;  // none (-1) for a direct route
  std::uint64_t bytes_up = 0;    // application to target
  std::uint64_t bytes_down = 0;  // target to application
  double age_seconds = 0;
  bool direct = false;  // a direct route: dialled by the client, not tunnelled
};

struct TunnelView {
  int index = 0;
  std::string remote;  // the server address, credentials redacted
  bool up = false;
  std::optional<std::int64_t> connected_since_ms;  // Unix time of the current connection
  std::uint64_t reconnects = 0;
  std::optional<double> ping_ms;  // round trip of the last answered ping
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;
  std::uint64_t spilled_bytes = 0;   // held on disk (or on the way) for slow applications now
  std::uint64_t spilling = 0;        // connections with bytes on disk now
  double reader_wait_seconds = 0;    // how long the reader waited for room, in all
  std::uint64_t retry_attempt = 0;          // the try under way since it was lost; 0 while up
  std::optional<std::int64_t> next_try_ms;  // Unix time of that try
  std::string last_error;                   // why it went down or its last try failed
};

struct FailureCounts {
  std::uint64_t stalled = 0;             // reset: the application took nothing, its bytes in the way
  std::uint64_t target_unreachable = 0;  // the server refused or could not reach the target
  std::uint64_t tunnel_lost = 0;         // the tunnel ended under the connection
};

struct Snapshot {
  std::int64_t time_ms = 0;  // Unix time of the snapshot
  // Oldest first, one point per second, at most kHistoryPoints.
  std::vector<std::uint64_t> rate_up;    // bytes per second
  std::vector<std::uint64_t> rate_down;  // bytes per second
  std::vector<std::uint64_t> open_history;
  // The mean of the latest kRatePoints points of rate_up and rate_down (fewer at the start).
  std::uint64_t rate_up_now = 0;
  std::uint64_t rate_down_now = 0;
  std::uint64_t bytes_up = 0;  // since the start, every connection
  std::uint64_t bytes_down = 0;
  std::uint64_t connections_total = 0;  // tunnelled connections since the start
  FailureCounts failed;
  std::array<std::uint64_t, kFrontEnds.size()> open_by_front_end{};  // indexed like kFrontEnds
  std::vector<TunnelView> tunnels;
  std::uint64_t direct_open = 0;   // direct routes open now
  std::uint64_t direct_total = 0;  // direct routes since the start
  std::vector<ConnView> connections;  // tunnelled and direct, oldest first
};

}  // namespace vantrel::status

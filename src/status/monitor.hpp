// Monitor: the live numbers behind the status views of one client.
//
// The tunnels' multiplexers report each stream when it is established and
// when it is settled (through ObserverFor); the stream's own byte counters,
// which its loop bumps with relaxed atomics, are read only when a sample or a
// snapshot is taken, so nothing here sits on the path of a byte. The client
// reports its tunnels going up and down and takes one sample a second, which
// adds a point to the five-minute history. Connections on the direct routes
// are reported too (DirectOpened, DirectClosed) and listed with the others,
// but their bytes are not the tunnels': the totals, rates and history leave
// them out. Any thread; one mutex, taken per connection and per sample.
#pragma once

#include "status/snapshot.hpp"
#include "tunnel/tunnel_mux.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantrel::status {

class Monitor : public std::enable_shared_from_this<Monitor> {
 public:
  using SystemClock = std::chrono::system_clock;
  using SteadyClock = std::chrono::steady_clock;

  explicit Monitor(int tunnels = 1);

  // What tunnel `tunnel`'s multiplexer reports its streams to.
  std::shared_ptr<tunnel::StreamObserver> ObserverFor(int tunnel);

  // Tunnel `tunnel` is connected to `remote` (again: `reconnected`) from now on.
  void TunnelUp(int tunnel, std::string remote, bool reconnected);
  void TunnelDown(int tunnel);
  // Tunnel `tunnel` dials again at `next_try`: its `attempt`th try since it was lost.
  void Redialling(int tunnel, std::uint64_t attempt, SystemClock::time_point next_try);
  // Why tunnel `tunnel` went down, or why its last try failed; kept until it is up again.
  void TunnelFailed(int tunnel, std::string reason);
  // `hook` runs after every change of a tunnel's state (up, down, a redial, a failure), on the
  // thread that reported it, without the monitor's lock held. Set it before the tunnels run.
  void SetOnChange(std::function<void()> hook);
  void SetPingRoundTrip(int tunnel, std::optional<std::chrono::microseconds> trip);
  // What tunnel `tunnel` holds on disk for slow applications, and how long its reader waited.
  struct Flow {
    std::uint64_t spilled_bytes = 0;
    std::uint64_t spilling = 0;
    std::chrono::nanoseconds reader_waited{0};
  };
  void SetFlow(int tunnel, const Flow& flow);

  // A direct route opened, known by `key` until DirectClosed; `bytes` counts its payload.
  void DirectOpened(const void* key, std::string target, FrontEnd front_end,
                    std::shared_ptr<tunnel::StreamBytes> bytes);
  void DirectClosed(const void* key);

  // Adds one point to each history: the bytes since the previous sample and
  // the connections open now.
  void Sample();
  // Everything as it stands, with the connections' ages counted to `now`.
  Snapshot Take(SystemClock::time_point now = SystemClock::now()) const;

 private:
  class Observer;
  struct Live {
    std::string target;
    FrontEnd front_end;
    int tunnel;  // -1: a direct route
    SteadyClock::time_point opened;
    std::shared_ptr<tunnel::StreamBytes> bytes;
  };
  struct Tunnel {
    std::string remote;
    bool up = false;
    std::optional<SystemClock::time_point> since;
    std::uint64_t reconnects = 0;
    std::optional<std::chrono::microseconds> ping;
    Flow flow;
    std::uint64_t retry_attempt = 0;  // while it is being dialled again
    std::optional<SystemClock::time_point> next_try;
    std::string last_error;
    std::uint64_t closed_up = 0;  // bytes of its connections that have ended
    std::uint64_t closed_down = 0;
  };
  struct Point {
    std::uint64_t up, down, open;
  };

  void Changed() const;
  void Established(int tunnel, const tunnel::Stream& s, std::int64_t proxy_type);
  void Settled(const tunnel::Stream& s);
  Tunnel& TunnelAt(int index);  // grows the list; mutex held
  // Bytes of every connection, ended or live; mutex held.
  std::pair<std::uint64_t, std::uint64_t> TotalBytes() const;

  mutable std::mutex mutex_;
  std::vector<Tunnel> tunnels_;
  // Keyed by the stream, or by the key of a direct route.
  std::unordered_map<const void*, Live> live_;
  std::uint64_t connections_total_ = 0;
  std::uint64_t direct_open_ = 0;
  std::uint64_t direct_total_ = 0;
  FailureCounts failed_;
  std::deque<Point> history_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last_totals_;
  std::function<void()> on_change_;  // set before the tunnels run, then only read
};

}  // namespace vantrel::status

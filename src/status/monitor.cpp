// The status numbers of one client.
#include "status/monitor.hpp"

#include "tunnel/messages.hpp"

#include <algorithm>
#include <tuple>

namespace vantrel::status {

FrontEnd FrontEndOf(std::int64_t proxy_type) {
  if (proxy_type == tunnel::kProxyTypeHttp) return FrontEnd::http;
  if (proxy_type == tunnel::kProxyTypeHttps) return FrontEnd::connect;
  return FrontEnd::socks5;
}

namespace {

std::int64_t UnixMillis(Monitor::SystemClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

const char* FrontEndName(FrontEnd f) {
  switch (f) {
    case FrontEnd::socks5:
      return "socks5";
    case FrontEnd::connect:
      return "connect";
    case FrontEnd::http:
      return "http";
  }
  return "socks5";
}

// Forwards one tunnel's reports, naming the tunnel. Holds the monitor weakly:
// a multiplexer may outlive the client that made it.
class Monitor::Observer : public tunnel::StreamObserver {
 public:
  Observer(std::weak_ptr<Monitor> monitor, int tunnel)
      : monitor_(std::move(monitor)), tunnel_(tunnel) {}
  void Established(const tunnel::Stream& s, std::int64_t proxy_type) override {
    if (auto m = monitor_.lock()) m->Established(tunnel_, s, proxy_type);
  }
  void Settled(const tunnel::Stream& s) override {
    if (auto m = monitor_.lock()) m->Settled(s);
  }

 private:
  std::weak_ptr<Monitor> monitor_;
  int tunnel_;
};

Monitor::Monitor(int tunnels) : tunnels_(static_cast<std::size_t>(std::max(tunnels, 1))) {}

std::shared_ptr<tunnel::StreamObserver> Monitor::ObserverFor(int tunnel) {
  {
    std::lock_guard lock(mutex_);
    TunnelAt(tunnel);
  }
  return std::make_shared<Observer>(weak_from_this(), tunnel);
}

Monitor::Tunnel& Monitor::TunnelAt(int index) {
  const auto i = static_cast<std::size_t>(std::max(index, 0));
  if (i >= tunnels_.size()) tunnels_.resize(i + 1);
  return tunnels_[i];
}

void Monitor::TunnelUp(int tunnel, std::string remote, bool reconnected) {
  std::unique_lock lock(mutex_);
  Tunnel& t = TunnelAt(tunnel);
  t.remote = std::move(remote);
  t.up = true;
  t.since = SystemClock::now();
  if (reconnected) ++t.reconnects;
  t.retry_attempt = 0;
  t.next_try.reset();
  t.last_error.clear();
  lock.unlock();
  Changed();
}

void Monitor::TunnelDown(int tunnel) {
  std::unique_lock lock(mutex_);
  Tunnel& t = TunnelAt(tunnel);
  t.up = false;
  t.since.reset();
  lock.unlock();
  Changed();
}

void Monitor::Redialling(int tunnel, std::uint64_t attempt, SystemClock::time_point next_try) {
  std::unique_lock lock(mutex_);
  Tunnel& t = TunnelAt(tunnel);
  t.retry_attempt = attempt;
  t.next_try = next_try;
  lock.unlock();
  Changed();
}

void Monitor::TunnelFailed(int tunnel, std::string reason) {
  std::unique_lock lock(mutex_);
  TunnelAt(tunnel).last_error = std::move(reason);
  lock.unlock();
  Changed();
}

void Monitor::SetOnChange(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_change_ = std::move(hook);
}

void Monitor::Changed() const {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = on_change_;
  }
  if (hook) hook();
}

void Monitor::SetPingRoundTrip(int tunnel, std::optional<std::chrono::microseconds> trip) {
  std::lock_guard lock(mutex_);
  if (trip) TunnelAt(tunnel).ping = trip;
}

void Monitor::SetFlow(int tunnel, const Flow& flow) {
  std::lock_guard lock(mutex_);
  TunnelAt(tunnel).flow = flow;
}

void Monitor::Established(int tunnel, const tunnel::Stream& s, std::int64_t proxy_type) {
  std::lock_guard lock(mutex_);
  TunnelAt(tunnel);
  const auto [it, added] = live_.try_emplace(
      &s, Live{s.target(), FrontEndOf(proxy_type), tunnel, SteadyClock::now(), s.bytes()});
  if (added) ++connections_total_;
}

void Monitor::Settled(const tunnel::Stream& s) {
  std::lock_guard lock(mutex_);
  const auto it = live_.find(&s);
  if (it == live_.end()) return;  // never established
  Tunnel& t = TunnelAt(it->second.tunnel);
  t.closed_up += it->second.bytes->up.load(std::memory_order_relaxed);
  t.closed_down += it->second.bytes->down.load(std::memory_order_relaxed);
  live_.erase(it);
  if (s.target_failed()) {
    ++failed_.target_unreachable;
  } else if (s.end() == tunnel::StreamEnd::stalled) {
    ++failed_.stalled;
  } else if (s.end() == tunnel::StreamEnd::tunnel_lost) {
    ++failed_.tunnel_lost;
  }
}

void Monitor::DirectOpened(const void* key, std::string target, FrontEnd front_end,
                           std::shared_ptr<tunnel::StreamBytes> bytes) {
  std::lock_guard lock(mutex_);
  const auto [it, added] = live_.try_emplace(
      key, Live{std::move(target), front_end, -1, SteadyClock::now(), std::move(bytes)});
  if (!added) return;
  ++direct_open_;
  ++direct_total_;
}

void Monitor::DirectClosed(const void* key) {
  std::lock_guard lock(mutex_);
  const auto it = live_.find(key);
  if (it == live_.end() || it->second.tunnel >= 0) return;
  live_.erase(it);
  --direct_open_;
}

std::pair<std::uint64_t, std::uint64_t> Monitor::TotalBytes() const {
  std::uint64_t up = 0, down = 0;
  for (const Tunnel& t : tunnels_) {
    up += t.closed_up;
    down += t.closed_down;
  }
  for (const auto& [stream, live] : live_) {
    if (live.tunnel < 0) continue;  // a direct route
    up += live.bytes->up.load(std::memory_order_relaxed);
    down += live.bytes->down.load(std::memory_order_relaxed);
  }
  return {up, down};
}

void Monitor::Sample() {
  std::lock_guard lock(mutex_);
  const auto totals = TotalBytes();
  const auto last = last_totals_.value_or(totals);
  last_totals_ = totals;
  history_.push_back(
      Point{totals.first - last.first, totals.second - last.second, live_.size() - direct_open_});
  while (history_.size() > kHistoryPoints) history_.pop_front();
}

Snapshot Monitor::Take(SystemClock::time_point now) const {
  const auto steady_now = SteadyClock::now();
  Snapshot snap;
  snap.time_ms = UnixMillis(now);
  std::lock_guard lock(mutex_);
  for (const Point& p : history_) {
    snap.rate_up.push_back(p.up);
    snap.rate_down.push_back(p.down);
    snap.open_history.push_back(p.open);
  }
  const std::size_t recent = std::min(history_.size(), kRatePoints);
  for (std::size_t i = history_.size() - recent; i < history_.size(); ++i) {
    snap.rate_up_now += history_[i].up;
    snap.rate_down_now += history_[i].down;
  }
  if (recent > 0) {
    snap.rate_up_now /= recent;
    snap.rate_down_now /= recent;
  }
  snap.direct_open = direct_open_;
  snap.direct_total = direct_total_;
  std::tie(snap.bytes_up, snap.bytes_down) = TotalBytes();
  snap.connections_total = connections_total_;
  snap.failed = failed_;
  for (std::size_t i = 0; i < tunnels_.size(); ++i) {
    const Tunnel& t = tunnels_[i];
    TunnelView view;
    view.index = static_cast<int>(i);
    view.remote = t.remote;
    view.up = t.up;
    if (t.since) view.connected_since_ms = UnixMillis(*t.since);
    view.reconnects = t.reconnects;
    view.retry_attempt = t.retry_attempt;
    if (t.next_try) view.next_try_ms = UnixMillis(*t.next_try);
    view.last_error = t.last_error;
    if (t.ping) view.ping_ms = static_cast<double>(t.ping->count()) / 1000.0;
    view.spilled_bytes = t.flow.spilled_bytes;
    view.spilling = t.flow.spilling;
    view.reader_wait_seconds = std::chrono::duration<double>(t.flow.reader_waited).count();
    view.bytes_up = t.closed_up;
    view.bytes_down = t.closed_down;
    snap.tunnels.push_back(std::move(view));
  }
  std::vector<std::pair<SteadyClock::time_point, ConnView>> open;
  open.reserve(live_.size());
  for (const auto& [stream, live] : live_) {
    ConnView c;
    c.target = live.target;
    c.front_end = live.front_end;
    c.tunnel = live.tunnel;
    c.bytes_up = live.bytes->up.load(std::memory_order_relaxed);
    c.bytes_down = live.bytes->down.load(std::memory_order_relaxed);
    c.age_seconds = std::chrono::duration<double>(steady_now - live.opened).count();
    if (live.tunnel < 0) {
      c.direct = true;
      open.emplace_back(live.opened, std::move(c));
      continue;
    }
    ++snap.open_by_front_end[static_cast<std::size_t>(live.front_end)];
    auto& t = snap.tunnels[static_cast<std::size_t>(live.tunnel)];
    t.bytes_up += c.bytes_up;
    t.bytes_down += c.bytes_down;
    open.emplace_back(live.opened, std::move(c));
  }
  std::sort(open.begin(), open.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [opened, c] : open) snap.connections.push_back(std::move(c));
  return snap;
}

}  // namespace vantrel::status

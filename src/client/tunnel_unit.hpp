// TunnelUnit: one tunnel of a client on an event loop of its own — its
// WebSocket, version exchange, heartbeat, silence detection, writer and
// stream table, and the link its local connections wait on.
//
// A unit is dialled and checked at start, then runs until it is stopped or
// lost. Without reconnecting a lost tunnel ends the unit (and the client).
// With it, only its own streams are reset: it dials again on its own back-off
// (1 s doubling to 30 s, with jitter) with the client's current login, renewing
// the login first when no tunnel of the client is up, until it is back, is
// stopped, or the server refuses the key or the version (which ends it).
//
// Loop-bound, except the marked members, which any thread may use.
#pragma once

#include "client/login.hpp"
#include "client/placement.hpp"
#include "common/failure.hpp"
#include "common/log.hpp"
#include "proxy/listener.hpp"
#include "tunnel/liveness.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vantrel::tunnel {
class TunnelLink;
class TunnelMux;
}  // namespace vantrel::tunnel

namespace vantrel::status {
class Monitor;
}  // namespace vantrel::status

namespace vantrel::client {

using Deadline = std::chrono::steady_clock::time_point;

// Read limit of a running tunnel's reader (512 MiB per message).
inline constexpr std::uint64_t kReadLimit = 536870912;
inline constexpr std::string_view kConnected = "connected to vantrel server.";
inline constexpr std::string_view kReconnecting = "reconnecting to vantrel server.";
// How long the dial and the version exchange of one connection may take.
inline constexpr std::chrono::seconds kConnectLimit{60};
inline constexpr std::chrono::seconds kFirstRetry{1};
inline constexpr std::chrono::seconds kMaxRetry{30};
// How long a stop that waits (the first signal) lets live connections finish
// before the rest are reset: well inside the grace that service managers give
// a process before they kill it (10 s for containers, 90 s for systemd).
inline constexpr std::chrono::seconds kDrainLimit{5};

// The client's periods, with their production defaults; tests shorten them.
struct Periods {
  tunnel::LivenessPeriods liveness;
  proxy::ListenerPeriods local;  // handshake limit and wait for a tunnel that is down
  std::chrono::steady_clock::duration first_retry = kFirstRetry;
  std::chrono::steady_clock::duration max_retry = kMaxRetry;
  std::chrono::steady_clock::duration drain_limit = kDrainLimit;
};

// What the units of one client share: the login and how many are up.
struct UnitsShared {
  LoginHolder login;
  Options original;    // the options as given, for each renewal of the login
  std::string remote;  // the server address as entered, passwords masked, for log lines
  std::atomic<std::size_t> live{0};
  // The numbers behind the status views; every tunnel reports its streams to it.
  std::shared_ptr<status::Monitor> monitor;
  // With the status page on, each tunnel pings the server now and then, so the
  // page shows a round trip even while traffic keeps the tunnel from falling silent.
  std::atomic<bool> status_pings{false};
};

// A tunnel's load as placement reads it; written by the tunnel's loop (and
// by placement for the connection count), read from any thread.
struct TunnelGauge {
  std::atomic<bool> live{false};
  std::atomic<bool> waiting{false};  // its reader waits for room
  std::atomic<std::int64_t> placed{0};  // connections placed on it and not ended
  std::atomic<std::uint64_t> buffered{0};
  std::atomic<std::uint64_t> recent_sent{0};
  TunnelLoad Load() const;
};

class TunnelUnit {
 public:
  // Tunnel `index` (from 0) of `count`.
  TunnelUnit(boost::asio::any_io_executor ex, std::size_t index, std::size_t count,
             Periods periods, bool reconnect, std::shared_ptr<UnitsShared> shared);
  ~TunnelUnit();

  const boost::asio::any_io_executor& executor() const { return ex_; }
  const std::shared_ptr<tunnel::TunnelLink>& link() const { return link_; }
  bool connected() const { return mux_ != nullptr; }

  // Dials the server with `login`. Errors: "establishing connection error: " + the dial's text.
  boost::asio::awaitable<Outcome<void>> Dial(const Login& login, Deadline deadline);
  // Exchanges version records on the dialled tunnel.
  boost::asio::awaitable<boost::system::result<tunnel::VersionRecord>> ExchangeVersion(
      Deadline deadline);
  // Gives up the dialled tunnel at once (a start that failed elsewhere).
  void Abort();
  // The close handshake of the dialled tunnel.
  boost::asio::awaitable<boost::system::error_code> CloseTunnel();

  // Starts the running tunnel: until stopped, or until the unit ends the
  // client (its tunnel lost without reconnecting, or a refusal on a redial;
  // logged either way). `ended` is called on the unit's loop when it ends.
  // A unit not connected at start dials first.
  void Start(std::function<void()> ended);
  // Ends the running tunnel: a redial under way is abandoned, the tunnel is
  // closed, the link refuses. Any thread.
  void Stop();

  const std::shared_ptr<TunnelGauge>& gauge() const { return gauge_; }

 private:
  // The reader and its companions while the tunnel is up; its error.
  boost::asio::awaitable<boost::system::error_code> Serve();
  // The heartbeat, the silence watch and the load samples of the running
  // tunnel, until they are cancelled (or all of them ended on their own).
  boost::asio::awaitable<void> Companions(std::shared_ptr<tunnel::TunnelMux> mux,
                                          tunnel::Liveness& liveness);
  // Dials until the tunnel is back (nullopt), cancelled (nullopt), or refused (that failure).
  boost::asio::awaitable<void> Run();
  boost::asio::awaitable<std::optional<Failure>> Redial();
  boost::asio::awaitable<Outcome<std::shared_ptr<const Login>>> LoginForRedial();
  boost::asio::awaitable<void> Sample(std::shared_ptr<tunnel::TunnelMux> mux);
  void SetLive(bool live);
  // Tells the status why the tunnel is down or its last try failed.
  void Failed(const std::string& reason);
  // The log fields naming this tunnel: none when the client has only one.
  void Name(log::Fields& fields) const;

  boost::asio::any_io_executor ex_;
  std::size_t index_;
  std::size_t count_;
  Periods periods_;
  bool reconnect_;
  std::shared_ptr<UnitsShared> shared_;
  std::uint64_t login_used_ = 0;  // the login generation the tunnel was dialled with
  bool served_ = false;           // the tunnel has run before: it is up again
  std::shared_ptr<tunnel::TunnelMux> mux_;
  std::shared_ptr<tunnel::TunnelLink> link_;
  boost::asio::cancellation_signal stop_;  // ends Run's waits, dials and the tunnel's companions
  std::shared_ptr<TunnelGauge> gauge_ = std::make_shared<TunnelGauge>();
};

}  // namespace vantrel::client

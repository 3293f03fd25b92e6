// ClientInstance: one running client — connecting to the server, checking
// its version, running the client's tasks and stopping them.
//
// An instance owns the live objects of one start and the event loop they run
// on (one loop, one thread). Its operations are blocking calls for a thread of
// the caller (never the client's own loop): each one runs its work as a
// coroutine on the loop and waits for it.
//
// A lost tunnel (the server closed or failed the WebSocket, or stopped
// answering) ends the client, which then counts as failed. With reconnecting
// enabled it does not: the local listeners stay bound, and the client dials
// again after a back-off (1 s doubling to 30 s, with jitter), redoing the
// handshake, the plug-in steps and the version check, until it succeeds, is
// stopped, or the server refuses the key or the version (which ends it).
#pragma once

#include "client/client_plugin.hpp"
#include "common/failure.hpp"
#include "common/event_loop.hpp"
#include "common/log.hpp"
#include "proxy/listener.hpp"
#include "tunnel/liveness.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::net {
class HttpClient;
class HttpServer;
class Transport;
}  // namespace vantrel::net

namespace vantrel::tunnel {
class TunnelMux;
class TunnelLink;
class Heartbeat;
}  // namespace vantrel::tunnel

namespace vantrel::proxy {
class BypassList;
class ConnRecord;
}  // namespace vantrel::proxy

namespace vantrel::status {
class Monitor;
}  // namespace vantrel::status

namespace vantrel::client {

using Deadline = std::chrono::steady_clock::time_point;

// Read limit of the running tunnel's reader (512 MiB per message).
inline constexpr std::uint64_t kReadLimit = 536870912;

inline constexpr std::string_view kSkipVerifyWarning =
    "Warning: you have skipped verification of the server's certificate chain and host name. "
    "Then client will accepts any certificate presented by the server and any host name in that "
    "certificate. In this mode, TLS is susceptible to man-in-the-middle attacks.";
inline constexpr std::string_view kIncompatible =
    "incompatible protocol version of client and server";
inline constexpr std::string_view kConnected = "connected to vantrel server.";
inline constexpr std::string_view kReconnecting = "reconnecting to vantrel server.";
// A start without a server address.
inline constexpr std::string_view kEmptyRemoteAddress = "empty remote address";

// How long the dial and the version exchange of one connection may take.
inline constexpr std::chrono::seconds kConnectLimit{60};
inline constexpr std::chrono::seconds kFirstRetry{1};
inline constexpr std::chrono::seconds kMaxRetry{30};

// The client's periods, with their production defaults; tests shorten them.
struct Periods {
  tunnel::LivenessPeriods liveness;
  proxy::ListenerPeriods local;  // handshake limit and wait for a tunnel that is down
  std::chrono::steady_clock::duration first_retry = kFirstRetry;
  std::chrono::steady_clock::duration max_retry = kMaxRetry;
};

// The HTTP client of the WebSocket handshake and its transport, made fresh for
// each connection: proxy from the environment, 30 s dial timeout and
// keep-alive, IPv4/IPv6 fast fallback, 10 s TLS handshake, certificates
// verified, no overall time limit, no cookie store.
struct HttpClientAndTransport {
  std::shared_ptr<net::HttpClient> client;
  std::shared_ptr<net::Transport> transport;
};
HttpClientAndTransport NewHttpClient();

class ClientInstance {
 public:
  explicit ClientInstance(Periods periods = Periods());
  ~ClientInstance();
  ClientInstance(const ClientInstance&) = delete;
  ClientInstance& operator=(const ClientInstance&) = delete;

  // Reads the direct routes (a bad entry fails before anything is dialled),
  // adds "Key", makes the handshake client, runs the option and request
  // plug-ins and dials the server. Errors: the plug-ins' unchanged, the dial's
  // as "establishing connection error: " + its text.
  Outcome<void> Connect(Options& options, Deadline deadline);
  // Exchanges version records and judges the server's (the version plug-in,
  // else the built-in rule). `remote` is the server address as entered.
  Outcome<void> NegotiateVersion(Deadline deadline, std::string_view remote);
  // Binds the local listeners, then starts the reader, the heartbeat, the
  // SOCKS5 listener and (when enabled) the HTTP proxy, and returns. A port that
  // cannot be bound closes the WebSocket and is returned (and logged).
  Outcome<void> Start(const Options& options);
  // Stops the running client from outside (the shutdown runs once per start);
  // `wait` lets live relays end first. Returns when the shutdown has run.
  void Stop(bool wait);
  // Starts catching the interrupt signal for Wait. Call it before Start
  // when a signal may come as soon as the listeners are up: one that arrives
  // before Wait is kept for it instead of ending the process.
  void CatchInterrupt();
  // Waits until every task has ended, stopping on the interrupt signal: the
  // first stops after live relays end, a second ends the process (status 0).
  void Wait();
  // Only the close handshake of the WebSocket.
  boost::system::error_code CloseTunnel();
  // Keep the listeners and reconnect when the tunnel is lost. Call it before Start.
  void EnableReconnect() { reconnect_ = true; }

  // Whether the client ended on its own (the tunnel was lost, a task failed)
  // rather than by Stop or the interrupt. Meaningful once Wait has returned;
  // the reason was logged.
  bool Failed() const { return failed_.load(); }
  bool closed() const { return closed_.load(); }
  std::int64_t RunningTasks() const { return tasks_.load(); }
  std::shared_ptr<tunnel::TunnelMux> mux() const { return mux_; }
  // The numbers behind the status views; sampled once a second while the client runs.
  const std::shared_ptr<status::Monitor>& monitor() const { return monitor_; }

 private:
  // Runs the shutdown steps once; a caller that comes while they run waits for them.
  boost::asio::awaitable<void> ShutdownOnce(bool wait);
  boost::asio::awaitable<void> Shutdown(bool wait);
  void Task(boost::asio::awaitable<void> work, std::string_view what);
  // The handshake client, the plug-ins and the dial, on the loop.
  boost::asio::awaitable<Outcome<std::shared_ptr<tunnel::TunnelMux>>> Dial(Options& options,
                                                                          Deadline deadline);
  // The built-in version rule or the version plug-in's judgement.
  Outcome<void> JudgeVersion(const tunnel::VersionNeg& server, std::string_view remote) const;
  // The reader task: reads until the tunnel ends; with reconnecting, dials
  // again each time it is lost.
  boost::asio::awaitable<void> RunTunnel();
  // Dials until a tunnel is up (success), the client stops (success), or the
  // server refuses the key or the version (that error).
  boost::asio::awaitable<Outcome<void>> Reconnect();
  // Waits for `step`, or less when the client stops first (then nullopt).
  template <class T>
  boost::asio::awaitable<std::optional<T>> UnlessStopped(boost::asio::awaitable<T> step);
  // Samples the status once a second until the shutdown; with the status page
  // on, also pings the server now and then so the page shows a round trip.
  boost::asio::awaitable<void> SampleStatus();
  // The tunnel `mux` is up (again): its streams are reported to the monitor.
  void TunnelUp(bool reconnected);

  Periods periods_;
  bool reconnect_ = false;
  Options original_;    // the options before the plug-ins changed them, for each reconnect
  std::string remote_;  // the server address as entered, for log lines
  std::shared_ptr<tunnel::TunnelMux> mux_;
  std::shared_ptr<tunnel::TunnelLink> link_;
  std::shared_ptr<tunnel::Heartbeat> heartbeat_;
  std::shared_ptr<tunnel::Liveness> liveness_;
  std::shared_ptr<net::HttpServer> http_server_;
  std::shared_ptr<proxy::Listener> listener_;
  std::shared_ptr<const proxy::BypassList> direct_;  // the direct routes of Options::Bypass
  std::shared_ptr<net::HttpServer> status_server_;
  std::shared_ptr<status::Monitor> monitor_;
  std::unique_ptr<boost::asio::steady_timer> sample_timer_;  // cancelled when the shutdown begins
  std::atomic<bool> closed_{true};
  std::atomic<bool> failed_{false};
  bool stopping_ = false;  // the shutdown has begun
  std::unique_ptr<boost::asio::steady_timer> stop_wake_;  // cancelled when the shutdown begins
  // Set when the stop came from outside (Stop, the interrupt): the tasks'
  // endings it causes are no failures and are not logged as errors.
  bool stop_requested_ = false;
  std::atomic<std::int64_t> tasks_{0};
  std::promise<void> tasks_ended_;
  enum class ShutdownState { not_run, running, done } shutdown_ = ShutdownState::not_run;
  std::unique_ptr<boost::asio::steady_timer> shutdown_done_;  // cancelled when it is done
  std::shared_ptr<proxy::ConnRecord> record_;
  std::shared_ptr<vantrel::log::Output> view_;          // the terminal view while it logs
  std::shared_ptr<vantrel::log::Output> previous_log_;  // the output it replaced
  std::shared_ptr<boost::asio::signal_set> signals_;    // the interrupt, once caught
  // Declared last, destroyed first: the loop's pending coroutines end while
  // the objects above are still there.
  std::unique_ptr<EventLoop> loop_ = std::make_unique<EventLoop>();
};

}  // namespace vantrel::client

// ClientInstance: one running client — connecting to the server, checking
// its version, running the client's tasks and stopping them.
//
// An instance owns the live objects of one start and the event loop they run
// on (one loop, one thread). Its operations are blocking calls for a thread of
// the caller (never the client's own loop): each one runs its work as a
// coroutine on the loop and waits for it.
#pragma once

#include "client/client_plugin.hpp"
#include "common/error.hpp"
#include "common/event_loop.hpp"
#include "common/log.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string_view>

namespace vantrel::net {
class HttpClient;
class HttpServer;
class Transport;
}  // namespace vantrel::net

namespace vantrel::tunnel {
class TunnelMux;
class Heartbeat;
}  // namespace vantrel::tunnel

namespace vantrel::proxy {
class Listener;
class ConnRecord;
}  // namespace vantrel::proxy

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
  ClientInstance();
  ~ClientInstance();
  ClientInstance(const ClientInstance&) = delete;
  ClientInstance& operator=(const ClientInstance&) = delete;

  // Adds "Key", makes the handshake client, runs the option and request
  // plug-ins and dials the server. Errors: the plug-ins' unchanged, the dial's
  // as "establishing connection error: " + its text.
  Error Connect(Options& options, Deadline deadline);
  // Exchanges version records and judges the server's (the version plug-in,
  // else the built-in rule). `remote` is the server address as entered.
  Error NegotiateVersion(Deadline deadline, std::string_view remote);
  // Binds the local listeners, then starts the reader, the heartbeat, the
  // SOCKS5 listener and (when enabled) the HTTP proxy, and returns. A port that
  // cannot be bound closes the WebSocket and is returned (and logged).
  Error Start(const Options& options);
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
  Error CloseTunnel();

  bool closed() const { return closed_.load(); }
  std::int64_t RunningTasks() const { return tasks_.load(); }
  std::shared_ptr<tunnel::TunnelMux> mux() const { return mux_; }

 private:
  // Runs the shutdown steps once; a caller that comes while they run waits for them.
  boost::asio::awaitable<void> ShutdownOnce(bool wait);
  boost::asio::awaitable<void> Shutdown(bool wait);
  void Task(boost::asio::awaitable<void> work, std::string_view what);

  std::shared_ptr<tunnel::TunnelMux> mux_;
  std::shared_ptr<tunnel::Heartbeat> heartbeat_;
  std::shared_ptr<net::HttpServer> http_server_;
  std::shared_ptr<proxy::Listener> listener_;
  std::atomic<bool> closed_{true};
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

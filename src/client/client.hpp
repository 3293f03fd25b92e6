// One client instance: connecting to the server, checking its version,
// running the client's tasks and stopping them.
//
// A Handles record owns the live objects of one start and the event loop
// they run on (one loop, one thread). Its operations are blocking calls for a
// thread of the caller (never the client's own loop): each one runs its work
// as a coroutine on the loop and waits for it.
#pragma once

#include "client/client_plugin.hpp"
#include "common/async.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log.hpp"

#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

namespace vantrel::net {
class HttpClient;
class HttpServer;
class Transport;
}  // namespace vantrel::net

namespace vantrel::wss {
class WebSocketClient;
class HeartBeat;
class Client;
class ConnRecord;
}  // namespace vantrel::wss

namespace vantrel::client {

using Deadline = std::chrono::steady_clock::time_point;

// Read limit of the running tunnel's reader (512 MiB per message).
inline constexpr std::uint64_t kReadLimit = 536870912;
// Time limit of one heartbeat send.
inline constexpr std::chrono::seconds kHeartBeatSendLimit{60};

inline constexpr std::string_view kSkipVerifyWarning =
    "Warning: you have skipped verification of the server's certificate chain and host name. "
    "Then client will accepts any certificate presented by the server and any host name in that "
    "certificate. In this mode, TLS is susceptible to man-in-the-middle attacks.";
inline constexpr std::string_view kIncompatible = "incompatible protocol version of client and server";

// The shutdown steps run once per start; the tasks and the stop share it.
using OnceGuard = AsyncOnce;

// The HTTP client of the WebSocket handshake and its transport, made fresh for
// each connection: proxy from the environment, 30 s dial timeout and
// keep-alive, IPv4/IPv6 fast fallback, 10 s TLS handshake, certificates
// verified, no overall time limit, no cookie store.
struct HttpClientAndTransport {
  std::shared_ptr<net::HttpClient> client;
  std::shared_ptr<net::Transport> transport;
};
HttpClientAndTransport NewHttpClient();

class Handles {
 public:
  Handles();
  ~Handles();
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  // Adds "Key", makes the handshake client, runs the option and request
  // plug-ins and dials the server. Errors: the plug-ins' unchanged, the dial's
  // as "establishing connection error: %w".
  Error CreateServerConn(Options& options, Deadline deadline);
  // Exchanges version records and judges the server's (the version plug-in,
  // else the built-in rule). `remote` is the server address as entered.
  Error NegotiateVersion(Deadline deadline, std::string_view remote);
  // Binds the local listeners, then starts the reader, the heartbeat, the
  // SOCKS5 listener and (when enabled) the HTTP proxy, and returns. A port that
  // cannot be bound closes the WebSocket and is returned (and logged).
  Error StartClient(const Options& options, std::shared_ptr<OnceGuard> once);
  // Stops the running client from outside (once per start); `wait` lets live
  // relays end first. Returns when the shutdown steps have run.
  void NotifyClose(std::shared_ptr<OnceGuard> once, bool wait);
  // Starts catching the interrupt signal for Wait. Call it before StartClient
  // when a signal may come as soon as the listeners are up: one that arrives
  // before Wait is kept for it instead of ending the process.
  void CatchInterrupt();
  // Waits until every task has ended, stopping on the interrupt signal: the
  // first stops after live relays end, a second ends the process (status 0).
  void Wait(std::shared_ptr<OnceGuard> once);
  // Only the close handshake of the WebSocket.
  Error WSClose();

  bool closed() const { return closed_.load(); }
  std::int64_t RunningTasks() const { return wg_->Count(); }
  std::shared_ptr<wss::WebSocketClient> wsc() const { return wsc_; }

 private:
  boost::asio::awaitable<void> Shutdown(bool wait);
  void Task(std::shared_ptr<OnceGuard> once, boost::asio::awaitable<void> work, std::string_view what);

  std::shared_ptr<wss::WebSocketClient> wsc_;
  std::shared_ptr<wss::HeartBeat> hb_;
  std::shared_ptr<net::HttpServer> httpServer_;
  std::shared_ptr<wss::Client> cl_;
  std::atomic<bool> closed_{true};
  std::shared_ptr<WaitGroup> wg_ = std::make_shared<WaitGroup>();
  std::shared_ptr<wss::ConnRecord> record_;
  std::shared_ptr<vantrel::log::Output> view_;         // the terminal view while it is the log output
  std::shared_ptr<vantrel::log::Output> previous_log_; // the output it replaced
  std::shared_ptr<boost::asio::signal_set> signals_;   // the interrupt, once caught
  // Declared last, destroyed first: the loop's pending coroutines end while
  // the objects above are still there.
  std::unique_ptr<EventLoop> loop_ = std::make_unique<EventLoop>();
};

// A fresh record: nothing live, closed, a new wait group.
std::shared_ptr<Handles> NewClientHandles();

}  // namespace vantrel::client

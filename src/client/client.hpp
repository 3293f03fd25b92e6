// ClientInstance: one running client — connecting to the server, checking
// its version, running the client's tunnels and local listeners, stopping.
//
// A client runs one or more tunnels (TunnelUnit), each on an event loop and
// thread of its own; the local listeners run on the first tunnel's loop and
// place each accepted connection on the least busy live tunnel, where it
// lives until it ends. Its operations are blocking calls for a thread of the
// caller (never one of the client's loops).
//
// A lost tunnel (the server closed or failed the WebSocket, or stopped
// answering) ends the client, which then counts as failed. With reconnecting
// enabled it does not: the local listeners stay bound, only that tunnel's
// connections are reset, and it dials again on its own back-off while the
// others serve, until it is back, the client is stopped, or the server
// refuses the key or the version (which ends the client).
//
// The client ends by one stop: the first of Stop, a signal (SIGINT, SIGTERM,
// SIGHUP), or a unit or listener ending on its own (a failure). Every local
// port closes at once; a stop that waits lets live connections finish for up
// to the drain limit. Whatever is still live then is reset, never closed
// cleanly: a cut transfer must not look complete. Later stops, and a tunnel
// lost meanwhile, cut the drain short.
#pragma once

#include "client/client_plugin.hpp"
#include "client/login.hpp"
#include "client/tunnel_unit.hpp"
#include "common/condition.hpp"
#include "common/event_loop.hpp"
#include "common/failure.hpp"
#include "common/log.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <vector>

namespace vantrel::net {
class HttpServer;
}

namespace vantrel::proxy {
class BypassList;
class ConnRecord;
class Listener;
}  // namespace vantrel::proxy

namespace vantrel::status {
class Monitor;
}  // namespace vantrel::status

namespace vantrel::client {

// A start without a server address.
inline constexpr std::string_view kEmptyRemoteAddress = "empty remote address";

class ClientInstance {
 public:
  explicit ClientInstance(Periods periods = Periods());
  ~ClientInstance();
  ClientInstance(const ClientInstance&) = delete;
  ClientInstance& operator=(const ClientInstance&) = delete;

  // The operations below take options that CheckOptions (client/start.hpp)
  // accepted; client::Start is the path that checks them and calls these in order.
  //
  // Binds the local ports (SOCKS5; the HTTP proxy's when enabled; the status
  // page's when set) and keeps them for Start, so that an address that does
  // not parse or cannot be bound fails before anything is dialled. The error
  // names the flag ("-addr: listen tcp 127.0.0.1:1080: bind: ..."). Call it
  // after EnableReconnect and before Connect; without it Start binds them.
  Outcome<void> Bind(const Options& options);
  // Closes the ports Bind bound, for a caller that gives up before Start.
  void Unbind();
  // Raises the soft limit on open descriptors (common/descriptor_limit.hpp),
  // reads the direct routes (a bad entry fails before anything is dialled),
  // logs in once (adds "Key", makes the handshake client, runs the option and
  // request plug-ins), then dials options.tunnels tunnels with that login. The
  // login keeps its own copy of what the plug-ins rewrite (URL, headers).
  // Errors: the plug-ins' unchanged, a dial's as "establishing connection
  // error: " + its text (the first failing tunnel's; the others are dropped).
  Outcome<void> Connect(const Options& options, Deadline deadline);
  // Exchanges version records on every tunnel and judges the first tunnel's
  // (the version plug-in, else the built-in rule). `remote` is the server
  // address as entered.
  Outcome<void> NegotiateVersion(Deadline deadline, std::string_view remote);
  // Binds the local listeners unless Bind did, then starts the tunnels and the
  // listeners and returns. A port that cannot be bound closes the tunnels and
  // is returned. With reconnecting, tunnels that are not up (a refused first
  // dial) start by dialling again.
  Outcome<void> Start(const Options& options);
  // Stops the running client from outside; `wait` lets live relays end first.
  // Returns when the client has ended (at once when it was not started or has ended).
  void Stop(bool wait);
  // Starts catching the stop signals (SIGINT, SIGTERM, SIGHUP) for Wait. Call
  // it before Start when a signal may come as soon as the listeners are up:
  // one that arrives before Wait is kept for it instead of ending the process.
  void CatchInterrupt();
  // Waits until the client has ended, stopping on a stop signal: the first
  // stops after live relays end (within the drain limit), a second resets
  // every live connection at once and ends the process (status 0).
  void Wait();
  // Only the close handshake of every tunnel.
  boost::system::error_code CloseTunnel();
  // Keep the listeners and reconnect when a tunnel is lost, including a
  // first dial that fails. Call it before Connect.
  void EnableReconnect() { reconnect_ = true; }
  // Before Start: `hook` runs once, on a loop of the client, when the started client has
  // ended (Ended() is true by then). It must not touch the instance.
  void OnEnded(std::function<void()> hook) { on_ended_ = std::move(hook); }

  // Whether the client ended on its own (a tunnel was lost, a task failed)
  // rather than by Stop or the interrupt. Meaningful once Wait has returned;
  // the reason was logged.
  bool Failed() const { return failed_.load(); }
  // Whether the started client has ended (every task finished, every port closed).
  bool Ended() const;
  std::size_t TunnelCount() const { return units_.size(); }
  // Any thread: the loads of the tunnels, for tests and status.
  std::vector<TunnelLoad> Loads() const;
  // The numbers behind the status views; sampled once a second while the client runs.
  const std::shared_ptr<status::Monitor>& monitor() const { return shared_->monitor; }

 private:
  class Chooser;
  // What asks the client to end: a stop from outside, or a task that ended.
  struct StopCause {
    bool from_outside = false;
    bool wait = false;   // let live relays end first
    bool ended = false;  // a task ended (it counts as one fewer to wait for)
    bool unit = false;   // a tunnel ended on its own: a drain under way is cut short
  };
  using Causes = boost::asio::experimental::channel<void(boost::system::error_code, StopCause)>;

  // The client's loops, one per tunnel; the first also runs the listeners.
  struct LoopSet {
    std::vector<std::unique_ptr<EventLoop>> loops;
    ~LoopSet();
  };

  boost::asio::any_io_executor first_loop() { return loops_.loops.front()->executor(); }
  std::vector<boost::asio::any_io_executor> UnitLoops() const;
  // Makes the loops and units for `count` tunnels (once, on Bind or Connect).
  void MakeUnits(std::size_t count);
  // Parses Options::bypass into direct_ (once).
  Outcome<void> ReadDirectRoutes(const Options& options);
  // Bind's work, on the first loop.
  Outcome<void> BindPorts(const Options& options);
  // Gives up unit `i`'s tunnel (on its loop).
  void AbortUnit(std::size_t i);
  // Any thread: hands a cause to the client's run on the first loop.
  void Post(StopCause cause);
  // Starts a task on the first loop whose end is a cause.
  void StartTask(boost::asio::awaitable<void> task, std::string_view what);
  // The client's life after Start: waits for the first cause, then shuts down
  // and waits for every task.
  boost::asio::awaitable<void> Run();
  boost::asio::awaitable<StopCause> NextCause();
  boost::asio::awaitable<void> Shutdown(bool wait);
  // Ends a drain under way, or the next one, at once.
  void Hurry();
  // Live connections of every front end (the connection table's count).
  std::uint64_t LiveConnections() const;
  // Waits until no connection is live, for at most `limit`; with `hurried`, a
  // Hurry ends the wait too.
  boost::asio::awaitable<void> WaitForConnections(std::chrono::steady_clock::duration limit,
                                                  bool hurried);
  // Samples the status once a second until the shutdown, and gives memory
  // back once a load has drained (MemoryReturn).
  boost::asio::awaitable<void> SampleStatus();

  // Declared first, destroyed last: every object below belongs to one of
  // these loops, whose threads the destructor stops first.
  LoopSet loops_;
  Periods periods_;
  bool reconnect_ = false;
  std::shared_ptr<UnitsShared> shared_ = std::make_shared<UnitsShared>();
  std::vector<std::unique_ptr<TunnelUnit>> units_;
  std::shared_ptr<Chooser> chooser_;
  std::shared_ptr<net::HttpServer> http_server_;
  std::shared_ptr<proxy::Listener> listener_;
  std::shared_ptr<const proxy::BypassList> direct_;  // the direct routes of Options::bypass
  std::shared_ptr<net::HttpServer> status_server_;
  std::unique_ptr<boost::asio::steady_timer> sample_timer_;  // cancelled when the shutdown begins
  std::shared_ptr<proxy::ConnRecord> record_;
  std::shared_ptr<vantrel::log::Output> view_;          // the terminal view while it logs
  std::shared_ptr<vantrel::log::Output> previous_log_;  // the output it replaced
  std::shared_ptr<boost::asio::signal_set> signals_;    // the interrupt, once caught
  std::unique_ptr<Causes> causes_;
  bool hurried_ = false;  // a drain is cut short; on the first loop
  // Notified when the connection table becomes empty, and by Hurry.
  std::shared_ptr<Condition> idle_;
  std::size_t tasks_ = 0;  // tasks still running; on the first loop
  bool stopped_from_outside_ = false;  // how the first cause came; on the first loop
  std::atomic<bool> failed_{false};
  std::function<void()> on_ended_;
  std::promise<void> ended_;
  std::shared_future<void> ended_future_;  // valid once started
};

}  // namespace vantrel::client

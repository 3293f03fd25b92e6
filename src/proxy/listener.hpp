// Listener: accepts application connections on the SOCKS5 address, lets a
// front end (SOCKS5, or HTTP CONNECT when the HTTP proxy is on) recognise each
// one from its first bytes, counts it in the connection table and relays it
// through the tunnel until either side ends.
//
// The port answers every kind of proxy request: with the HTTP proxy on, a
// plain HTTP proxy request goes to the HTTP proxy's server (SetHttpServer) as
// if it had come to its port; with it off, CONNECT and plain requests get a
// "405 Method Not Allowed" that says to enable -http, and the first from each
// peer address is logged at info level.
//
// A connection whose target is on the direct routes is dialled and relayed
// locally instead.
//
// A connection that has not made its whole request within the handshake
// limit is closed. Connections that end without a valid request (probes, bad
// handshakes, other protocols) are everyday noise on a shared machine: each is
// logged at trace level with its reason and peer, and one info line a minute
// at most sums them up. One that made it while the tunnel is down (the client
// reconnects) waits for the tunnel up to the link's wait and is then refused:
// SOCKS5 with the reply "general failure", CONNECT with "502 Bad Gateway".
//
// A client with several tunnels places each accepted connection on one of
// them (a TunnelChooser decides) and moves it to that tunnel's loop, where its
// whole life runs: recognition, relay, end.
//
// Loop-bound: every member runs on the loop that made the listener.
#pragma once

#include "common/condition.hpp"
#include "common/failure.hpp"
#include "proxy/proxy_auth.hpp"
#include "proxy/proxy_request.hpp"
#include "tunnel/tunnel_link.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace vantrel::net {
class HttpServer;
}

namespace vantrel::tunnel {
class TunnelMux;
}

namespace vantrel::proxy {

class BypassList;
class ConnRecord;
class DirectObserver;

// How long a local connection may take to make its proxy request (the SOCKS5
// greeting and request, the CONNECT header block, the HTTP request head).
inline constexpr std::chrono::seconds kHandshakeLimit{30};

struct ListenerPeriods {
  std::chrono::steady_clock::duration handshake_limit = kHandshakeLimit;
  // How long a request made while the tunnel is down waits for it.
  std::chrono::steady_clock::duration down_wait = tunnel::kDownWait;
  // The most often the sum of connections without a valid request is logged.
  std::chrono::steady_clock::duration junk_summary = std::chrono::minutes(1);
};

// The info line that sums up the connections that ended without a valid request.
inline constexpr std::string_view kJunkSummary =
    "local connections ended without a valid proxy request (each is logged at trace level).";

// Where accepted connections go. Choose runs on the listener's loop for each
// accepted connection; Ended runs on the chosen loop when that connection ends.
class TunnelChooser {
 public:
  struct Choice {
    boost::asio::any_io_executor ex;          // the tunnel's loop
    std::shared_ptr<tunnel::TunnelLink> link;  // used on that loop only
    std::size_t index = 0;
  };
  virtual ~TunnelChooser() = default;
  virtual Choice Choose() = 0;
  virtual void Ended(std::size_t index) = 0;
};

// A recognised connection, as Recognise gives it.
struct Recognised {
  std::int64_t proxy_type = 0;
  ProxyRequest request;
  // An HTTP request this front end does not take itself (a plain one, or any
  // while the HTTP proxy is off): its first bytes, not read any further.
  std::vector<std::uint8_t> http_request;
};

// The answer to an HTTP request on the SOCKS5 port while the HTTP proxy is off.
inline constexpr std::string_view kHttpProxyOffAnswer =
    "This is the SOCKS5 port of the vantrel client, and its HTTP proxy is off: start the client "
    "with -http to use this port (and the HTTP proxy port) for HTTP proxy requests.\n";
inline constexpr std::string_view kHttpProxyOffNotice =
    "HTTP proxy request on the SOCKS5 port, but the HTTP proxy is off: start the client with "
    "-http to serve it.";

class Listener {
 public:
  explicit Listener(boost::asio::any_io_executor ex, ListenerPeriods periods = ListenerPeriods());
  ~Listener();

  // From now on, every connection must authenticate with `auth`.
  void RequireAuth(ProxyAuth auth) { auth_ = std::move(auth); }

  // Binds the listener on `addr` (host:port); fails at once if it cannot.
  Outcome<void> Listen(std::string_view addr);
  // Accepts connections until Close, then returns tunnel::Errc::stopped; never
  // returns success. Calls `on_listening` once, first. Temporary accept failures (out of descriptors or buffers, an
  // aborted connection) are logged and retried after a short back-off.
  // Relays through the tunnel `link` holds when each request is made.
  boost::asio::awaitable<Failure> Serve(std::shared_ptr<ConnRecord> record,
                                        std::shared_ptr<tunnel::TunnelLink> link,
                                        bool http_enabled, std::function<void()> on_listening);
  // Relays through the tunnel `chooser` picks for each connection.
  boost::asio::awaitable<Failure> Serve(std::shared_ptr<ConnRecord> record,
                                        std::shared_ptr<TunnelChooser> chooser,
                                        bool http_enabled, std::function<void()> on_listening);
  // Relays through `mux` only.
  boost::asio::awaitable<Failure> Serve(std::shared_ptr<ConnRecord> record,
                                        std::shared_ptr<tunnel::TunnelMux> mux, bool http_enabled,
                                        std::function<void()> on_listening);

  // Reads the first bytes (one read of at most 1024) and lets the front end
  // they belong to finish the handshake (authenticating with `auth` when
  // given), filling `out`; what stopped it. An HTTP request other than a
  // CONNECT it serves only fills out.http_request.
  static boost::asio::awaitable<Outcome<void>> Recognise(boost::asio::ip::tcp::socket& conn,
                                                         bool http_enabled, Recognised& out,
                                                         const ProxyAuth* auth = nullptr);

  // Stops accepting; with `wait`, also waits until every relay has ended.
  boost::asio::awaitable<boost::system::error_code> Close(bool wait);

  boost::asio::ip::tcp::endpoint LocalEndpoint() const;

  // Answer SOCKS5 and CONNECT requests at once instead of relaying the
  // server's answer (see tunnel_request.hpp).
  void SetEarlyReply(bool on) { early_reply_ = on; }
  // Connections to targets on `routes` are served directly (direct_route.hpp), not tunnelled,
  // and told to `observer` when given.
  void SetDirectRoutes(std::shared_ptr<const BypassList> routes,
                       std::shared_ptr<DirectObserver> observer = nullptr) {
    direct_ = std::move(routes);
    direct_observer_ = std::move(observer);
  }
  // With the HTTP proxy on, plain HTTP proxy requests go to `server`, which
  // runs on the listener's loop.
  void SetHttpServer(std::weak_ptr<net::HttpServer> server) { http_server_ = std::move(server); }

 private:
  // The peer addresses already noted once; shared with connections on other loops.
  class PeerNotes;
  // Connections without a valid request, summed up; shared with connections on other loops.
  class JunkNotes;

  // Relays counted for Close's wait; shared with connections on other loops.
  // Holds no I/O object: a connection may outlive the listener's loop.
  struct Relays {
    std::atomic<std::size_t> live{0};  // relays past recognition
    std::atomic<bool> closing{false};
    boost::asio::any_io_executor ex;   // the listener's loop
    std::weak_ptr<Condition> ended;
    static void Leave(const std::shared_ptr<Relays>& relays);
  };

  // What every connection follows, fixed when serving starts; shared with
  // connections on other loops, read only.
  struct ConnPolicy {
    ListenerPeriods periods;
    bool http_enabled = false;
    bool early_reply = false;
    std::shared_ptr<const BypassList> direct;
    std::shared_ptr<DirectObserver> direct_observer;
    std::optional<ProxyAuth> auth;
    boost::asio::any_io_executor home;  // the listener's loop, where http_server runs
    std::weak_ptr<net::HttpServer> http_server;
    std::shared_ptr<PeerNotes> http_off_peers;  // peers told about the HTTP proxy being off
    std::shared_ptr<JunkNotes> junk;
  };
  // Passes an HTTP request on to the HTTP proxy's server, or refuses it while that is off.
  static boost::asio::awaitable<void> ServeHttpRequest(boost::asio::ip::tcp::socket conn,
                                                       std::vector<std::uint8_t> first,
                                                       const ConnPolicy& policy);

  // Runs on the chosen tunnel's loop; `conn` belongs to it.
  static boost::asio::awaitable<void> ServeConn(boost::asio::ip::tcp::socket conn,
                                                std::shared_ptr<ConnRecord> record,
                                                std::shared_ptr<TunnelChooser> chooser,
                                                TunnelChooser::Choice choice,
                                                std::shared_ptr<const ConnPolicy> policy,
                                                std::shared_ptr<Relays> relays);
  // Starts the connection's life on the loop `choice` names, moving it there when it is another.
  void Hand(boost::asio::ip::tcp::socket conn, const std::shared_ptr<ConnRecord>& record,
            const std::shared_ptr<TunnelChooser>& chooser,
            const std::shared_ptr<const ConnPolicy>& policy);

  // Makes an accepted connection non-blocking with TCP_NODELAY.
  void Prepare(boost::asio::ip::tcp::socket& conn);

  enum class Inherited { unknown, yes, no };

  boost::asio::any_io_executor ex_;
  ListenerPeriods periods_;
  std::optional<ProxyAuth> auth_;
  Inherited nodelay_inherited_ = Inherited::unknown;
  boost::asio::ip::tcp::acceptor acceptor_;
  bool early_reply_ = false;
  std::shared_ptr<const BypassList> direct_;
  std::shared_ptr<DirectObserver> direct_observer_;
  std::weak_ptr<net::HttpServer> http_server_;
  std::shared_ptr<PeerNotes> http_off_peers_;
  std::shared_ptr<JunkNotes> junk_;
  bool closed_ = false;  // Close was called: an accept that fails now was cut on purpose
  // Notified when the last relay ends while closing.
  std::shared_ptr<Condition> relays_ended_;
  std::shared_ptr<Relays> relays_;
  boost::asio::steady_timer backoff_;
};

}  // namespace vantrel::proxy

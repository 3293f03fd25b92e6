// The local listener: accepts application connections on the SOCKS5 address,
// lets a proxy front end (SOCKS5, or HTTP CONNECT when the HTTP proxy is on)
// recognise each one from its first bytes, counts it in the connection table
// and relays it through the tunnel until either side ends.
//
// Loop-bound: every member runs on the client's event loop.
#pragma once

#include "common/context.hpp"
#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::wss {

class WebSocketClient;
class ConnRecord;

// "conn closed by client" (declared for callers; nothing returns it).
const Error& ConnCloseByClient();

// What a front end learned from an application's handshake.
struct ProxyRequest {
  std::string Addr;                    // the target, host:port by the join rule
  std::vector<std::uint8_t> FirstData;  // bytes after the request: sent right after "est"
};

// A proxy protocol front end on the local listener. One shared instance each.
class ProxyInterface {
 public:
  virtual ~ProxyInterface() = default;
  // Data for the establish message; none for both front ends of the listener.
  virtual std::optional<std::vector<std::uint8_t>> EstablishData(
      std::span<const std::uint8_t> first) const = 0;
  // Finishes the handshake on `conn`, starting from the first read's bytes
  // (which it may extend by reading more), and names the target.
  virtual boost::asio::awaitable<Result<ProxyRequest>> ParseHeader(
      boost::asio::ip::tcp::socket& conn, std::vector<std::uint8_t> first) const = 0;
  virtual std::int64_t ProxyType() const = 0;
  // Whether the first bytes belong to this front end's protocol.
  virtual bool Trigger(std::span<const std::uint8_t> first) const = 0;
};

// The end signal of one relay.
struct Done {
  bool tell = false;  // the server must still be told with "finish"
  Error err;
};

// A recognised connection, as Reply gives it.
struct Recognised {
  std::optional<std::vector<std::uint8_t>> EstablishData;
  std::int64_t ProxyType = 0;
  ProxyRequest Request;
};

class Client {
 public:
  explicit Client(boost::asio::any_io_executor ex);
  ~Client();

  // Binds the listener on `addr` (host:port); fails at once if it cannot.
  Error Listen(std::string_view addr);
  // Accepts connections until Close; never returns success. Calls `on_listening`
  // once, first. Temporary accept failures (out of descriptors or buffers, an
  // aborted connection) are logged and retried after a short back-off.
  boost::asio::awaitable<Error> Serve(std::shared_ptr<ConnRecord> record,
                                      std::shared_ptr<WebSocketClient> wsc, bool http_enabled,
                                      std::function<void()> on_listening);
  // Listen, then Serve.
  boost::asio::awaitable<Error> ListenAndServe(std::shared_ptr<ConnRecord> record,
                                               std::shared_ptr<WebSocketClient> wsc,
                                               std::string addr, bool http_enabled,
                                               std::function<void()> on_listening);

  // Reads the first bytes (one read of at most 1024) and picks the front end.
  static boost::asio::awaitable<Result<Recognised>> Reply(boost::asio::ip::tcp::socket& conn,
                                                          bool http_enabled);

  // Relays `conn` through the tunnel until either side ends; the error that ended it.
  static boost::asio::awaitable<Error> transData(WebSocketClient& wsc,
                                                 boost::asio::ip::tcp::socket& conn,
                                                 const Recognised& request);

  // Stops accepting; with `wait`, also waits until every relay has ended.
  boost::asio::awaitable<Error> Close(bool wait);

  boost::asio::ip::tcp::endpoint LocalEndpoint() const;
  std::size_t LiveRelays() const { return live_; }

 private:
  boost::asio::awaitable<void> ServeConn(boost::asio::ip::tcp::socket conn,
                                         std::shared_ptr<ConnRecord> record,
                                         std::shared_ptr<WebSocketClient> wsc, bool http_enabled);

  boost::asio::any_io_executor ex_;
  boost::asio::ip::tcp::acceptor tcpl_;
  bool stop_ = false;
  bool closed_ = false;
  std::size_t live_ = 0;     // relays past recognition (the wait group of Close)
  Context relays_ended_;     // ends when live_ drops to zero while closing
  boost::asio::steady_timer backoff_;
};

}  // namespace vantrel::wss

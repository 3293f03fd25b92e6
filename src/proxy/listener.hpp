// Listener: accepts application connections on the SOCKS5 address, lets a
// front end (SOCKS5, or HTTP CONNECT when the HTTP proxy is on) recognise each
// one from its first bytes, counts it in the connection table and relays it
// through the tunnel until either side ends.
//
// Loop-bound: every member runs on the client's event loop.
#pragma once

#include "common/error.hpp"
#include "proxy/proxy_request.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace vantrel::tunnel {
class TunnelMux;
}

namespace vantrel::proxy {

class ConnRecord;

// A recognised connection, as Recognise gives it.
struct Recognised {
  std::int64_t proxy_type = 0;
  ProxyRequest request;
};

class Listener {
 public:
  explicit Listener(boost::asio::any_io_executor ex);
  ~Listener();

  // Binds the listener on `addr` (host:port); fails at once if it cannot.
  Error Listen(std::string_view addr);
  // Accepts connections until Close; never returns success. Calls `on_listening`
  // once, first. Temporary accept failures (out of descriptors or buffers, an
  // aborted connection) are logged and retried after a short back-off.
  boost::asio::awaitable<Error> Serve(std::shared_ptr<ConnRecord> record,
                                      std::shared_ptr<tunnel::TunnelMux> mux, bool http_enabled,
                                      std::function<void()> on_listening);

  // Reads the first bytes (one read of at most 1024) and lets the front end
  // they belong to finish the handshake, filling `out`; what stopped it.
  static boost::asio::awaitable<Error> Recognise(boost::asio::ip::tcp::socket& conn,
                                                 bool http_enabled, Recognised& out);

  // Stops accepting; with `wait`, also waits until every relay has ended.
  boost::asio::awaitable<Error> Close(bool wait);

  boost::asio::ip::tcp::endpoint LocalEndpoint() const;

 private:
  boost::asio::awaitable<void> ServeConn(boost::asio::ip::tcp::socket conn,
                                         std::shared_ptr<ConnRecord> record,
                                         std::shared_ptr<tunnel::TunnelMux> mux, bool http_enabled);

  boost::asio::any_io_executor ex_;
  boost::asio::ip::tcp::acceptor acceptor_;
  bool stop_ = false;
  bool closed_ = false;
  std::size_t live_ = 0;  // relays past recognition
  // Never expires: cancelled when the last relay ends while closing.
  boost::asio::steady_timer relays_ended_;
  boost::asio::steady_timer backoff_;
};

}  // namespace vantrel::proxy

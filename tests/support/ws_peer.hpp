// A scripted WebSocket server for tests: accepts connections on 127.0.0.1 and
// runs a test-given coroutine on each accepted WebSocket.
#pragma once

#include "net/headers.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vantrel::testing {

using ServerWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;

class ScriptedWsServer {
 public:
  using Script = std::function<boost::asio::awaitable<void>(ServerWs&)>;
  ScriptedWsServer(boost::asio::any_io_executor ex, Script script);
  ~ScriptedWsServer();

  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/tunnel"; }
  std::vector<net::HeaderMap> Handshakes() const;

 private:
  boost::asio::awaitable<void> Accept();
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  Script script_;
  mutable std::mutex mu_;
  std::vector<net::HeaderMap> handshakes_;
};

// Reads one message; "" on error.
boost::asio::awaitable<std::string> ReadText(ServerWs& ws);
// Sends one text message.
boost::asio::awaitable<void> SendText(ServerWs& ws, std::string text);
// Reads until the peer's close frame (or an error) and gives its close code (0 if none).
boost::asio::awaitable<int> WaitForClose(ServerWs& ws);

}  // namespace vantrel::testing

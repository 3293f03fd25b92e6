// A scripted WebSocket server for tests: accepts connections on 127.0.0.1 and
// runs a test-given coroutine on each accepted WebSocket. Destroying it closes
// every connection still open and waits until every script has returned, so a
// script may use what the test declared before the server.
#pragma once

#include "net/headers.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <functional>
#include <future>
#include <mutex>
#include <set>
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
  boost::asio::awaitable<void> Session(boost::asio::ip::tcp::socket socket);
  void EndedIfDone();  // on the loop

  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  Script script_;
  mutable std::mutex mu_;
  std::vector<net::HeaderMap> handshakes_;
  // Used on the loop only.
  std::set<ServerWs*> live_;   // connections of running sessions
  std::size_t running_ = 0;    // sessions spawned and not yet returned
  bool accepting_ = true;      // the accept loop still runs
  bool closing_ = false;
  bool ended_set_ = false;
  std::promise<void> ended_;   // set once closing and nothing runs any more
};

// Reads one message; "" on error.
boost::asio::awaitable<std::string> ReadText(ServerWs& ws);
// Sends one text message.
boost::asio::awaitable<void> SendText(ServerWs& ws, std::string text);
// Reads until the peer's close frame (or an error) and gives its close code (0 if none).
boost::asio::awaitable<int> WaitForClose(ServerWs& ws);

}  // namespace vantrel::testing

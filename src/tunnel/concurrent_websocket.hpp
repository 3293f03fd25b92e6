// ConcurrentWebSocket: the one client WebSocket of a tunnel (RFC 6455 with
// permessage-deflate), safe to write from many coroutines of its loop.
//
// Whole messages are serialised: a writer waits for its turn, then sends its
// message; the context it passes bounds both the wait and the write, and a
// context that ends mid-write closes the connection (a half-sent frame cannot
// be taken back). One reader at a time. No ping frames are sent.
#pragma once

#include "common/async.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "net/headers.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vantrel::net {
class HttpClient;
}

namespace vantrel::wss {

// Read limit until SetReadLimit: the version answer must fit in it.
inline constexpr std::uint64_t kDefaultReadLimit = 32768;
// How long a close handshake waits for the peer's close frame.
inline constexpr std::chrono::seconds kCloseWait{5};

class ConcurrentWebSocket : public std::enable_shared_from_this<ConcurrentWebSocket> {
 public:
  ~ConcurrentWebSocket();

  // Opens the WebSocket at `url` (scheme ws, wss, http or https) through
  // `client`: its transport (proxy, TLS settings) makes the connection and its
  // cookie store adds cookies to the handshake request (and keeps those of the
  // answer). `headers` go with the handshake beside the upgrade headers;
  // permessage-deflate is offered with both no-context-takeover parameters.
  // `ctx` bounds the whole dial.
  static boost::asio::awaitable<Result<std::shared_ptr<ConcurrentWebSocket>>> Dial(
      const Context& ctx, std::string_view url, net::HttpClient& client,
      const net::HeaderMap& headers);

  // A longer message fails the read and closes the connection with status 1009.
  void SetReadLimit(std::uint64_t limit);

  // Reads one whole message of either type. The text stays valid until the next
  // Read. When `ctx` ends during the read the connection is closed (status 1008)
  // and the read fails.
  boost::asio::awaitable<Result<std::string_view>> Read(const Context& ctx);

  // Sends `text` (one JSON value and its line feed) as one text message.
  boost::asio::awaitable<Error> WriteText(const Context& ctx, std::string_view text);

  // Close handshake: sends a close frame with `code`, waits at most kCloseWait
  // for the peer's, then closes the connection. Errors when the frame cannot be
  // written or the wait fails; a connection already closed gives an error too.
  boost::asio::awaitable<Error> Close(
      boost::beast::websocket::close_code code = boost::beast::websocket::close_code::normal,
      std::string_view reason = {});

  // Closes the TCP connection at once, without a close handshake.
  void Abort();

  // The handshake answer's headers, as received (for tests and diagnostics).
  const net::HeaderMap& HandshakeResponseHeaders() const;

  // Whether outgoing messages of this size are compressed (see the .cpp).
  static bool Compresses(std::size_t message_size);

  struct Impl;
  explicit ConcurrentWebSocket(std::unique_ptr<Impl> impl);

 private:
  // Starts a close handshake with `code` that runs on its own.
  void SpawnClose(boost::beast::websocket::close_code code);

  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::wss

// TunnelSocket: the one WebSocket of a tunnel (RFC 6455 with
// permessage-deflate) and its single writer.
//
// Senders never wait for the socket: Send queues a whole message and returns.
// One writer coroutine drains the queue, taking the streams in turn
// (OutboundQueue) and writing each batch of frames with one socket write; the
// kernel holds little unsent data (TcpTuning), so a new message of any stream
// soon goes out. Only the tunnel as a whole has a
// write limit: a socket write that takes longer closes the connection, which
// ends the reader and so the tunnel. One reader at a time. Pings go out only
// when asked for (Liveness). Loop-bound: use it on the loop that made it.
#pragma once

#include "common/conn_id.hpp"
#include "common/failure.hpp"
#include "net/headers.hpp"
#include "net/transport.hpp"
#include "tunnel/open_line.hpp"
#include "tunnel/outbound_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::net {
class HttpClient;
}

namespace vantrel::tunnel {

// Read limit until SetReadLimit: the version answer must fit in it.
inline constexpr std::uint64_t kDefaultReadLimit = 32768;
// How long a close handshake waits for the peer's close frame.
inline constexpr std::chrono::seconds kCloseWait{5};
// How long one socket write of the writer may take before the tunnel is given up.
inline constexpr std::chrono::seconds kWriteLimit{60};
// Queued bytes above which WaitForRoom holds a sender back.
inline constexpr std::size_t kOutboundHighWater = std::size_t{4} << 20;

class TunnelSocket : public std::enable_shared_from_this<TunnelSocket> {
 public:
  struct Impl;
  explicit TunnelSocket(std::unique_ptr<Impl> impl);
  ~TunnelSocket();

  // Opens the WebSocket at `url` (scheme ws, wss, http or https) through
  // `client`: its transport (proxy, TLS settings) makes the connection and its
  // cookie store adds cookies to the handshake request (and keeps those of the
  // answer). `headers` go with the handshake beside the upgrade headers;
  // permessage-deflate is offered with both no-context-takeover parameters.
  // `limit` bounds the whole dial. A handshake answered with HTTP 401 or 403
  // fails with the code Errc::key_rejected. Starts the writer.
  static boost::asio::awaitable<Outcome<std::shared_ptr<TunnelSocket>>> Dial(
      std::string_view url, net::HttpClient& client, const net::HeaderMap& headers,
      std::chrono::steady_clock::duration limit);

  // The server side, for the loopback server: accepts the upgrade `request`
  // already read from `stream`, accepting permessage-deflate (nothing is sent
  // compressed). Starts the writer.
  static boost::asio::awaitable<boost::system::result<std::shared_ptr<TunnelSocket>>> Accept(
      net::Stream stream,
      const boost::beast::http::request<boost::beast::http::string_body>& request,
      std::uint64_t read_limit);

  const boost::asio::any_io_executor& executor() const;

  // A longer message fails the read and closes the connection with status 1009.
  void SetReadLimit(std::uint64_t limit);
  // Shortens the tunnel's write limit (tests).
  void SetWriteLimit(std::chrono::steady_clock::duration limit);

  // Reads one whole message of either type. The text stays valid until the next read.
  boost::asio::awaitable<boost::system::result<std::string_view>> Read();

  // A message read in part: its first bytes, or the whole of a short one.
  struct Part {
    std::string_view text;
    bool whole = false;
  };
  // Reads one message, stopping once at least `head` bytes of a longer one are in.
  boost::asio::awaitable<boost::system::result<Part>> ReadHead(std::size_t head);
  // After a part that was not whole: the next piece of the same message (what
  // has arrived, up to 64 KiB), instead of the text before it; `whole` marks
  // its last piece. The read limit counts the whole message.
  boost::asio::awaitable<boost::system::result<Part>> ReadPiece();
  // After a part that was not whole: the rest of the message, after the text
  // so far; the whole message.
  boost::asio::awaitable<boost::system::result<std::string_view>> ReadRest();
  // Whether the last message read was a text message.
  bool GotText() const;
  // While a Read waits: since when nothing at all has arrived (no frame, no
  // byte of one, no control frame), counted from the start of that Read at
  // the earliest. Nothing while no Read waits: then the reader, not the
  // server, is the one that is silent.
  std::optional<std::chrono::steady_clock::time_point> SilentSince() const;
  // Sends a ping frame unless one is still on its way or the close has begun.
  void Ping();
  // The round trip of the last ping the server answered; nothing before the first. Any thread.
  std::optional<std::chrono::microseconds> LastPingRoundTrip() const;

  // The status code of the peer's close frame (0 when none came).
  int PeerCloseCode() const;

  // Queues one whole message (a JSON value and its line feed) for the writer.
  // Fails, queuing nothing, once the close handshake has begun or the writer failed.
  boost::system::error_code Send(Outgoing message);
  boost::system::error_code Send(std::string text) {
    return Send(Outgoing{{}, false, std::move(text)});
  }
  // Drops the queued payload messages of `stream` that are not on the wire yet.
  void DropQueued(const ConnId& stream);
  // Completes once the queue holds less than kOutboundHighWater bytes (at once
  // when it does and no one waits before), or the writer has stopped. Waiters
  // get the room in the order they came (RoomLine); one that sends right after
  // it returns (without waiting in between) finds its room kept for it.
  boost::asio::awaitable<void> WaitForRoom();
  // Whether WaitForRoom would wait now.
  bool MustWaitForRoom() const;
  // Completes once a new stream may open (OpenLine): at once unless the
  // upload line is long or a burst of streams has just opened, and within
  // OpenRule::longest_hold whatever the line. Keep the ticket while the stream lives.
  boost::asio::awaitable<OpenLine::Ticket> WaitToOpen();
  // The same, ending early (in line no more) when `stop` is emitted.
  boost::asio::awaitable<void> WaitForRoom(boost::asio::cancellation_slot stop);
  // Messages waiting for the writer.
  std::size_t QueuedMessages() const;
  // Socket writes made so far (one per batch, plus Beast's own control frames).
  std::uint64_t SocketWrites() const;

  // Close handshake: lets the writer send what is queued (within kCloseWait),
  // sends a close frame with `code`, waits at most kCloseWait for the peer's,
  // then closes the connection. Errors when the frame cannot be written or
  // the wait fails (the connection is then aborted, which ends a pending read
  // too: Beast's close and a read can wait for each other's side of the
  // stream, where closing the socket alone reaches neither); a second call and
  // a connection already closed give an error too.
  boost::asio::awaitable<boost::system::error_code> Close(
      boost::beast::websocket::close_code code = boost::beast::websocket::close_code::normal,
      std::string_view reason = {});

  // Starts a close handshake with `code` that runs on its own.
  void CloseSoon(boost::beast::websocket::close_code code);

  // Closes the TCP connection at once, without a close handshake; a pending
  // read ends (operation_aborted) wherever it waits, and later reads fail at once.
  void Abort();

 private:
  // Reads pieces after the text the buffer holds until the message is whole
  // or the buffer holds `until` bytes.
  boost::asio::awaitable<boost::system::result<Part>> ReadUntil(std::size_t until);
  void StartWriter();
  boost::asio::awaitable<void> WriteLoop();
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::tunnel

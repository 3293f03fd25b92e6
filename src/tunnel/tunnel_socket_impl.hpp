// Internal to the three tunnel_socket units: TunnelSocket's state and the
// WebSocket types and settings its handshakes and its reader and writer share.
#pragma once

#include "common/condition.hpp"
#include "tunnel/batching_stream.hpp"
#include "tunnel/frame_batch.hpp"
#include "tunnel/open_line.hpp"
#include "tunnel/room_line.hpp"
#include "tunnel/tcp_tuning.hpp"
#include "tunnel/tunnel_socket.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <variant>
#include <vector>

namespace vantrel::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Room for a whole "data" message of 32 KiB payload (its base64 and envelope,
// ~44 KB) in Beast's write buffer, so each message is masked in one pass and
// leaves as one frame.
inline constexpr std::size_t kWriteBuffer = 64 * 1024;

// Outgoing compression. The tunnel's payloads are base64 of whatever the
// applications send — mostly already-compressed or encrypted bytes (TLS, media,
// archives) — where deflate wins back at most the 25% base64 adds while costing
// far more CPU than the send itself; on loopback benchmarks compressing every
// message cut tunnel throughput some 40-fold for random payloads (~160 -> 4 MB/s)
// and over 20-fold for text (~170 -> 7 MB/s), see docs/benchmarks.md. So messages
// go out uncompressed (permissible under RFC 7692); compressed messages from the
// peer are still accepted.
inline constexpr std::size_t kCompressThreshold = std::numeric_limits<std::size_t>::max();

using PlainWs = websocket::stream<BatchingStream<beast::tcp_stream>>;
using TlsWs = websocket::stream<BatchingStream<beast::ssl_stream<beast::tcp_stream>>>;

// The bytes of the message being read. Unlike a string it does not zero the
// room it adds for the next piece (which the read overwrites at once).
class MessageBuffer {
 public:
  void Clear() { size_ = 0; }
  // Room for `n` more bytes after the current ones.
  std::span<char> Prepare(std::size_t n) {
    if (capacity_ - size_ < n) {
      const std::size_t capacity = std::max(size_ + n, 2 * capacity_);
      auto bytes = std::make_unique_for_overwrite<char[]>(capacity);
      if (size_ > 0) std::memcpy(bytes.get(), bytes_.get(), size_);
      bytes_ = std::move(bytes);
      capacity_ = capacity;
    }
    return {bytes_.get() + size_, n};
  }
  void Commit(std::size_t n) { size_ += n; }
  std::size_t Size() const { return size_; }
  std::string_view View() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The writer takes the streams in turn, at most this much of one stream per
// turn (one whole "data" message); a sender let go for room is counted at this.
inline constexpr std::size_t kTurnBytes = 64 * 1024;

struct TunnelSocket::Impl {
  Impl(asio::any_io_executor executor, PlainWs&& plain) : ex(executor), ws(std::move(plain)) {
    TuneTunnelSocket(Lowest().socket());
  }
  Impl(asio::any_io_executor executor, TlsWs&& tls) : ex(executor), ws(std::move(tls)) {
    TuneTunnelSocket(Lowest().socket());
  }

  asio::any_io_executor ex;
  std::variant<PlainWs, TlsWs> ws;
  OutboundQueue queue;
  std::vector<Outgoing> batch;  // the writer's current batch; reused
  FrameBatch frames{true};      // its frames: masked, unless the server side says otherwise
  // Notified after every batch and when the writer stops (a close waits for what was queued).
  Condition progress{ex};
  // Senders waiting for room, first come first served: each batch wakes only
  // as many as the room it left takes (TunnelSocket::WaitForRoom).
  RoomLine room_line{ex, kOutboundHighWater, kTurnBytes,
                     RoomGauge{[this] { return queue.Bytes(); }, [this] { return writer_running; }}};
  // New streams waiting to open while the upload line is long (TunnelSocket::WaitToOpen).
  OpenLine open_line{ex, OpenRule{},
                     [this] { return room_line.Waiting() + room_line.Passing(); }};
  bool writer_running = false;
  error_code writer_failed;
  std::uint64_t socket_writes = 0;
  // When the writer last had a backlog queued, the highest pacing rate seen
  // with one, and whether the system lets it restart the congestion control (TcpTuning).
  std::chrono::steady_clock::time_point last_backlog = std::chrono::steady_clock::now();
  std::uint64_t peak_pacing = 0;
  bool backlog_at_write = false;  // when the current batch began
  bool restart_congestion = true;
  MessageBuffer message;  // the last message read, or its last piece; reused
  std::uint64_t message_size = 0;  // bytes of the message being read, so far
  bool close_started = false;
  bool reading = false;
  // Bound to the pending read: an abort ends it wherever it waits, even where
  // closing the socket cannot reach it (inside Beast, behind its own close).
  asio::cancellation_signal read_stop;
  bool pinging = false;
  // The ping whose pong is still awaited, and the round trip of the last one answered.
  std::optional<std::chrono::steady_clock::time_point> ping_sent;
  std::atomic<std::int64_t> ping_round_trip_us{-1};
  std::chrono::steady_clock::time_point heard;  // the last arrival while reading
  std::uint64_t read_limit = kDefaultReadLimit;
  // Armed by a close while a read waits for the peer's close frame.
  std::optional<asio::steady_timer> close_watchdog;

  template <class Fn>
  decltype(auto) Visit(Fn&& fn) {
    return std::visit(std::forward<Fn>(fn), ws);
  }

  beast::tcp_stream& Lowest() {
    return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); }, ws);
  }

  bool IsOpen() {
    return std::visit([](auto& s) { return s.is_open(); }, ws);
  }

  std::size_t Unwritten() {
    return std::visit([](auto& s) { return s.next_layer().Unwritten(); }, ws);
  }

  // Pongs, pings and close frames count as arrivals too. A close frame of the
  // peer also means the peer ends the connection after our answer.
  void HearControlFrames() {
    Visit([this](auto& s) {
      s.next_layer().SetCloseWait(kCloseWait);
      s.control_callback([this, &s](websocket::frame_type kind, beast::string_view) {
        heard = std::chrono::steady_clock::now();
        if (kind == websocket::frame_type::close) s.next_layer().PeerCloses();
        if (kind == websocket::frame_type::pong && ping_sent) {
          const auto trip =
              std::chrono::duration_cast<std::chrono::microseconds>(heard - *ping_sent);
          ping_round_trip_us.store(trip.count(), std::memory_order_relaxed);
          ping_sent.reset();
        }
      });
    });
  }

  // Called before each batch (`starting`) and after it: a backlog after a
  // quiet spell starts a collapsed congestion control afresh (TcpTuning). A
  // backlog usually builds while a write waits; one that was there when the
  // write began was there all along. `pacing`: the connection's pacing rate
  // just read, or 0 to read it here if it is needed.
  void NoteBacklog(bool starting, std::uint64_t pacing = 0) {
    const bool backlog = queue.Bytes() >= kRestartBacklog;
    const bool continued = !starting && backlog_at_write;
    if (starting) backlog_at_write = backlog;
    if (!backlog) return;
    const auto now = std::chrono::steady_clock::now();
    const bool after_quiet = !continued && now - last_backlog >= kQuietSpell;
    last_backlog = now;
    if (!restart_congestion) return;
    if (pacing == 0) pacing = PacingRate(Lowest().socket());
    if (after_quiet && pacing != 0 && pacing < peak_pacing / kCollapsedRate) {
      restart_congestion = RestartCongestionControl(Lowest().socket());
    }
    peak_pacing = std::max(peak_pacing, pacing);
  }

  void Abort() {
    error_code ignored;
    Lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    Lowest().socket().close(ignored);
    if (reading) read_stop.emit(asio::cancellation_type::terminal);
  }

  // Writes one batch: every message as its own frame, all of them with one
  // socket write. Frames of our own, not Beast's writer: Beast writes only its
  // control frames, each whole, so the two never interleave within a frame.
  // As Beast would, nothing goes out once the close has begun.
  template <class Ws>
  asio::awaitable<error_code> WriteBatch(Ws& w) {
    if (!w.is_open()) co_return error_code(asio::error::operation_aborted);
    co_return co_await w.next_layer().WriteFrames(frames.Build(batch));
  }
};

// The WebSocket over a connected stream, plain or TLS; null for no connection.
std::unique_ptr<TunnelSocket::Impl> MakeImpl(const asio::any_io_executor& ex, net::Stream stream);

// Beast's handshakes are the heaviest part of the socket to compile, so each
// is instantiated for each stream type in a unit of its own
// (tunnel_socket_{accept,dial}_{plain,tls}.cpp).
using Request = beast::http::request<beast::http::string_body>;
using Response = beast::http::response<beast::http::string_body>;

// The server side: answers the upgrade `request` already read.
template <class Ws>
asio::awaitable<std::tuple<error_code>> AsyncAccept(Ws& ws, const Request& request) {
  return ws.async_accept(request, kUseTuple);
}
extern template asio::awaitable<std::tuple<error_code>> AsyncAccept(PlainWs&, const Request&);
extern template asio::awaitable<std::tuple<error_code>> AsyncAccept(TlsWs&, const Request&);

// The client side: sends the upgrade request for `host` and `target`, keeps the answer.
template <class Ws>
asio::awaitable<std::tuple<error_code>> AsyncHandshake(Ws& ws, Response& answer,
                                                       std::string_view host,
                                                       std::string_view target) {
  return ws.async_handshake(answer, host, target, kUseTuple);
}
extern template asio::awaitable<std::tuple<error_code>> AsyncHandshake(PlainWs&, Response&,
                                                                       std::string_view,
                                                                       std::string_view);
extern template asio::awaitable<std::tuple<error_code>> AsyncHandshake(TlsWs&, Response&,
                                                                       std::string_view,
                                                                       std::string_view);

}  // namespace vantrel::tunnel

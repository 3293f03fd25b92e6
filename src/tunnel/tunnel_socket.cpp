// The tunnel's WebSocket on Beast: reading, the batching writer, bounded close
// handshake. The handshakes are in tunnel_socket_dial.cpp and
// tunnel_socket_accept.cpp.
#include "tunnel/tunnel_socket.hpp"

#include "common/event_loop.hpp"
#include "tunnel/batching_stream.hpp"
#include "tunnel/errors.hpp"
#include "tunnel/tcp_tuning.hpp"
#include "tunnel/tunnel_socket_impl.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/version.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <variant>

namespace vantrel::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// A message is read in pieces of up to this size, straight into the message
// buffer: large enough that the rest of a 44 KB "data" message after the frame
// header arrives in one receive.
constexpr std::size_t kReadPiece = 64 * 1024;
// The writer takes the streams in turn, at most kTurnBytes of one stream per
// turn, and ends a batch once it holds what the connection sends in a few
// milliseconds (TcpTuning's BatchBytes): a message queued meanwhile waits at
// most for this batch and one turn of every other stream.

// Beast 1.81 never resets its inflater between messages: the reset that
// server_no_context_takeover calls for ends in an empty function
// (zlib::inflate_stream::clear). That alone would be harmless, but when a
// message's output fills the reader's room just as its last input is used, the
// read feeds the end-of-message block to the inflater twice; the message comes
// out whole, yet the inflater is left inside a bogus stored block and the next
// message fails ("invalid stored block length"). Resetting the inflater after
// every message, as the negotiated parameter asks, mends the stream. Beast
// offers no way in, so the reset reaches its private state through the one
// door C++ leaves open: explicit instantiations are exempt from access checks.
static_assert(BOOST_VERSION == 108100, "re-check the inflater reset against this Beast");
struct PlainWsImpl {
  friend auto ImplMember(PlainWsImpl);
};
struct TlsWsImpl {
  friend auto ImplMember(TlsWsImpl);
};
template <class Tag, auto Member>
struct ExposeImpl {
  friend auto ImplMember(Tag) { return Member; }
};
template struct ExposeImpl<PlainWsImpl, &PlainWs::impl_>;
template struct ExposeImpl<TlsWsImpl, &TlsWs::impl_>;

template <class Tag, class Ws>
void ResetInflater(Ws& ws) {
  auto& impl = *(ws.*ImplMember(Tag{}));
  // Only a compressed message (`rd_set`) has used the inflater.
  if (impl.pmd_ && impl.pmd_->rd_set && impl.pmd_config_.server_no_context_takeover) {
    impl.pmd_->zi.reset(impl.pmd_config_.server_max_window_bits);
  }
}

void ResetInflater(PlainWs& ws) { ResetInflater<PlainWsImpl>(ws); }
void ResetInflater(TlsWs& ws) { ResetInflater<TlsWsImpl>(ws); }

}  // namespace

// The WebSocket over a connected stream, plain or TLS; null for no connection.
std::unique_ptr<TunnelSocket::Impl> MakeImpl(const asio::any_io_executor& ex, net::Stream stream) {
  using Impl = TunnelSocket::Impl;
  return std::visit(
      [&](auto&& s) -> std::unique_ptr<Impl> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, net::TcpStream>) {
          return std::make_unique<Impl>(ex, PlainWs(std::move(s)));
        } else if constexpr (std::is_same_v<S, net::TlsStream>) {
          return std::make_unique<Impl>(ex, TlsWs(std::move(s)));
        } else {
          return nullptr;
        }
      },
      std::move(stream));
}

TunnelSocket::TunnelSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TunnelSocket::~TunnelSocket() = default;

const asio::any_io_executor& TunnelSocket::executor() const { return impl_->ex; }

void TunnelSocket::SetReadLimit(std::uint64_t limit) {
  impl_->read_limit = limit;
  // One byte of room: the limit itself is checked in Read, where the message
  // is whole, so a message of exactly `limit` bytes passes.
  const std::uint64_t room = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  impl_->Visit([room](auto& ws) { ws.read_message_max(room); });
}

void TunnelSocket::SetWriteLimit(std::chrono::steady_clock::duration limit) {
  impl_->Visit([limit](auto& ws) { ws.next_layer().SetWriteLimit(limit); });
}

asio::awaitable<boost::system::result<std::string_view>> TunnelSocket::Read() {
  impl_->message.Clear();
  impl_->message_size = 0;
  co_return co_await ReadRest();
}

asio::awaitable<boost::system::result<TunnelSocket::Part>> TunnelSocket::ReadHead(
    std::size_t head) {
  impl_->message.Clear();
  impl_->message_size = 0;
  co_return co_await ReadUntil(head);
}

asio::awaitable<boost::system::result<TunnelSocket::Part>> TunnelSocket::ReadPiece() {
  impl_->message.Clear();
  co_return co_await ReadUntil(1);
}

asio::awaitable<boost::system::result<std::string_view>> TunnelSocket::ReadRest() {
  auto part = co_await ReadUntil(std::numeric_limits<std::size_t>::max());
  if (!part) co_return part.error();
  co_return part->text;
}

asio::awaitable<boost::system::result<TunnelSocket::Part>> TunnelSocket::ReadUntil(
    std::size_t until) {
  Impl& im = *impl_;
  // Aborted (a read it cut short may still hold Beast's read side): nothing more comes.
  if (!im.Lowest().socket().is_open()) co_return error_code(asio::error::operation_aborted);
  im.reading = true;
  im.heard = std::chrono::steady_clock::now();
  error_code ec;
  MessageBuffer& msg = im.message;
  // Piece by piece, straight into the message buffer.
  bool done = false;
  do {
    const std::span<char> room = msg.Prepare(kReadPiece);
    auto [piece_ec, n] = co_await im.Visit([&](auto& ws) {
      const auto into = asio::buffer(room.data(), room.size());
      // Once a close has begun, Beast's close and this read can each wait for
      // the other's side of the stream: such a read is bound to the abort that
      // ends the close. Not before: with every read bound, bulk downloads
      // slowed down (the drain test's download missed its limit).
      return im.close_started
                 ? ws.async_read_some(into, asio::bind_cancellation_slot(im.read_stop.slot(),
                                                                         kUseTuple))
                 : ws.async_read_some(into, kUseTuple);
    });
    msg.Commit(n);
    im.message_size += n;
    if (n > 0) im.heard = std::chrono::steady_clock::now();
    ec = piece_ec;
    done = ec || im.Visit([](auto& ws) { return ws.is_message_done(); });
  } while (!done && msg.Size() < until);
  im.reading = false;
  if (done && im.close_watchdog) im.close_watchdog->cancel();
  if (ec) co_return ec;
  if (im.message_size > im.read_limit) {
    CloseSoon(websocket::close_code::too_big);
    co_return error_code(Errc::read_limit);
  }
  if (done) im.Visit([](auto& ws) { ResetInflater(ws); });
  co_return Part{msg.View(), done};
}

std::optional<std::chrono::steady_clock::time_point> TunnelSocket::SilentSince() const {
  if (!impl_->reading) return std::nullopt;
  return impl_->heard;
}

void TunnelSocket::Ping() {
  Impl& im = *impl_;
  if (im.pinging || im.close_started || !im.IsOpen()) return;
  im.pinging = true;
  im.ping_sent = std::chrono::steady_clock::now();
  Spawn(im.ex, [](std::shared_ptr<TunnelSocket> self) -> asio::awaitable<void> {
    // A failed ping needs no handling here: the reader sees the same connection fail.
    co_await self->impl_->Visit(
        [](auto& ws) { return ws.async_ping(websocket::ping_data{}, kUseTuple); });
    self->impl_->pinging = false;
  }(shared_from_this()), "websocket ping");
}

std::optional<std::chrono::microseconds> TunnelSocket::LastPingRoundTrip() const {
  const std::int64_t us = impl_->ping_round_trip_us.load(std::memory_order_relaxed);
  if (us < 0) return std::nullopt;
  return std::chrono::microseconds(us);
}

bool TunnelSocket::GotText() const {
  return std::visit([](auto& ws) { return ws.got_text(); }, impl_->ws);
}

int TunnelSocket::PeerCloseCode() const {
  return std::visit([](auto& ws) { return static_cast<int>(ws.reason().code); }, impl_->ws);
}

void TunnelSocket::CloseSoon(websocket::close_code code) {
  Spawn(
      impl_->ex,
      [](std::shared_ptr<TunnelSocket> self, websocket::close_code c) -> asio::awaitable<void> {
        co_await self->Close(c);
      }(shared_from_this(), code),
      "websocket close");
}

error_code TunnelSocket::Send(Outgoing message) {
  Impl& im = *impl_;
  if (im.close_started) return Errc::write_after_close;
  if (im.writer_failed) return im.writer_failed;
  im.queue.Push(std::move(message));
  StartWriter();
  return {};
}

void TunnelSocket::DropQueued(const ConnId& stream) {
  if (impl_->queue.DropPayload(stream) > 0) impl_->room_line.Offer();
}

std::size_t TunnelSocket::QueuedMessages() const { return impl_->queue.Size(); }
std::uint64_t TunnelSocket::SocketWrites() const { return impl_->socket_writes; }

void TunnelSocket::StartWriter() {
  // The writer runs only while there is something to write: an idle tunnel has
  // no writer waiting, and every message queued while one batch is on its way
  // goes out in the next.
  if (impl_->writer_running) return;
  impl_->writer_running = true;
  Spawn(impl_->ex, [](std::shared_ptr<TunnelSocket> self) -> asio::awaitable<void> {
    co_await self->WriteLoop();
  }(shared_from_this()), "tunnel writer");
}

asio::awaitable<void> TunnelSocket::WriteLoop() {
  Impl& im = *impl_;
  // Let the senders of this turn of the loop queue theirs first: they share the first batch.
  co_await asio::post(im.ex, asio::use_awaitable);
  while (!im.queue.Empty() && !im.writer_failed) {
    // One read of the rate serves both the congestion check and the batch's size.
    const std::uint64_t pacing = PacingRate(im.Lowest().socket());
    im.NoteBacklog(true, pacing);
    im.queue.TakeTurns(im.batch, kTurnBytes, BatchBytes(pacing));
    const error_code ec = co_await im.Visit([&](auto& ws) { return im.WriteBatch(ws); });
    im.batch.clear();
    ++im.socket_writes;
    im.NoteBacklog(false);
    if (ec) {
      im.writer_failed = ec;
      im.Abort();
    }
    im.progress.NotifyAll();
    im.room_line.Offer();
    im.open_line.Offer();
  }
  im.writer_running = false;
  im.progress.NotifyAll();
  im.room_line.Offer();
  im.open_line.Offer();
}

asio::awaitable<void> TunnelSocket::WaitForRoom() {
  // The line refers to the socket's state: keep it while waiting.
  const auto self = shared_from_this();
  co_await impl_->room_line.Wait();
}

asio::awaitable<OpenLine::Ticket> TunnelSocket::WaitToOpen() {
  const auto self = shared_from_this();
  co_return co_await impl_->open_line.Wait();
}

bool TunnelSocket::MustWaitForRoom() const { return impl_->room_line.MustWait(); }

asio::awaitable<void> TunnelSocket::WaitForRoom(asio::cancellation_slot stop) {
  if (!impl_->room_line.MustWait()) co_return;
  // The waiter's own frames keep the socket, whose line they are in.
  co_await asio::co_spawn(
      impl_->ex,
      [](std::shared_ptr<TunnelSocket> self) -> asio::awaitable<void> {
        co_await self->impl_->room_line.Wait();
      }(shared_from_this()),
      asio::bind_cancellation_slot(stop, kUseTuple));
}

asio::awaitable<error_code> TunnelSocket::Close(websocket::close_code code,
                                                std::string_view reason) {
  Impl& im = *impl_;
  if (im.close_started) co_return Errc::close_already_sent;
  im.close_started = true;
  auto self = shared_from_this();
  if (!im.IsOpen()) co_return Errc::already_closed;
  // What was queued before the close goes first, within the close's own limit.
  asio::steady_timer watchdog(im.ex, kCloseWait);
  bool expired = false;
  while (im.writer_running && !expired) {
    auto woke = co_await (im.progress.async_wait(kUseTuple) || watchdog.async_wait(kUseTuple));
    expired = woke.index() == 1;
  }
  error_code result;
  if (expired) {
    result = Errc::close_timeout;
  } else {
    auto closed = co_await (im.Visit([&](auto& ws) {
                              ws.next_layer().PeerCloses();
                              return ws.async_close(
                                  websocket::close_reason(code, std::string(reason)), kUseTuple);
                            }) ||
                            watchdog.async_wait(kUseTuple));
    if (closed.index() == 1) {
      result = Errc::close_timeout;
    } else if (auto [ec] = std::get<0>(closed); ec) {
      result = ec;
    }
  }
  if (result) {
    im.Abort();
  } else if (im.reading) {
    // The waiting reader receives the peer's close frame; do not let it wait for ever.
    im.close_watchdog.emplace(im.ex, kCloseWait);
    im.close_watchdog->async_wait([weak = std::weak_ptr<TunnelSocket>(self)](error_code ec) {
      if (auto s = weak.lock(); s && !ec) s->impl_->Abort();
    });
  }
  co_return result;
}

void TunnelSocket::Abort() {
  impl_->close_started = true;
  impl_->Abort();
}

}  // namespace vantrel::tunnel

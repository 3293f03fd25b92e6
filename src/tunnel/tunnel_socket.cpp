// The tunnel's WebSocket on Beast: dial through our HTTP client's transport,
// the batching writer, bounded close handshake.
#include "tunnel/tunnel_socket.hpp"

#include "common/event_loop.hpp"
#include "common/redact.hpp"
#include "net/http_client.hpp"
#include "tunnel/batching_stream.hpp"
#include "tunnel/errors.hpp"
#include "tunnel/tcp_tuning.hpp"

#include <boost/asio/as_tuple.hpp>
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
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/version.hpp>

#include <fmt/format.h>

#include <algorithm>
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

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kUserAgent = "vantrel-client";
// A message is read in pieces of up to this size, straight into the message
// buffer: large enough that the rest of a 44 KB "data" message after the frame
// header arrives in one receive.
constexpr std::size_t kReadPiece = 64 * 1024;
// Room for a whole "data" message of 32 KiB payload (its base64 and envelope,
// ~44 KB) in Beast's write buffer, so each message is masked in one pass and
// leaves as one frame.
constexpr std::size_t kWriteBuffer = 64 * 1024;
// The writer takes the streams in turn, at most this much of one stream per
// turn (one whole "data" message), ...
constexpr std::size_t kTurnBytes = 64 * 1024;
// ... and ends a batch once it holds this much: a message queued meanwhile
// waits at most for this batch and one turn of every other stream. Smaller
// batches cost bulk rate on fast links (a quarter of this: 0.6x on loopback).
constexpr std::size_t kBatchBytes = 1024 * 1024;

// Outgoing compression. The tunnel's payloads are base64 of whatever the
// applications send — mostly already-compressed or encrypted bytes (TLS, media,
// archives) — where deflate wins back at most the 25% base64 adds while costing
// far more CPU than the send itself; on loopback benchmarks compressing every
// message cut tunnel throughput some 40-fold for random payloads (~160 -> 4 MB/s)
// and over 20-fold for text (~170 -> 7 MB/s), see docs/benchmarks.md. So messages
// go out uncompressed (permissible under RFC 7692); compressed messages from the
// peer are still accepted.
constexpr std::size_t kCompressThreshold = std::numeric_limits<std::size_t>::max();

using PlainWs = websocket::stream<BatchingStream<beast::tcp_stream>>;
using TlsWs = websocket::stream<BatchingStream<beast::ssl_stream<beast::tcp_stream>>>;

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

websocket::permessage_deflate DeflateOffer() {
  websocket::permessage_deflate pmd;
  pmd.client_enable = true;
  pmd.server_enable = false;
  pmd.client_no_context_takeover = true;
  pmd.server_no_context_takeover = true;
  pmd.msg_size_threshold = kCompressThreshold;
  return pmd;
}

std::string HostHeader(const boost::urls::url_view& u) {
  const bool tls = u.scheme() == "https";
  std::string host(u.encoded_host_address());
  if (u.host_type() == boost::urls::host_type::ipv6) host = "[" + host + "]";
  if (u.has_port() && !u.port().empty()) {
    const bool default_port = (tls && u.port() == "443") || (!tls && u.port() == "80");
    if (!default_port) host += ":" + std::string(u.port());
  }
  return host;
}

std::string RequestTarget(const boost::urls::url_view& u) {
  std::string target(u.encoded_path());
  if (target.empty()) target = "/";
  if (u.has_query()) target += "?" + std::string(u.encoded_query());
  return target;
}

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

}  // namespace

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
  // Never expires: cancelled after every batch, which wakes every waiter at once.
  asio::steady_timer progress{ex, asio::steady_timer::time_point::max()};
  bool writer_running = false;
  error_code writer_failed;
  std::uint64_t socket_writes = 0;
  MessageBuffer message;  // the last message read; reused
  bool close_started = false;
  bool reading = false;
  bool pinging = false;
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
      });
    });
  }

  void Abort() {
    error_code ignored;
    Lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    Lowest().socket().close(ignored);
  }

  // Writes one batch: every message as its own frame, all of them with one socket write.
  template <class Ws>
  asio::awaitable<error_code> WriteBatch(Ws& w) {
    auto& layer = w.next_layer();
    layer.BeginBatch();
    error_code ec;
    for (const Outgoing& m : batch) {
      auto [write_ec, n] = co_await w.async_write(asio::buffer(m.text), kUseTuple);
      if (write_ec) {
        ec = write_ec;
        break;
      }
    }
    // The socket's own failure says more (a write timeout) than what Beast saw of it.
    const error_code flushed = co_await layer.Flush();
    if (flushed) ec = flushed;
    co_return ec;
  }
};

namespace {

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

}  // namespace

TunnelSocket::TunnelSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TunnelSocket::~TunnelSocket() = default;

asio::awaitable<Outcome<std::shared_ptr<TunnelSocket>>> TunnelSocket::Dial(
    std::string_view url_text, net::HttpClient& client, const net::HeaderMap& headers,
    std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) {
    co_return Failure::Text(fmt::format("failed to parse url {:?}: {}", RedactUrl(url_text),
                                        parsed.error().message()));
  }
  boost::urls::url u = *parsed;
  // A path after a host always begins with "/"; Boost.URL still takes
  // "ws://2001:db8::1:8080/" apart as host "2001" and path "db8::1:8080/".
  if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/')) {
    co_return Failure::Text(fmt::format("failed to parse url {:?}: invalid port after the "
                                        "host (an IPv6 address goes in brackets)",
                                        RedactUrl(url_text)));
  }
  const std::string scheme(u.scheme());
  if (scheme == "ws") {
    u.set_scheme("http");
  } else if (scheme == "wss") {
    u.set_scheme("https");
  } else if (scheme != "http" && scheme != "https") {
    co_return Failure::Text(fmt::format("unexpected url scheme: {:?}", scheme));
  }
  for (const auto& [name, values] : headers) {
    if (!net::ValidHeaderName(name)) {
      co_return Failure::Text(fmt::format("invalid header field name {:?}", name));
    }
    for (const auto& v : values) {
      if (!net::ValidHeaderValue(v)) {
        co_return Failure::Text(fmt::format("invalid header field value for {:?}", name));
      }
    }
  }

  auto ex = co_await asio::this_coro::executor;
  auto stream = co_await client.Dial(u, deadline - std::chrono::steady_clock::now());
  if (!stream) co_return std::move(stream).error();

  auto impl = MakeImpl(ex, *std::move(stream));
  if (!impl) co_return Failure::Text("websocket dial: no connection");
  auto self = std::make_shared<TunnelSocket>(std::move(impl));
  Impl& im = *self->impl_;

  const std::string cookie = client.CookieHeader(u);
  http::response<http::string_body> answer;
  const std::string host = HostHeader(u);
  const std::string target = RequestTarget(u);
  auto handshake = [&](auto& ws) -> asio::awaitable<error_code> {
    ws.set_option(DeflateOffer());
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.set(http::field::user_agent, kUserAgent);
      for (const auto& [name, values] : headers) {
        req.erase(name);
        for (const auto& v : values) req.insert(name, v);
      }
      if (!cookie.empty()) req.set(http::field::cookie, cookie);
    }));
    beast::get_lowest_layer(ws).expires_never();
    auto [hs_ec] = co_await ws.async_handshake(answer, host, target, kUseTuple);
    co_return hs_ec;
  };
  asio::steady_timer until(ex, deadline);
  auto shaken = co_await (im.Visit([&](auto& ws) { return handshake(ws); }) ||
                          until.async_wait(kUseTuple));
  if (shaken.index() == 1) {
    im.Abort();
    co_return Failure(Errc::timed_out);
  }
  const error_code ec = std::get<0>(shaken);
  std::vector<std::string> set_cookie;
  for (const auto& field : answer) {
    if (net::CanonicalHeaderKey(field.name_string()) == "Set-Cookie") {
      set_cookie.emplace_back(field.value());
    }
  }
  if (!set_cookie.empty()) client.StoreCookies(u, set_cookie);
  if (ec) {
    im.Abort();
    if (answer.result_int() != 0 && answer.result() != http::status::switching_protocols) {
      // A refusal of the credentials is told apart: retrying cannot mend it.
      const bool rejected = answer.result() == http::status::unauthorized ||
                            answer.result() == http::status::forbidden;
      co_return Failure(rejected ? error_code(Errc::key_rejected) : ec,
                        fmt::format("websocket handshake failed: server answered HTTP {} {}",
                                    answer.result_int(), std::string(answer.reason())));
    }
    co_return Failure(ec, "websocket handshake failed: " + ec.message());
  }
  im.Visit([](auto& ws) {
    ws.set_option(websocket::stream_base::timeout{kCloseWait, websocket::stream_base::none(),
                                                  false});
    ws.text(true);
    ws.auto_fragment(false);
    ws.write_buffer_bytes(kWriteBuffer);
    ws.next_layer().SetWriteLimit(kWriteLimit);
  });
  im.HearControlFrames();
  self->SetReadLimit(kDefaultReadLimit);
  co_return self;
}

asio::awaitable<boost::system::result<std::shared_ptr<TunnelSocket>>> TunnelSocket::Accept(
    net::Stream stream, const http::request<http::string_body>& request,
    std::uint64_t read_limit) {
  auto ex = co_await asio::this_coro::executor;
  auto impl = MakeImpl(ex, std::move(stream));
  if (!impl) co_return error_code(asio::error::not_connected);
  auto self = std::make_shared<TunnelSocket>(std::move(impl));
  Impl& im = *self->impl_;
  auto [ec] = co_await im.Visit([&](auto& ws) {
    websocket::permessage_deflate pmd;
    pmd.server_enable = true;
    pmd.msg_size_threshold = kCompressThreshold;
    ws.set_option(pmd);
    ws.auto_fragment(false);
    ws.write_buffer_bytes(kWriteBuffer);
    ws.text(true);
    return ws.async_accept(request, kUseTuple);
  });
  if (ec) co_return ec;
  im.Visit([](auto& ws) {
    ws.set_option(websocket::stream_base::timeout{kCloseWait, websocket::stream_base::none(),
                                                  false});
    ws.next_layer().SetWriteLimit(kWriteLimit);
  });
  im.HearControlFrames();
  self->SetReadLimit(read_limit);
  co_return self;
}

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
  Impl& im = *impl_;
  im.reading = true;
  im.heard = std::chrono::steady_clock::now();
  error_code ec;
  MessageBuffer& msg = im.message;
  msg.Clear();
  // Piece by piece, straight into the message buffer.
  bool done = false;
  while (!done) {
    const std::span<char> room = msg.Prepare(kReadPiece);
    auto [piece_ec, n] = co_await im.Visit([&](auto& ws) {
      return ws.async_read_some(asio::buffer(room.data(), room.size()), kUseTuple);
    });
    msg.Commit(n);
    if (n > 0) im.heard = std::chrono::steady_clock::now();
    ec = piece_ec;
    done = ec || im.Visit([](auto& ws) { return ws.is_message_done(); });
  }
  im.reading = false;
  if (im.close_watchdog) im.close_watchdog->cancel();
  if (ec) co_return ec;
  im.Visit([](auto& ws) { ResetInflater(ws); });
  if (msg.Size() > im.read_limit) {
    CloseSoon(websocket::close_code::too_big);
    co_return error_code(Errc::read_limit);
  }
  co_return msg.View();
}

std::optional<std::chrono::steady_clock::time_point> TunnelSocket::SilentSince() const {
  if (!impl_->reading) return std::nullopt;
  return impl_->heard;
}

void TunnelSocket::Ping() {
  Impl& im = *impl_;
  if (im.pinging || im.close_started || !im.IsOpen()) return;
  im.pinging = true;
  Spawn(im.ex, [](std::shared_ptr<TunnelSocket> self) -> asio::awaitable<void> {
    // A failed ping needs no handling here: the reader sees the same connection fail.
    co_await self->impl_->Visit(
        [](auto& ws) { return ws.async_ping(websocket::ping_data{}, kUseTuple); });
    self->impl_->pinging = false;
  }(shared_from_this()), "websocket ping");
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

void TunnelSocket::DropQueued(const ConnId& stream) { impl_->queue.DropPayload(stream); }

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
    im.queue.TakeTurns(im.batch, kTurnBytes, kBatchBytes);
    const error_code ec = co_await im.Visit([&](auto& ws) { return im.WriteBatch(ws); });
    im.batch.clear();
    ++im.socket_writes;
    if (ec) {
      im.writer_failed = ec;
      im.Abort();
    }
    im.progress.cancel();
  }
  im.writer_running = false;
  im.progress.cancel();
}

asio::awaitable<void> TunnelSocket::WaitForRoom() {
  Impl& im = *impl_;
  while (im.writer_running && im.queue.Bytes() >= kOutboundHighWater) {
    co_await im.progress.async_wait(kUseTuple);
  }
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

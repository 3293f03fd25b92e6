// The tunnel's WebSocket on Beast: dial through our HTTP client's transport,
// serialised whole-message writes, bounded close handshake.
#include "tunnel/concurrent_websocket.hpp"

#include "common/redact.hpp"
#include "net/http_client.hpp"
#include "net/transport.hpp"

#include <boost/asio/as_tuple.hpp>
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

namespace vantrel::wss {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kUserAgent = "vantrel-client";
// A message is read in pieces of up to this size, straight into the message
// buffer: large enough that the rest of a 44 KB "data" message after the frame
// header arrives in one receive.
constexpr std::size_t kReadPiece = 64 * 1024;
// Room for a whole "data" message of 32 KiB payload (its base64 and envelope,
// ~44 KB) in Beast's write buffer, so each message leaves as one frame in one
// write. Beast's default of 4 KiB split every message into 11 frames, a write
// each, which cost both ends more CPU than the payload itself.
constexpr std::size_t kWriteBuffer = 64 * 1024;

// Outgoing compression. The tunnel's payloads are base64 of whatever the
// applications send — mostly already-compressed or encrypted bytes (TLS, media,
// archives) — where deflate wins back at most the 25% base64 adds while costing
// far more CPU than the send itself; on loopback benchmarks compressing every
// message cut tunnel throughput some 40-fold for random payloads (~160 -> 4 MB/s)
// and over 20-fold for text (~170 -> 7 MB/s), see docs/benchmarks.md. So messages
// go out uncompressed (permissible under RFC 7692); compressed messages from the
// server are still accepted.
constexpr std::size_t kCompressThreshold = std::numeric_limits<std::size_t>::max();

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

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

struct ConcurrentWebSocket::Impl {
  Impl(asio::any_io_executor executor, PlainWs&& plain) : ex(executor), ws(std::move(plain)) {}
  Impl(asio::any_io_executor executor, TlsWs&& tls) : ex(executor), ws(std::move(tls)) {}

  asio::any_io_executor ex;
  std::variant<PlainWs, TlsWs> ws;
  AsyncMutex write_mu{ex};
  MessageBuffer message;  // the last message read; reused
  net::HeaderMap response_headers;
  bool close_started = false;
  bool reading = false;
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

  void Abort() {
    boost::system::error_code ignored;
    Lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    Lowest().socket().close(ignored);
  }
};

ConcurrentWebSocket::ConcurrentWebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConcurrentWebSocket::~ConcurrentWebSocket() = default;

bool ConcurrentWebSocket::Compresses(std::size_t message_size) {
  return message_size >= kCompressThreshold;
}

asio::awaitable<Result<std::shared_ptr<ConcurrentWebSocket>>> ConcurrentWebSocket::Dial(
    const Context& ctx, std::string_view url_text, net::HttpClient& client,
    const net::HeaderMap& headers) {
  using R = Result<std::shared_ptr<ConcurrentWebSocket>>;
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) {
    co_return R{nullptr, Error::New(fmt::format("failed to parse url {:?}: {}", RedactUrl(url_text),
                                                parsed.error().message()))};
  }
  boost::urls::url u = *parsed;
  // A path after a host always begins with "/"; Boost.URL still takes
  // "ws://2001:db8::1:8080/" apart as host "2001" and path "db8::1:8080/".
  if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/')) {
    co_return R{nullptr, Error::New(fmt::format("failed to parse url {:?}: invalid port after the "
                                                "host (an IPv6 address goes in brackets)",
                                                RedactUrl(url_text)))};
  }
  const std::string scheme(u.scheme());
  if (scheme == "ws") {
    u.set_scheme("http");
  } else if (scheme == "wss") {
    u.set_scheme("https");
  } else if (scheme != "http" && scheme != "https") {
    co_return R{nullptr, Error::New(fmt::format("unexpected url scheme: {:?}", scheme))};
  }
  for (const auto& [name, values] : headers) {
    if (!net::ValidHeaderName(name)) {
      co_return R{nullptr, Error::New(fmt::format("invalid header field name {:?}", name))};
    }
    for (const auto& v : values) {
      if (!net::ValidHeaderValue(v)) {
        co_return R{nullptr,
                    Error::New(fmt::format("invalid header field value for {:?}", name))};
      }
    }
  }
  if (ctx.Done()) co_return R{nullptr, ctx.Err()};

  auto ex = co_await asio::this_coro::executor;
  // The dial and the handshake are bounded only by the context.
  auto dialed = co_await (client.Dial(u) || ctx.Wait());
  if (dialed.index() == 1) co_return R{nullptr, ctx.Err()};
  auto [stream, dial_err] = std::move(std::get<0>(dialed));
  if (dial_err) co_return R{nullptr, dial_err};

  auto impl = std::visit(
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
  if (!impl) co_return R{nullptr, Error::New("websocket dial: no connection")};
  auto self = std::make_shared<ConcurrentWebSocket>(std::move(impl));
  Impl& im = *self->impl_;

  const std::string cookie = client.CookieHeader(u);
  http::response<http::string_body> answer;
  const std::string host = HostHeader(u);
  const std::string target = RequestTarget(u);
  boost::system::error_code ec;
  auto handshake = [&](auto& ws) -> asio::awaitable<boost::system::error_code> {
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
  auto shaken = co_await (im.Visit([&](auto& ws) { return handshake(ws); }) || ctx.Wait());
  if (shaken.index() == 1) {
    im.Abort();
    co_return R{nullptr, ctx.Err()};
  }
  ec = std::get<0>(shaken);
  for (const auto& field : answer) {
    im.response_headers[net::CanonicalHeaderKey(field.name_string())].emplace_back(field.value());
  }
  if (auto it = im.response_headers.find("Set-Cookie"); it != im.response_headers.end()) {
    client.StoreCookies(u, it->second);
  }
  if (ec) {
    im.Abort();
    if (answer.result_int() != 0 && answer.result() != http::status::switching_protocols) {
      co_return R{nullptr, Error::FromCode(ec, fmt::format("websocket handshake failed: server "
                                                           "answered HTTP {} {}",
                                                           answer.result_int(),
                                                           std::string(answer.reason())))};
    }
    co_return R{nullptr, Error::FromCode(ec, "websocket handshake failed: " + ec.message())};
  }
  im.Visit([](auto& ws) {
    ws.set_option(websocket::stream_base::timeout{kCloseWait, websocket::stream_base::none(),
                                                  false});
    ws.text(true);
    ws.auto_fragment(false);
    ws.write_buffer_bytes(kWriteBuffer);
  });
  self->SetReadLimit(kDefaultReadLimit);
  co_return R{std::move(self), {}};
}

void ConcurrentWebSocket::SetReadLimit(std::uint64_t limit) {
  impl_->read_limit = limit;
  // One byte of room: the limit itself is checked in Read, where the message
  // is whole, so a message of exactly `limit` bytes passes.
  const std::uint64_t room = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  impl_->Visit([room](auto& ws) { ws.read_message_max(room); });
}

asio::awaitable<Result<std::string_view>> ConcurrentWebSocket::Read(const Context& ctx) {
  using R = Result<std::string_view>;
  Impl& im = *impl_;
  if (ctx.Done()) co_return R{{}, ctx.Err()};
  auto on_cancel = ctx.OnDone([this] { SpawnClose(websocket::close_code::policy_error); });
  im.reading = true;
  boost::system::error_code ec;
  MessageBuffer& msg = im.message;
  msg.Clear();
  // Piece by piece, straight into the message buffer.
  do {
    const std::span<char> room = msg.Prepare(kReadPiece);
    auto [piece_ec, n] = co_await im.Visit([&](auto& ws) {
      return ws.async_read_some(asio::buffer(room.data(), room.size()), kUseTuple);
    });
    msg.Commit(n);
    ec = piece_ec;
  } while (!ec && !im.Visit([](auto& ws) { return ws.is_message_done(); }));
  im.reading = false;
  if (im.close_watchdog) im.close_watchdog->cancel();
  if (!ec) im.Visit([](auto& ws) { ResetInflater(ws); });
  if (ec) {
    if (ctx.Done()) co_return R{{}, Error::Wrap("failed to read: %w", ctx.Err())};
    co_return R{{}, Error::FromCode(ec)};
  }
  if (msg.Size() > im.read_limit) {
    SpawnClose(websocket::close_code::too_big);
    co_return R{{}, Error::New(fmt::format("read limited at {} bytes", im.read_limit + 1))};
  }
  co_return R{msg.View(), {}};
}

void ConcurrentWebSocket::SpawnClose(websocket::close_code code) {
  Spawn(impl_->ex, [](std::shared_ptr<ConcurrentWebSocket> self, websocket::close_code c) -> asio::awaitable<void> {
    co_await self->Close(c);
  }(shared_from_this(), code), "websocket close");
}

asio::awaitable<Error> ConcurrentWebSocket::WriteText(const Context& ctx, std::string_view text) {
  Impl& im = *impl_;
  auto err = co_await im.write_mu.Lock(ctx);
  if (err) co_return err;
  AsyncLockGuard turn(im.write_mu);
  if (im.close_started) co_return Error::New("websocket: write after close");
  // A context that ends mid-write leaves a half-sent frame: close the connection.
  auto on_expiry = ctx.OnDone([&im] { im.Abort(); });
  auto [ec, n] = co_await im.Visit(
      [&](auto& ws) { return ws.async_write(asio::buffer(text.data(), text.size()), kUseTuple); });
  if (ec) {
    if (ctx.Done()) co_return Error::Wrap("failed to write: %w", ctx.Err());
    co_return Error::FromCode(ec);
  }
  co_return Error();
}

asio::awaitable<Error> ConcurrentWebSocket::Close(websocket::close_code code,
                                                  std::string_view reason) {
  Impl& im = *impl_;
  if (im.close_started) co_return Error::New("websocket: close already sent");
  im.close_started = true;
  if (!im.IsOpen()) co_return Error::New("websocket: connection already closed");
  // The close frame waits behind a write in progress; bound the whole handshake.
  auto self = shared_from_this();
  asio::steady_timer watchdog(im.ex, kCloseWait);
  auto closed = co_await (im.Visit([&](auto& ws) {
                            return ws.async_close(
                                websocket::close_reason(code, std::string(reason)), kUseTuple);
                          }) ||
                          watchdog.async_wait(kUseTuple));
  Error result;
  if (closed.index() == 1) {
    result = Error::New("websocket: timed out waiting for the close handshake");
  } else if (auto [ec] = std::get<0>(closed); ec) {
    result = Error::FromCode(ec);
  }
  if (result) {
    im.Abort();
  } else if (im.reading) {
    // The waiting reader receives the peer's close frame; do not let it wait for ever.
    im.close_watchdog.emplace(im.ex, kCloseWait);
    im.close_watchdog->async_wait([weak = std::weak_ptr<ConcurrentWebSocket>(self)](
                                      boost::system::error_code ec) {
      if (auto s = weak.lock(); s && !ec) s->impl_->Abort();
    });
  }
  co_return result;
}

void ConcurrentWebSocket::Abort() {
  impl_->close_started = true;
  impl_->Abort();
}

const net::HeaderMap& ConcurrentWebSocket::HandshakeResponseHeaders() const {
  return impl_->response_headers;
}

}  // namespace vantrel::wss

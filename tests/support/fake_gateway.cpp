// The scripted WebVPN gateway.
#include "support/fake_gateway.hpp"

#include "common/event_loop.hpp"
#include "support/support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <future>
#include <map>
#include <mutex>

namespace vantrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Completions arrive as a tuple with the error code first, so a closed connection is a value to
// test and not an exception thrown through the coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr unsigned char kTlsHandshakeRecord = 0x16;
// 1,048,576 bytes. A longer body makes the read in Serve fail, which ends the connection with no
// answer and no recorded request.
constexpr std::uint64_t kMaxRequestBody = 1u << 20;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast comes first because tolower is undefined for a negative char, which a header
           // byte above 0x7f can be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Shared by the gateway object, its accept loop and its sessions, so it stays alive for coroutines
// that are still unwinding after the gateway object is gone.
struct FakeGateway::State {
  State(asio::any_io_executor executor, Handler h)
      : ex(executor), acceptor(executor), handler(std::move(h)) {}

  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  std::shared_ptr<asio::ssl::context> tls;
  Handler handler;

  // Guards requests only: Serve appends on the loop thread while Requests() copies from a test's
  // thread.
  mutable std::mutex mu;
  std::vector<GatewayRequest> requests;

  // Loop thread only: the connections still open, so the destructor can close them.
  std::map<std::uint64_t, std::shared_ptr<beast::tcp_stream>> open;
  std::uint64_t next_id = 0;
};

namespace {

using State = FakeGateway::State;

template <class Stream>
asio::awaitable<void> KeepWebSocket(websocket::stream<Stream&>& ws) {
  // Beast answers pings and the close frame only while a read is pending, so this loop is what
  // completes the client's close handshake. Messages are dropped, or the buffer would grow with
  // each one.
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    (void)n;
    if (ec) co_return;
    buffer.consume(buffer.size());
  }
}

template <class Stream>
asio::awaitable<void> Serve(std::shared_ptr<State> st, Stream& stream, bool tls) {
  // Kept across requests, because one read may already take in the start of the next request.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each turn of the loop makes a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    (void)n;
    if (ec) co_return;
    http::request<http::string_body> req = parser.release();

    GatewayRequest seen;
    seen.tls = tls;
    seen.method = std::string(req.method_string());
    seen.target = std::string(req.target());
    for (const auto& f : req) seen.headers.emplace_back(f.name_string(), f.value());
    seen.body = req.body();
    {
      // Recorded before the handler runs, so a client that has its answer finds the request in
      // Requests(). The lock is released first, so the handler may call Requests() too.
      std::lock_guard lock(st->mu);
      st->requests.push_back(seen);
    }
    GatewayReply reply = st->handler(seen);

    // The reply's modes are tried in the order WebSocket, hang, raw, plain response.
    // accept_websocket on a request that is no upgrade falls through to the others.
    if (reply.accept_websocket && websocket::is_upgrade(req)) {
      websocket::stream<Stream&> ws(stream);
      websocket::permessage_deflate pmd;
      pmd.server_enable = true;
      ws.set_option(pmd);
      auto [aec] = co_await ws.async_accept(req, kTuple);
      if (aec) co_return;
      co_await KeepWebSocket(ws);
      co_return;
    }

    if (reply.hang) {
      // Whatever comes next (most likely the client's close) ends the session.
      char byte = 0;
      auto [hec, hn] = co_await stream.async_read_some(asio::buffer(&byte, 1), kTuple);
      (void)hec;
      (void)hn;
      co_return;
    }
    if (!reply.raw.empty()) {
      auto [rec, rn] = co_await asio::async_write(stream, asio::buffer(reply.raw), kTuple);
      (void)rec;
      (void)rn;
      co_return;
    }

    // 11 is HTTP/1.1. The headers go in with insert, so a repeated name, such as two Set-Cookie
    // lines, stays as separate fields.
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    for (auto& [name, value] : reply.headers) res.insert(name, value);
    res.body() = std::move(reply.body);
    res.keep_alive(req.keep_alive());
    // Sets Content-Length from the body, so it has to follow the body assignment.
    res.prepare_payload();
    auto [wec, m] = co_await http::async_write(stream, res, kTuple);
    (void)m;
    if (wec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> Session(std::shared_ptr<State> st, tcp::socket socket) {
  auto conn = std::make_shared<beast::tcp_stream>(std::move(socket));
  const std::uint64_t id = st->next_id++;
  st->open[id] = conn;
  struct Unregister {
    State& st;
    std::uint64_t id;
    // Runs on each way out of the session, so the map never keeps a connection whose session has
    // ended.
    ~Unregister() { st.open.erase(id); }
  } unregister{*st, id};

  unsigned char first = 0;
  // Peeking leaves the byte in the socket, so the TLS handshake or the HTTP parser still reads the
  // stream from its start.
  auto [pec, n] = co_await conn->socket().async_receive(asio::buffer(&first, 1),
                                                        tcp::socket::message_peek, kTuple);
  if (pec || n == 0) co_return;
  if (st->tls && first == kTlsHandshakeRecord) {
    // Only refers to *conn, so closing the socket registered in open also ends a TLS session.
    asio::ssl::stream<beast::tcp_stream&> tls(*conn, *st->tls);
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (hec) co_return;
    co_await Serve(st, tls, true);
    co_return;
  }
  co_await Serve(st, *conn, false);
  boost::system::error_code ignored;
  conn->socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> Accept(std::shared_ptr<State> st) {
  for (;;) {
    auto [ec, socket] = co_await st->acceptor.async_accept(kTuple);
    if (ec) co_return;
    Spawn(st->ex, Session(st, std::move(socket)), "fake gateway session");
  }
}

}  // namespace

std::string GatewayRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

// The whole value must match: "WebSocket" counts, a list such as "websocket, h2c" does not.
bool GatewayRequest::IsWebSocketUpgrade() const {
  std::string upgrade = Header("Upgrade");
  std::transform(upgrade.begin(), upgrade.end(), upgrade.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return upgrade == "websocket";
}

FakeGateway::FakeGateway(asio::any_io_executor ex, Handler handler, std::optional<TlsCert> cert)
    : state_(std::make_shared<State>(ex, std::move(handler))) {
  if (cert) state_->tls = std::make_shared<asio::ssl::context>(MakeServerContext(*cert));
  // Port 0 lets the system pick a free port, so the number is known only after bind and is read
  // back below.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  // The socket is listening by now, so a client may connect as soon as the constructor returns,
  // even before the accept loop first runs.
  Spawn(ex, Accept(state_), "fake gateway accept");
}

FakeGateway::~FakeGateway() {
  // The acceptor and the map belong to the loop thread, so the closing is done there. Closing
  // cancels pending operations, but their coroutines resume later from the loop, so no entry is
  // erased while this iterates.
  RunThere(state_->ex, [st = state_] {
    boost::system::error_code ignored;
    st->acceptor.close(ignored);
    for (auto& [id, conn] : st->open) conn->socket().close(ignored);
  });
}

std::vector<GatewayRequest> FakeGateway::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace vantrel::testing

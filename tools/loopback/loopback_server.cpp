// Loopback tunnel server.
#include "tools/loopback/loopback_server.hpp"

#include "common/event_loop.hpp"
#include "common/base64.hpp"
#include "common/conn_id.hpp"
#include "common/log.hpp"
#include "proxy/forward_request.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/tcp_tuning.hpp"
#include "tunnel/tunnel_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <variant>

namespace vantrel::tools::loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Accepts WebSocket connections and plays the far end of a tunnel, opening real TCP connections on
// the client's behalf. Serve accepts a socket, ServeOne checks the HTTP upgrade and builds a
// Session, and Session::Run reads its messages one after another. An est message creates a Target,
// whose RunTarget coroutine connects and copies bytes to the client while WriteTarget drains the
// queue that OnData fills. Sessions, targets and their flags have no lock, so the executor must
// run their handlers one at a time; the mutex covers the records, the counter and the log. Listen
// has to succeed before Serve runs.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 32768;
constexpr std::uint8_t kSocksOk[] = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
constexpr std::uint8_t kSocksRefused[] = {0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
constexpr std::string_view kConnectOk = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr std::string_view kConnectFailed = "HTTP/1.1 502 Bad Gateway\r\n\r\n";

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// host:port with an optional bracketed IPv6 host.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  // The last colon separates the port, so the colons of an IPv6 host stay with it: [::1]:80 gives
  // ::1 and 80. An empty host is accepted, an empty port is not.
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host.assign(addr.substr(0, colon));
  port.assign(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

// The answer to a plain HTTP request that cannot be forwarded; the tunnelled connection ends.
std::string BadRequest(std::string_view why) {
  const std::string body = std::string(why) + "\n";
  return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Connects to the first of `endpoints` that answers, with `receive_buffer`
// bytes of receive buffer asked for before the handshake (0: the system's).
asio::awaitable<error_code> ConnectOrigin(tcp::socket& socket,
                                          const tcp::resolver::results_type& endpoints,
                                          int receive_buffer) {
  error_code ec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    error_code ignored;
    socket.close(ignored);
    socket.open(entry.endpoint().protocol(), ec);
    if (ec) continue;
    if (receive_buffer > 0) {
      socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer), ignored);
    }
    std::tie(ec) = co_await socket.async_connect(entry.endpoint(), kUseTuple);
    if (!ec || ec == asio::error::operation_aborted) break;
  }
  co_return ec;
}

}  // namespace

struct Session;

struct LoopbackServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor executor, LoopbackOptions o)
      : ex(executor), opt(std::move(o)), acceptor(executor) {}

  asio::any_io_executor ex;
  LoopbackOptions opt;
  tcp::acceptor acceptor;
  std::optional<asio::ssl::context> tls;
  // Sessions run on the loops of `opt.session_loops` (this one when empty),
  // taken in turn; the set and the accept order are guarded by `mu`.
  std::set<std::shared_ptr<Session>> sessions;
  std::vector<std::weak_ptr<Session>> accepted;
  std::atomic<bool> stopped{false};
  std::size_t next_loop = 0;

  mutable std::mutex mu;  // guards what tests read from other threads
  std::vector<std::string> received;
  std::vector<net::HeaderMap> handshakes;
  std::size_t tunnels = 0;
  std::ofstream event_log;  // open when opt.log_path is set

  void Record(std::string_view text) {
    if (!opt.record) return;
    {
      std::lock_guard lock(mu);
      received.emplace_back(text);
    }
    if (opt.on_record) opt.on_record();
  }

  void LogEvent(const json::object& event) {
    std::lock_guard lock(mu);
    if (!event_log.is_open()) return;
    event_log << json::serialize(event) << '\n';
    event_log.flush();
  }

  asio::awaitable<void> ServeOne(tcp::socket socket);
};

// One target connection of a tunnel.
struct Target {
  explicit Target(asio::any_io_executor ex) : socket(ex), outbound(ex, 16) {}
  ConnId id;
  std::int64_t type = 0;
  std::string addr;
  std::string header_block;  // plain HTTP: written before the body
  std::optional<proxy::BodyReframer> body;  // plain HTTP: frames the body for the origin
  std::string refused;               // plain HTTP: why the request cannot be forwarded
  tcp::socket socket;
  asio::experimental::channel<void(error_code, std::string)> outbound;
  bool finished = false;
};

struct Session : std::enable_shared_from_this<Session> {
  Session(std::shared_ptr<LoopbackServer::Impl> s, std::shared_ptr<tunnel::TunnelSocket> w)
      : server(std::move(s)), ws(std::move(w)) {
    room_turn.try_send(error_code{});
  }

  std::shared_ptr<LoopbackServer::Impl> server;
  // The same socket and writer as the client's: messages are queued and go
  // out in batches, so the server is never the slower end of a benchmark.
  std::shared_ptr<tunnel::TunnelSocket> ws;
  std::map<ConnId, std::shared_ptr<Target>> targets;
  bool closing = false;
  // The turn to wait for room in the writer's queue (one token): targets
  // line up for it, so that each step of the writer wakes the first of them,
  // not every target of the tunnel (see SendData).
  asio::experimental::channel<void(error_code)> room_turn{ws->executor(), 1};

  // Messages of one target go in its own lane of the writer, which takes the
  // lanes in turn: a small answer does not wait behind a bulk download.
  error_code Send(const ConnId& stream, std::string text) {
    if (closing) return asio::error::operation_aborted;
    return ws->Send(tunnel::Outgoing{stream, false, std::move(text)});
  }

  void Close() {
    if (closing) return;
    closing = true;
    Spawn(ws->executor(), [](std::shared_ptr<Session> self) -> asio::awaitable<void> {
      co_await self->ws->Close(websocket::close_code::normal);
    }(shared_from_this()), "loopback close");
  }

  // Queues a "data" message of `t` with `bytes` once it is the target's turn
  // and the writer's queue has room, then passes the turn on. The check and
  // the message it lets through are one step: thousands of targets woken at
  // once would otherwise all find the same room and overfill the queue.
  asio::awaitable<error_code> SendData(std::shared_ptr<Target> t,
                                       std::span<const std::uint8_t> bytes) {
    // A free turn is taken at once, without a trip through the loop.
    if (!room_turn.try_receive([](error_code) {})) co_await room_turn.async_receive(kUseTuple);
    co_await ws->WaitForRoom();
    error_code sent = asio::error::operation_aborted;
    if (!t->finished) sent = Send(t->id, tunnel::EncodeData(t->id, tunnel::kTagData, bytes));
    room_turn.try_send(error_code{});
    co_return sent;
  }

  // By value: the caller's reference may be the table entry erased below.
  void Finish(std::shared_ptr<Target> t, bool tell) {
    if (t->finished) return;
    t->finished = true;
    targets.erase(t->id);
    t->outbound.close();
    error_code ignored;
    t->socket.shutdown(tcp::socket::shutdown_both, ignored);
    t->socket.close(ignored);
    if (tell) {
      Send(t->id, tunnel::EncodeFinish(t->id));
    }
  }

  // Connects, answers as the proxy type says, then copies target -> client.
  asio::awaitable<void> RunTarget(std::shared_ptr<Target> t) {
    if (!t->refused.empty()) {
      Send(t->id, tunnel::EncodeData(t->id, tunnel::kTagData, Bytes(BadRequest(t->refused))));
      co_return Finish(t, true);
    }
    std::string host, port;
    error_code ec = asio::error::invalid_argument;
    if (SplitHostPort(t->addr, host, port)) {
      tcp::resolver resolver(ws->executor());
      auto [rec, endpoints] = co_await resolver.async_resolve(host, port, kUseTuple);
      ec = rec;
      if (!ec) {
        // An origin's data waits in this buffer for its turn in the tunnel. Each
        // connection asks for its share when it is made (existing ones keep
        // theirs), so a burst of N streams holds about twice the shared bytes
        // times 1 + ln(N / 128): under 300 MiB for 5,000 streams, where the
        // system's sizes held 540 MiB and counting.
        const int buffer = tunnel::ReceiveBufferShare(targets.size());
        ec = co_await ConnectOrigin(t->socket, endpoints, buffer);
      }
    }
    if (t->finished) co_return;
    if (ec) {
      if (t->type == tunnel::kProxyTypeSocks5) {
        Send(t->id, tunnel::EncodeData(t->id, tunnel::kTagData, kSocksRefused));
      } else if (t->type == tunnel::kProxyTypeHttps) {
        Send(t->id, tunnel::EncodeData(t->id, tunnel::kTagData, Bytes(kConnectFailed)));
      }
      Finish(t, true);
      co_return;
    }
    Spawn(ws->executor(), WriteTarget(shared_from_this(), t), "loopback target writer");
    if (t->type == tunnel::kProxyTypeSocks5) {
      Send(t->id, tunnel::EncodeData(t->id, tunnel::kTagData, kSocksOk));
    } else if (t->type == tunnel::kProxyTypeHttps) {
      Send(t->id, tunnel::EncodeData(t->id, tunnel::kTagData, Bytes(kConnectOk)));
    } else {
      const bool abort = server->opt.http_abort;
      Send(t->id, tunnel::EncodeData(t->id, abort ? tunnel::kTagAbort : tunnel::kTagContinue, {}));
      if (abort) {
        Finish(t, false);
        co_return;
      }
    }
    const bool gather = server->opt.message_bytes > kChunk;
    std::vector<std::uint8_t> buf(std::max<std::size_t>(1, server->opt.message_bytes));
    while (!t->finished) {
      auto [rec, n] = gather ? co_await asio::async_read(t->socket, asio::buffer(buf), kUseTuple)
                             : co_await t->socket.async_read_some(asio::buffer(buf), kUseTuple);
      // A gathered message goes out even when the target ended before it was full.
      if (n > 0 && !t->finished && co_await SendData(t, {buf.data(), n})) break;
      if (rec || t->finished) break;
    }
    Finish(t, true);
  }

  static asio::awaitable<void> WriteTarget(std::shared_ptr<Session> self, std::shared_ptr<Target> t) {
    if (!t->header_block.empty()) {
      auto [ec, n] = co_await asio::async_write(t->socket, asio::buffer(t->header_block), kUseTuple);
      if (ec) co_return self->Finish(t, true);
    }
    while (true) {
      auto [ec, data] = co_await t->outbound.async_receive(kUseTuple);
      // The channel is closed by Finish alone, so nothing is left to clean up.
      if (ec) co_return;
      auto [wec, n] = co_await asio::async_write(t->socket, asio::buffer(data), kUseTuple);
      if (wec) co_return self->Finish(t, true);
    }
  }

  void OnEst(const tunnel::MessageView& msg, const ConnId& id) {
    boost::system::error_code ec;
    const json::value v = json::parse(msg.Data(), ec);
    if (ec || !v.is_object()) return;
    const auto& o = v.get_object();
    auto t = std::make_shared<Target>(ws->executor());
    t->id = id;
    if (const auto* p = o.if_contains("proxy_type"); p && p->is_int64()) t->type = p->get_int64();
    if (const auto* a = o.if_contains("addr"); a && a->is_string()) t->addr = a->get_string();
    if (t->type == tunnel::kProxyTypeHttp) {
      if (const auto* b = o.if_contains("base64"); b && b->is_string()) {
        if (auto block = base64::Decode(b->get_string())) t->header_block.assign(block->begin(), block->end());
      }
      // Forwarded as a proxy does: origin-form request line, connection fields dropped, the
      // body framed as the request says and the exchange over with the response.
      auto forwarded = proxy::ForwardRequest(t->header_block, t->addr);
      if (!forwarded) {
        t->refused = forwarded.error().text;
      } else {
        t->header_block = std::move(forwarded->head);
        t->body.emplace(*forwarded);
      }
    }
    targets[id] = t;
    {
      std::lock_guard lock(server->mu);
      ++server->tunnels;
    }
    Spawn(ws->executor(), [](std::shared_ptr<Session> self, std::shared_ptr<Target> target) -> asio::awaitable<void> {
      co_await self->RunTarget(std::move(target));
    }(shared_from_this(), t), "loopback target");
  }

  asio::awaitable<void> OnData(const ConnId& id, const tunnel::ServerData& data) {
    const auto it = targets.find(id);
    if (it == targets.end()) co_return;
    auto t = it->second;
    std::string bytes;
    if (t->body) {
      // A body that does not fit its framing must not reach the origin as if it were whole.
      auto framed = data.tag == tunnel::kTagBodyEnd ? t->body->End() : t->body->Feed(data.data);
      if (!framed) co_return Finish(t, true);
      bytes = *std::move(framed);
    } else if (data.tag != tunnel::kTagBodyEnd) {
      bytes.assign(data.data.begin(), data.data.end());
    }
    if (bytes.empty()) co_return;
    // A full queue holds the reader: backpressure towards the client.
    co_await t->outbound.async_send(error_code{}, std::move(bytes), kUseTuple);
  }

  asio::awaitable<void> Run() {
    if (server->opt.version_answer) {
      const auto sent = Send({}, *server->opt.version_answer);
      if (sent) co_return;
    }
    tunnel::ServerData data;
    bool first = true;
    while (true) {
      auto read = co_await ws->Read();
      if (!read) {
        if (server->event_log.is_open()) {
          server->LogEvent({{"event", "closed"},
                            {"code", static_cast<std::int64_t>(ws->PeerCloseCode())},
                            {"error", read.error().message()}});
        }
        break;
      }
      const std::string_view text = *read;
      server->Record(text);
      if (server->event_log.is_open()) {
        server->LogEvent({{"event", "message"}, {"text", ws->GotText()}, {"data", text}});
      }
      if (first) {  // the client's version record
        first = false;
        continue;
      }
      error_code data_err;
      auto msg = tunnel::DecodeMessage(text, data, data_err);
      if (!msg) continue;
      auto parsed = ParseConnId(msg->id);
      if (!parsed) continue;
      const ConnId id = *parsed;
      if (msg->type == tunnel::kTypeEst) {
        OnEst(*msg, id);
      } else if (msg->type == tunnel::kTypeData) {
        if (!data_err) co_await OnData(id, data);
      } else if (msg->type == tunnel::kTypeFinish) {
        if (auto it = targets.find(id); it != targets.end()) Finish(it->second, false);
      }
    }
    closing = true;
    auto open = targets;
    for (auto& [id, t] : open) Finish(t, false);
  }
};

asio::awaitable<void> LoopbackServer::Impl::ServeOne(tcp::socket socket) {
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto handshake = [&](auto& stream) -> asio::awaitable<bool> {
    auto [ec, n] = co_await http::async_read(stream, buffer, req, kUseTuple);
    if (ec) co_return false;
    net::HeaderMap headers;
    for (const auto& f : req) headers[net::CanonicalHeaderKey(f.name_string())].emplace_back(f.value());
    {
      std::lock_guard lock(mu);
      if (opt.record) handshakes.push_back(headers);
    }
    if (opt.record && opt.on_record) opt.on_record();
    if (event_log.is_open()) {
      json::array sent;
      for (const auto& f : req) sent.push_back(json::array{f.name_string(), f.value()});
      LogEvent({{"event", "handshake"}, {"target", req.target()}, {"headers", std::move(sent)}});
    }
    if (!opt.key.empty() && (req["Key"] != opt.key)) {
      http::response<http::string_body> res{http::status::unauthorized, req.version()};
      res.body() = "bad key";
      res.prepare_payload();
      co_await http::async_write(stream, res, kUseTuple);
      co_return false;
    }
    co_return websocket::is_upgrade(req);
  };
  auto start = [&](net::Stream stream) -> asio::awaitable<void> {
    auto ws = co_await tunnel::TunnelSocket::Accept(std::move(stream), req, std::uint64_t{1} << 29);
    if (!ws || stopped) co_return;
    auto session = std::make_shared<Session>(self, std::move(*ws));
    {
      std::lock_guard lock(mu);
      sessions.insert(session);
      accepted.push_back(session);
    }
    co_await session->Run();
    std::lock_guard lock(mu);
    sessions.erase(session);
  };
  if (tls) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
    if (ec) co_return;
    const bool upgraded = co_await handshake(stream);
    if (!upgraded) co_return;
    co_await start(net::Stream(std::move(stream)));
  } else {
    beast::tcp_stream stream(std::move(socket));
    const bool upgraded = co_await handshake(stream);
    if (!upgraded) co_return;
    co_await start(net::Stream(std::move(stream)));
  }
}

LoopbackServer::LoopbackServer(asio::any_io_executor ex, LoopbackOptions options)
    : impl_(std::make_shared<Impl>(ex, std::move(options))) {}

// Gives up one reference and stops nothing: Serve and the sessions hold their own, so Stop has to
// be called first to end them.
LoopbackServer::~LoopbackServer() = default;

Outcome<void> LoopbackServer::Listen() {
  auto& im = *impl_;
  std::string host, port;
  if (!SplitHostPort(im.opt.listen, host, port)) {
    return Failure::Text("bad listen address \"" + im.opt.listen + "\"");
  }
  error_code ec;
  const auto address = asio::ip::make_address(host.empty() ? "127.0.0.1" : host, ec);
  if (ec) return Failure(ec, "bad listen host \"" + host + "\": " + ec.message());
  const tcp::endpoint ep(address, static_cast<std::uint16_t>(std::stoi(port)));
  im.acceptor.open(ep.protocol(), ec);
  if (!ec) im.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) im.acceptor.bind(ep, ec);
  if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Failure(ec, "listen tcp " + im.opt.listen + ": " + ec.message());
  if (!im.opt.log_path.empty()) {
    im.event_log.open(im.opt.log_path, std::ios::out | std::ios::trunc);
    if (!im.event_log) {
      return Failure::Text("cannot open the message log \"" + im.opt.log_path + "\"");
    }
  }
  if (!im.opt.tls_cert_pem.empty()) {
    auto& ctx = im.tls.emplace(asio::ssl::context::tls_server);
    ctx.use_certificate_chain(asio::buffer(im.opt.tls_cert_pem), ec);
    if (!ec) ctx.use_private_key(asio::buffer(im.opt.tls_key_pem), asio::ssl::context::pem, ec);
    if (ec) return Failure(ec, "loading the TLS certificate: " + ec.message());
  }
  return {};
}

std::uint16_t LoopbackServer::Port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

asio::awaitable<void> LoopbackServer::Serve() {
  auto im = impl_;
  while (!im->stopped) {
    const auto& loops = im->opt.session_loops;
    asio::any_io_executor at = im->ex;
    if (!loops.empty()) at = loops[im->next_loop++ % loops.size()];
    // Accepted straight onto the session's loop.
    auto [ec, socket] = co_await im->acceptor.async_accept(at, kUseTuple);
    if (ec) {
      if (im->stopped || ec == asio::error::operation_aborted) break;
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    Spawn(at, im->ServeOne(std::move(socket)), "loopback session");
  }
}

namespace {

// Each session closes on its own loop.
void CloseOnItsLoop(const std::shared_ptr<Session>& s) {
  asio::post(s->ws->executor(), [s] { s->Close(); });
}

}  // namespace

void LoopbackServer::Stop() {
  asio::post(impl_->ex, [im = impl_] {
    im->stopped = true;
    error_code ignored;
    im->acceptor.close(ignored);
    std::lock_guard lock(im->mu);
    for (auto& s : im->sessions) CloseOnItsLoop(s);
  });
}

void LoopbackServer::CloseTunnels() {
  std::lock_guard lock(impl_->mu);
  for (auto& s : impl_->sessions) CloseOnItsLoop(s);
}

bool LoopbackServer::CloseTunnel(std::size_t index) {
  std::lock_guard lock(impl_->mu);
  if (index >= impl_->accepted.size()) return false;
  auto s = impl_->accepted[index].lock();
  if (!s) return false;
  CloseOnItsLoop(s);
  return true;
}

// A copy made under the lock, so the caller can read it while messages keep arriving. Empty unless
// opt.record is set.
std::vector<std::string> LoopbackServer::Received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::vector<net::HeaderMap> LoopbackServer::Handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

// A running total over all sessions, refused requests included; it does not fall when a target
// finishes.
std::size_t LoopbackServer::TunnelCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tunnels;
}

}  // namespace vantrel::tools::loopback

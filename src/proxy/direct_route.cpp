// Direct dials and local relays.
#include "proxy/direct_route.hpp"

#include "common/log.hpp"
#include "net/http_server.hpp"
#include "net/transport.hpp"
#include "proxy/conn_records.hpp"
#include "proxy/forward_request.hpp"
#include "proxy/http_utils.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include <charconv>
#include <memory>
#include <unordered_set>
#include <vector>

namespace vantrel::proxy {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kCopyChunk = 32768;

constexpr std::string_view kDirectRoute = "direct route";
constexpr std::string_view kDirectEnded = "direct route ended";
constexpr std::string_view kConnectOk = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr std::string_view kConnectFailed =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::vector<net::HeaderField> RefusalFields() {
  return {net::HeaderField{"Content-Type", "text/plain; charset=utf-8"},
          net::HeaderField{"Connection", "close"}};
}

// Counts the connection in the table, and with the observer, for as long as it lives.
class Counted {
 public:
  Counted(ConnRecord& record, const std::string& target, std::int64_t type,
          DirectObserver* observer)
      : record_(record), status_{target + std::string(kDirectSuffix), true, type},
        observer_(observer) {
    record_.Update(status_);
    if (observer_) observer_->Opened(this, target, type, bytes_);
  }
  ~Counted() {
    if (observer_) observer_->Closed(this);
    status_.is_new = false;
    record_.Update(status_);
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

  tunnel::StreamBytes* bytes() const { return bytes_.get(); }

 private:
  ConnRecord& record_;
  ConnStatus status_;
  DirectObserver* observer_;
  std::shared_ptr<tunnel::StreamBytes> bytes_ = std::make_shared<tunnel::StreamBytes>();
};

// The two sockets of one direct connection. A failure on either side cancels everything
// pending on both, and both are reset on close, so a cut transfer never looks complete.
struct Pair {
  tcp::socket& app;
  tcp::socket& target;
  tunnel::StreamBytes* bytes = nullptr;  // payload relayed so far
  bool failed = false;
  bool over = false;  // plain HTTP: the exchange ended (answered, or the application left)

  void Fail() {
    if (over) return;
    failed = true;
    Cancel();
  }
  void End() {
    over = true;
    Cancel();
  }
  void Cancel() {
    error_code ignored;
    app.cancel(ignored);
    target.cancel(ignored);
  }
  void Close() {
    error_code ignored;
    for (tcp::socket* s : {&app, &target}) {
      if (failed) s->set_option(asio::socket_base::linger(true, 0), ignored);
      s->close(ignored);
    }
  }
};

// The direct connections of this thread's loop, so that a stop can reset them.
thread_local std::unordered_set<Pair*> live_pairs;

// Lists a pair for as long as it relays.
class Listed {
 public:
  explicit Listed(Pair& pair) : pair_(pair) { live_pairs.insert(&pair_); }
  ~Listed() { live_pairs.erase(&pair_); }
  Listed(const Listed&) = delete;
  Listed& operator=(const Listed&) = delete;

 private:
  Pair& pair_;
};

// Copies `from` to `to` until `from` ends its stream (passed on as a half close) or something
// fails. It holds no buffer while `from` is silent: it waits until bytes are readable.
asio::awaitable<void> Copy(tcp::socket& from, tcp::socket& to, Pair& pair) {
  std::unique_ptr<std::uint8_t[]> chunk;  // not zero-filled: the read overwrites what is sent
  while (true) {
    auto [wait_ec] = co_await from.async_wait(tcp::socket::wait_read, kUseTuple);
    // A cancel finds nothing to cut when this step's completion is already queued: the pair's
    // state is what stops the copy.
    if (wait_ec || pair.failed || pair.over) break;
    if (!chunk) chunk = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyChunk);
    error_code ec;
    const std::size_t n = from.read_some(asio::buffer(chunk.get(), kCopyChunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::eof) {
      to.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    if (ec) break;
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(chunk.get(), n), kUseTuple);
    if (wec) break;
    if (pair.bytes) (&from == &pair.app ? pair.bytes->up : pair.bytes->down) += written;
    if (pair.failed || pair.over) break;
    chunk.reset();
  }
  pair.Fail();
}

asio::awaitable<error_code> WriteAll(tcp::socket& socket, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kUseTuple);
  co_return ec;
}

std::string Socks5Reply(std::uint8_t code) {
  return std::string{'\x05', static_cast<char>(code), '\x00', '\x01', '\0', '\0', '\0', '\0',
                     '\0', '\0'};
}

// Sends the request body to the origin as its framing says, then watches the application until
// it closes or the origin has answered. A body that breaks its framing, or an application that
// breaks off, breaks the request off: the origin never takes a cut body for a whole one.
asio::awaitable<void> SendBody(net::ServerRequest& r, const ForwardedHead& head, Pair& pair,
                               const std::string& addr) {
  BodyReframer reframer(head);
  std::vector<std::uint8_t> chunk(kCopyChunk);
  while (true) {
    auto got = co_await r.ReadBody(chunk);
    if (pair.over || pair.failed) co_return;
    if (!got) {
      log::Trace(kDirectEnded, {log::F("address", addr), log::F("error", got.error().text)});
      co_return pair.Fail();
    }
    auto framed = *got == 0 ? reframer.End() : reframer.Feed({chunk.data(), *got});
    if (!framed) {
      log::Trace(kDirectEnded, {log::F("address", addr), log::F("error", framed.error().text)});
      co_return pair.Fail();
    }
    if (!framed->empty()) {
      const error_code ec = co_await WriteAll(pair.target, *framed);
      if (pair.over || pair.failed) co_return;
      if (ec) co_return pair.Fail();
      if (pair.bytes) pair.bytes->up += *got;
    }
    if (*got == 0) break;
  }
  // An application that closes while the origin still works on the answer ends the exchange,
  // so an origin that keeps its connection is not held for nobody. Bytes it sends meanwhile (a
  // pipelined request) are not for this exchange: watching stops.
  while (true) {
    auto [wait_ec] = co_await pair.app.async_wait(tcp::socket::wait_read, kUseTuple);
    if (pair.over || pair.failed) co_return;
    std::uint8_t probe = 0;
    error_code ec = wait_ec;
    std::size_t n = 0;
    if (!ec) n = pair.app.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::eof || (!ec && n == 0)) {
      pair.End();
    } else if (ec) {
      pair.Fail();
    }
    co_return;
  }
}

// Copies the origin's answer to the application until the origin ends it.
asio::awaitable<void> CopyAnswer(Pair& pair) {
  co_await Copy(pair.target, pair.app, pair);
  if (!pair.failed) pair.End();  // stops the body or the watch of the application
}

}  // namespace

std::uint8_t Socks5ReplyCode(const error_code& ec) {
  if (ec == asio::error::network_unreachable) return 0x03;
  // A dial's own time limit ends it with Beast's timeout rather than the system's.
  if (ec == asio::error::host_unreachable || ec == asio::error::timed_out ||
      ec == boost::beast::error::timeout || ec == asio::error::host_not_found ||
      ec == asio::error::host_not_found_try_again || ec == asio::error::no_data) {
    return 0x04;
  }
  if (ec == asio::error::connection_refused) return 0x05;
  if (ec == asio::error::address_family_not_supported) return 0x08;
  return 0x01;
}

asio::awaitable<Outcome<tcp::socket>> DialDirect(std::string_view addr,
                                                 std::chrono::steady_clock::duration limit) {
  std::string_view host = addr;
  std::string_view port_text;
  if (const auto colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port_text = addr.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::uint16_t port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (host.empty() || port == 0 || ec != std::errc() ||
      end != port_text.data() + port_text.size()) {
    co_return Failure::Text("dial tcp " + std::string(addr) + ": bad address");
  }
  net::Transport transport;
  transport.proxy = {};  // a direct route never goes through a proxy of the environment
  auto dialled = co_await transport.DialTcp(std::string(host), port, limit);
  if (!dialled) co_return std::move(dialled).error();
  auto& stream = std::get<net::TcpStream>(*dialled);
  stream.expires_never();
  tcp::socket socket = stream.release_socket();
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // The relay reads only once a wait says bytes are there.
  socket.non_blocking(true, ignored);
  co_return socket;
}

asio::awaitable<void> ServeDirect(tcp::socket& conn, std::int64_t proxy_type,
                                  ProxyRequest request, ConnRecord& record,
                                  DirectObserver* observer) {
  const bool socks5 = proxy_type == tunnel::kProxyTypeSocks5;
  log::Trace(kDirectRoute, {log::F("address", request.addr)});
  const Counted counted(record, request.addr, proxy_type, observer);
  error_code ignored;
  auto dialled = co_await DialDirect(request.addr);
  if (!dialled) {
    log::Trace(kDirectEnded,
               {log::F("address", request.addr), log::F("error", dialled.error().text)});
    const std::string refusal =
        socks5 ? Socks5Reply(Socks5ReplyCode(dialled.error().code)) : std::string(kConnectFailed);
    co_await WriteAll(conn, refusal);
    conn.shutdown(tcp::socket::shutdown_send, ignored);
    conn.close(ignored);
    co_return;
  }
  tcp::socket target = std::move(*dialled);
  Pair pair{conn, target, counted.bytes()};
  const Listed listed(pair);
  const std::string accepted = socks5 ? Socks5Reply(0x00) : std::string(kConnectOk);
  if (co_await WriteAll(conn, accepted)) pair.failed = true;
  if (!pair.failed && !request.first_data.empty()) {
    const std::string_view first(reinterpret_cast<const char*>(request.first_data.data()),
                                 request.first_data.size());
    if (co_await WriteAll(target, first)) pair.failed = true;
    if (!pair.failed) pair.bytes->up += first.size();
  }
  if (!pair.failed) co_await (Copy(conn, target, pair) && Copy(target, conn, pair));
  pair.Close();
}

asio::awaitable<void> ForwardDirect(net::ResponseWriter& w, net::ServerRequest& r,
                                    const std::string& addr, const std::string& counted,
                                    ConnRecord& record, DirectObserver* observer) {
  std::string block;
  HttpRequestHeader(block, r);
  auto head = ForwardRequest(block, addr);
  if (!head) {
    co_await w.Reply(400, RefusalFields(), head.error().text);
    co_return;
  }
  log::Trace(kDirectRoute, {log::F("address", addr)});
  const Counted count(record, counted, tunnel::kProxyTypeHttp, observer);
  auto dialled = co_await DialDirect(addr);
  if (!dialled) {
    log::Trace(kDirectEnded, {log::F("address", addr), log::F("error", dialled.error().text)});
    co_await w.Reply(502, RefusalFields(), dialled.error().text);
    co_return;
  }
  tcp::socket origin = std::move(*dialled);
  net::TakenConnection conn = w.TakeOver();
  Pair pair{conn.Socket(), origin, count.bytes()};
  const Listed listed(pair);
  if (co_await WriteAll(origin, head->head)) {
    pair.failed = true;
  } else {
    co_await (SendBody(r, *head, pair, addr) && CopyAnswer(pair));
  }
  pair.Close();
}

void ResetDirectConnections() {
  // Fail cancels the pair's waits; each relay then closes its sockets with a reset.
  for (Pair* pair : std::vector<Pair*>(live_pairs.begin(), live_pairs.end())) pair->Fail();
}

}  // namespace vantrel::proxy

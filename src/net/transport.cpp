// Dialling: name lookup, TCP connect with fast fallback, proxy CONNECT, TLS handshake.
#include "net/transport.hpp"

#include "net/errors.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <exception>
#include <memory>
#include <optional>

// GCC 12 miscompiles some coroutines with co_await inside conditions or return statements
// (double destruction, resumption of a finished frame). So every co_await here stands alone:
// its result goes into a local first.

namespace vantrel::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Opens a connection to a URL's host and returns it as a plain or TLS Stream. Transport::Dial runs
// DialTarget, which chooses between a direct DialTcp and a CONNECT tunnel through a proxy, then
// adds TLS for https and wss. DialTcp resolves the name in DialHost and tries the addresses one by
// one, or races two address families. Each stage gets the time its predecessors left over, and
// stream timers are cleared before a stream is handed on. I/O errors arrive as tuple values and
// travel as Outcome failures, while Guarded converts standard exceptions at the two public entry
// points.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// The shortest share of the dial time one address of several gets.
constexpr auto kMinAddressTime = std::chrono::seconds(2);

Failure Fail(std::string message, boost::system::error_code ec = {}) {
  return Failure(ec, std::move(message));
}

// The text of an I/O error, lower case first as in "connection refused".
std::string Describe(const boost::system::error_code& ec) {
  // Beast reports its own code when a stream's timer fires, which is how the deadlines set by
  // ExpireAfter show up here.
  if (ec == beast::error::timeout) return "i/o timeout";
  if (ec == asio::error::operation_aborted) return "operation was canceled";
  if (ec == asio::error::eof) return "connection closed by peer";
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string AddressText(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), ep.port());
}

// Reads the state of the calling coroutine chain, which an awaited child shares. Callers need it
// because the error code of one operation does not tell whether the whole dial was cancelled or
// only that operation ended.
asio::awaitable<bool> Cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

void SetKeepAlive(tcp::socket& socket, std::chrono::seconds period) {
  // A zero or negative period leaves the socket's keep-alive setting untouched.
  if (period <= std::chrono::seconds::zero()) return;
  boost::system::error_code ec;
  socket.set_option(tcp::socket::keep_alive(true), ec);
  if (ec) return;
  // The same period serves as idle time and probe interval: with 15, the first probe goes out
  // after 15 quiet seconds and unanswered ones repeat every 15. Errors are ignored here, because a
  // connection without these settings still works.
  const int secs = static_cast<int>(period.count());
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
#endif
}

// One TCP connection attempt to one address, bounded by limit. The error text names the address,
// which matters when a host has several.
asio::awaitable<Outcome<Stream>> ConnectOne(tcp::endpoint ep, Clock::duration limit,
                                           std::chrono::seconds keep_alive) {
  TcpStream stream(co_await asio::this_coro::executor);
  // The timer must be set before the connect starts. On expiry Beast closes the socket and the
  // connect ends with its timeout error.
  ExpireAfter(stream, limit);
  auto [ec] = co_await stream.async_connect(ep, kUseTuple);
  if (ec) co_return Fail(fmt::format("dial tcp {}: {}", AddressText(ep), Describe(ec)), ec);
  // The deadline belongs to the connect alone. Left in place, it would later abort reads and
  // writes on a healthy connection.
  stream.expires_never();
  SetKeepAlive(stream.socket(), keep_alive);
  // Small writes (one tunnel message each) go out at once, not after the peer's delayed ACK.
  boost::system::error_code nodelay_ec;
  stream.socket().set_option(tcp::no_delay(true), nodelay_ec);
  co_return Stream(std::in_place_type<TcpStream>, std::move(stream));
}

// Tries the addresses one after the other; each gets an equal share of the time left (at
// least kMinAddressTime), so one silent address does not use up the whole dial time.
// Fails with the first address's error.
asio::awaitable<Outcome<Stream>> DialSerial(std::vector<tcp::endpoint> addresses,
                                           Clock::duration limit,
                                           std::chrono::seconds keep_alive) {
  const auto start = Clock::now();
  std::optional<Failure> first;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const auto left = LeftOf(limit, start);
    // The first address is tried even with no time left, so the caller gets an error from a real
    // attempt. Later addresses are skipped once the time is used up.
    if (first && left <= Clock::duration::zero()) break;
    auto attempt = left;
    if (limit != kNoTimeLimit && i + 1 < addresses.size()) {
      // With 12 seconds and three addresses, the first gets 4. If it times out, the second gets 8
      // / 2 = 4 and the last one the remaining 4. With only 3 seconds, the first share of 1 is
      // raised to 2, and the second address gets the 1 second that is left.
      auto share = left / static_cast<long>(addresses.size() - i);
      if (share < kMinAddressTime) share = std::min<Clock::duration>(kMinAddressTime, left);
      attempt = share;
    }
    auto r = co_await ConnectOne(addresses[i], attempt, keep_alive);
    if (r) co_return r;
    if (!first) first = std::move(r).error();
    // A cancelled dial must not move on to the next address as if only this one had failed.
    const bool cancelled = co_await Cancelled();
    if (cancelled) break;
  }
  co_return first ? *std::move(first) : Fail("dial tcp: no address");
}

// The primary family's attempts; a failure starts the fallback family at once.
asio::awaitable<Outcome<Stream>> DialPrimary(std::vector<tcp::endpoint> addresses,
                                             Clock::duration limit,
                                             std::chrono::seconds keep_alive,
                                             asio::steady_timer& start_fallback) {
  auto r = co_await DialSerial(std::move(addresses), limit, keep_alive);
  // Cancelling the timer ends the wait in DialFallback early, so the other family does not sit out
  // the rest of its delay after the primary has already failed.
  if (!r) start_fallback.cancel();
  co_return r;
}

asio::awaitable<Outcome<Stream>> DialFallback(std::vector<tcp::endpoint> addresses,
                                             Clock::duration limit,
                                             std::chrono::seconds keep_alive,
                                             asio::steady_timer& start) {
  const auto since = Clock::now();  // the wait counts against the limit too
  // The result is ignored because expiry and cancellation of the timer both mean "start now".
  // Cancellation of the dial itself looks the same here, which is why it is checked separately
  // below.
  auto [ec] = co_await start.async_wait(kUseTuple);  // expiry or the primary's failure
  (void)ec;
  const bool cancelled = co_await Cancelled();
  if (cancelled) co_return Fail("dial tcp: fallback canceled");
  // After a wait of 300 ms, a limit of 10 seconds leaves 9.7 for the connection attempts.
  auto r = co_await DialSerial(std::move(addresses), LeftOf(limit, since), keep_alive);
  co_return std::move(r);
}

// Completes the parallel dial at the first success, letting failures wait for the other.
struct FirstSuccess {
  asio::cancellation_type_t operator()(const std::exception_ptr& e,
                                       const Outcome<Stream>& r) const {
    // An exception counts as a failure. Returning none leaves the other branch running, while
    // terminal cancels it, since its connection is no longer needed.
    return (!e && r) ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

// Folds an exception that escaped a branch into an ordinary failure, so DialParallel can judge
// both branches by their Outcome alone.
Outcome<Stream> Settle(const std::exception_ptr& e, Outcome<Stream>& r) {
  if (e) return Fail("dial tcp: internal failure");
  return std::move(r);
}

asio::awaitable<Outcome<Stream>> DialParallel(std::vector<tcp::endpoint> primaries,
                                             std::vector<tcp::endpoint> fallbacks,
                                             Clock::duration limit,
                                             std::chrono::seconds keep_alive,
                                             std::chrono::milliseconds delay) {
  auto ex = co_await asio::this_coro::executor;
  // Both branches hold a reference to this timer. It lives in this coroutine's frame, and the
  // group completes only after both branches have ended, so the reference stays valid.
  asio::steady_timer start_fallback(ex, delay);
  auto [order, e1, r1, e2, r2] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex,
                         DialPrimary(std::move(primaries), limit, keep_alive, start_fallback),
                         asio::deferred),
          asio::co_spawn(ex,
                         DialFallback(std::move(fallbacks), limit, keep_alive, start_fallback),
                         asio::deferred))
          .async_wait(FirstSuccess{}, asio::use_awaitable);
  (void)order;
  Outcome<Stream> primary = Settle(e1, r1);
  Outcome<Stream> fallback = Settle(e2, r2);
  // If both connected before the cancellation took effect, the primary wins and the other stream
  // is closed on destruction. If both failed, the primary's error is the one reported.
  if (primary) co_return primary;
  if (fallback) co_return fallback;
  co_return primary;
}

asio::awaitable<Outcome<std::vector<tcp::endpoint>>> SystemLookup(std::string host,
                                                                 std::uint16_t port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // numeric_service tells the resolver that the port is a number, so no service name is looked up.
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                       tcp::resolver::numeric_service, kUseTuple);
  if (ec) co_return Failure(ec, fmt::format("dial tcp: lookup {}: {}", host, Describe(ec)));
  std::vector<tcp::endpoint> out;
  // The resolver's order is kept, because DialHost takes the first entry's family as the preferred
  // one.
  for (const auto& entry : results) out.push_back(entry.endpoint());
  co_return out;
}

// Asks the proxy on `stream` for a tunnel to host_port.
asio::awaitable<Outcome<void>> ProxyConnect(TcpStream& stream, const std::string& host_port,
                                            const std::string& authorization,
                                            Clock::duration limit) {
  // The target appears twice, as the request target and as Host. It comes from JoinHostPort, so an
  // IPv6 address is already in brackets, as in "[::1]:443".
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", host_port);
  if (!authorization.empty()) request += fmt::format("Proxy-Authorization: {}\r\n", authorization);
  request += "\r\n";

  // One deadline covers sending the request and reading the answer, because the timer is not set
  // again between the two.
  ExpireAfter(stream, limit);
  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(request), kUseTuple);
  (void)written;
  if (wec) co_return Failure(wec, "proxyconnect: sending CONNECT: " + Describe(wec));

  beast::flat_buffer buffer;
  // Only the header is read. A successful CONNECT answer has no body, and what follows the header
  // already belongs to the tunnel.
  http::response_parser<http::empty_body> parser;
  auto [rec, read] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
  (void)read;
  if (rec) co_return Failure(rec, "proxyconnect: reading CONNECT answer: " + Describe(rec));
  stream.expires_never();

  const auto& answer = parser.get();
  const unsigned status = answer.result_int();
  // Any 2xx status opens the tunnel, not just 200.
  if (status < 200 || status > 299) {
    co_return Failure::Text(fmt::format("proxy refused CONNECT to {}: {} {}", host_port, status,
                                        std::string_view(answer.reason())));
  }
  // The tunnel's first bytes belong to the target's protocol, which speaks second.
  if (buffer.size() != 0) {
    co_return Failure::Text(
        fmt::format("proxy sent {} unexpected bytes after its CONNECT answer", buffer.size()));
  }
  co_return Outcome<void>();
}

// Expects the host without brackets, as host_address() gives it: "::1" is a literal, "example.com"
// is not.
bool IsIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Whether a failed client handshake met a peer that does not speak TLS: it closed or reset the
// connection instead of answering, or what it sent is no TLS record (a plain HTTP server's
// "400 Bad Request", say).
bool NotTls(const boost::system::error_code& ec) {
  if (ec == ssl::error::stream_truncated || ec == asio::error::eof ||
      ec == asio::error::connection_reset) {
    return true;
  }
  if (ec.category() != asio::error::get_ssl_category()) return false;
  const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
  return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
         reason == SSL_R_RECORD_LENGTH_MISMATCH || reason == SSL_R_UNEXPECTED_RECORD ||
         reason == SSL_R_HTTP_REQUEST || reason == SSL_R_HTTPS_PROXY_REQUEST;
}

asio::awaitable<Outcome<Stream>> TlsHandshake(TcpStream tcp_stream, const std::string& host,
                                             const TlsConfig& config, Clock::duration limit) {
  ssl::context ctx(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  const bool verify = !config.insecure_skip_verify;
  if (verify) {
    boost::system::error_code ec;
    if (config.root_cas_pem.empty()) {
      ctx.set_default_verify_paths(ec);
    } else {
      ctx.add_certificate_authority(asio::buffer(config.root_cas_pem), ec);
    }
    if (!ec && !config.extra_roots_pem.empty()) {
      ctx.add_certificate_authority(asio::buffer(config.extra_roots_pem), ec);
    }
    if (ec) co_return Fail("tls: loading trusted certificates: " + Describe(ec), ec);
    ctx.set_verify_mode(ssl::verify_peer);
  } else {
    ctx.set_verify_mode(ssl::verify_none);
  }

  // The SSL object keeps its own reference to the context, so `ctx` may go first.
  TlsStream tls(std::move(tcp_stream), ctx);
  SSL* handle = tls.native_handle();
  const bool ip_literal = IsIpLiteral(host);
  if (!ip_literal) SSL_set_tlsext_host_name(handle, host.c_str());
  if (verify) {
    if (ip_literal) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str());
    } else {
      SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(handle, host.c_str());
    }
  }

  ExpireAfter(beast::get_lowest_layer(tls), limit);
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kUseTuple);
  if (ec) {
    const long verdict = SSL_get_verify_result(handle);
    if (verify && verdict != X509_V_OK) {
      co_return Fail(fmt::format("tls: failed to verify certificate of {}: {}", host,
                                 X509_verify_cert_error_string(verdict)),
                     ec);
    }
    if (NotTls(ec)) {
      const boost::system::error_code not_tls = Errc::not_tls;
      co_return Fail(
          fmt::format("tls handshake with {}: {} ({})", host, not_tls.message(), Describe(ec)),
          not_tls);
    }
    co_return Fail(fmt::format("tls handshake with {}: {}", host, Describe(ec)), ec);
  }
  beast::get_lowest_layer(tls).expires_never();
  co_return Stream(std::in_place_type<TlsStream>, std::move(tls));
}

bool IsSecureScheme(std::string_view scheme) { return scheme == "https" || scheme == "wss"; }

// A tunnel to host_port through the proxy at `proxy_url`.
asio::awaitable<Outcome<Stream>> DialThroughProxy(const Transport& t, boost::urls::url proxy_url,
                                                 std::string host_port, Clock::duration limit) {
  const auto start = Clock::now();
  // DialTcp does not consult the proxy settings, so the connection to the proxy is itself always
  // direct. Lookup, connect and the CONNECT exchange all share limit.
  auto conn = co_await t.DialTcp(proxy_url.host_address(), PortOf(proxy_url), limit);
  if (!conn) co_return std::move(conn).error().Prefixed("proxyconnect: ");
  // ConnectOne always produces a TcpStream, so std::get finds that alternative here.
  auto asked = co_await ProxyConnect(std::get<TcpStream>(*conn), host_port,
                                     ProxyAuthorization(proxy_url), LeftOf(limit, start));
  // No prefix is added, because the texts from ProxyConnect already name the step that failed.
  if (!asked) co_return std::move(asked).error();
  co_return conn;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

asio::awaitable<Outcome<Stream>> DialTarget(const Transport& t, boost::urls::url target,
                                           Clock::duration limit) {
  const auto start = Clock::now();
  // Schemes are case-insensitive and the URL may keep the case as typed, so the comparisons here
  // use a lower-case copy.
  const std::string scheme = Lower(target.scheme());
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") {
    co_return Fail(
        fmt::format("dial: unsupported scheme \"{}\"", std::string_view(target.scheme())));
  }
  const std::string host = target.host_address();
  if (host.empty()) co_return Fail("dial: no host in URL");
  // port_number() is 0 both for port 0 and for a number that does not fit 16 bits, so "host:70000"
  // is refused here too. An empty port passes and gets the default from PortOf.
  if (target.has_port() && !target.port().empty() && target.port_number() == 0) {
    co_return Fail(fmt::format("dial: invalid port \"{}\"", std::string_view(target.port())));
  }
  const std::uint16_t port = PortOf(target);
  const std::string host_port = JoinHostPort(host, port);
  // This cap covers lookup, connect and a proxy's CONNECT together. The TLS step below is measured
  // against the overall limit and its own timeout instead.
  const auto dial_limit = Shorter(t.dial_timeout, limit);

  auto proxy = t.ProxyFor(target);
  if (!proxy) co_return std::move(proxy).error().Prefixed("proxyconnect: ");

  // An awaitable does not start until it is awaited, so this only selects the route, and just one
  // of the two dials ever runs.
  auto hop = *proxy ? DialThroughProxy(t, **proxy, host_port, dial_limit)
                         : t.DialTcp(host, port, dial_limit);
  auto conn = co_await std::move(hop);
  if (!conn) co_return conn;

  if (!IsSecureScheme(scheme)) co_return conn;
  // The handshake is with the target even through a proxy, which relays the encrypted bytes, so
  // the certificate is checked against the target's host.
  auto tls = co_await TlsHandshake(std::move(std::get<TcpStream>(*conn)), host, t.tls,
                                   Shorter(t.tls_handshake_timeout, LeftOf(limit, start)));
  co_return std::move(tls);
}

using Addresses = Outcome<std::vector<tcp::endpoint>>;

// Runs `lookup` and gives its answer, or a time-out once `limit` passes. The
// system resolver cannot be interrupted (getaddrinfo runs to its end on
// Asio's resolver thread), so the lookup is not waited for past the limit: it
// runs on alone and its late answer is dropped.
asio::awaitable<Addresses> LookupWithin(asio::awaitable<Addresses> lookup, const std::string& host,
                                        Clock::duration limit) {
  if (limit == kNoTimeLimit) {
    auto found = co_await std::move(lookup);
    co_return std::move(found);
  }
  const auto ex = co_await asio::this_coro::executor;
  struct Pending {
    explicit Pending(const asio::any_io_executor& ex) : answered(ex) {}
    std::optional<Addresses> found;
    asio::steady_timer answered;  // cancelled when `found` is set
  };
  auto pending = std::make_shared<Pending>(ex);
  pending->answered.expires_after(std::max(limit, Clock::duration::zero()));
  asio::co_spawn(
      ex,
      [](std::shared_ptr<Pending> p, asio::awaitable<Addresses> run) -> asio::awaitable<void> {
        auto found = co_await std::move(run);
        p->found = std::move(found);
        p->answered.cancel();
      }(pending, std::move(lookup)),
      [pending, host](std::exception_ptr e) {
        if (!e || pending->found) return;
        pending->found = Fail(fmt::format("dial tcp: lookup {}: lookup failed", host));
        pending->answered.cancel();
      });
  boost::system::error_code ec;
  if (!pending->found) {
    auto [waited] = co_await pending->answered.async_wait(kUseTuple);
    ec = waited;
  }
  if (pending->found) co_return std::move(*pending->found);
  // The limit passed, or the caller cancelled the dial.
  const boost::system::error_code why =
      ec ? boost::system::error_code(asio::error::operation_aborted)
         : boost::system::error_code(beast::error::timeout);
  co_return Fail(fmt::format("dial tcp: lookup {}: {}", host, Describe(why)), why);
}

asio::awaitable<Outcome<Stream>> DialHost(const Transport& t, std::string host, std::uint16_t port,
                                         Clock::duration limit) {
  const auto start = Clock::now();
  std::vector<tcp::endpoint> addresses;
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    addresses.emplace_back(literal, port);
  } else {
    // The lookup counts against the dial's limit like the connects after it.
    auto lookup = t.lookup ? t.lookup(host, port) : SystemLookup(host, port);
    auto found = co_await LookupWithin(std::move(lookup), host, limit);
    if (!found) co_return std::move(found).error();
    addresses = std::move(*found);
  }
  if (addresses.empty()) {
    co_return Fail(fmt::format("dial tcp: lookup {}: no such host", host),
                   asio::error::host_not_found);
  }

  std::vector<tcp::endpoint> primaries;
  std::vector<tcp::endpoint> fallbacks;
  const auto family = addresses.front().protocol();
  for (const auto& ep : addresses) (ep.protocol() == family ? primaries : fallbacks).push_back(ep);
  if (!t.fast_fallback || fallbacks.empty()) {
    auto serial = co_await DialSerial(std::move(addresses), LeftOf(limit, start), t.keep_alive);
    co_return std::move(serial);
  }
  auto parallel = co_await DialParallel(std::move(primaries), std::move(fallbacks),
                                        LeftOf(limit, start), t.keep_alive, t.fallback_delay);
  co_return std::move(parallel);
}

// Runs `body`, turning an escaped exception (cancellation of a finished wait, allocation
// failure) into an error so that none crosses this module's boundary.
template <class Body>
asio::awaitable<Outcome<Stream>> Guarded(Body body) {
  std::string failure;
  try {
    auto r = co_await body();
    // The system_error handler has to stand before the general one, which would otherwise catch it
    // as a base class and bypass the wording of Describe.
    co_return std::move(r);
  } catch (const boost::system::system_error& e) {
    failure = "dial: " + Describe(e.code());
  } catch (const std::exception& e) {
    failure = std::string("dial: ") + e.what();
  }
  co_return Fail(failure);
}

}  // namespace

void ExpireAfter(TcpStream& stream, Clock::duration limit) {
  if (limit == kNoTimeLimit) {
    stream.expires_never();
  } else {
    // A budget that is already overspent can be negative. It is raised to zero, so the next
    // operation times out at once.
    stream.expires_after(std::max(limit, Clock::duration::zero()));
  }
}

std::size_t CountPemCertificates(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return 0;
  std::size_t read = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++read;
  }
  ERR_clear_error();
  // Every certificate block must have parsed, not just the first few.
  std::size_t blocks = 0;
  for (auto at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at + 1)) {
    ++blocks;
  }
  return read == blocks ? read : 0;
}

std::uint16_t PortOf(boost::urls::url_view url) {
  if (url.has_port() && !url.port().empty()) return url.port_number();
  return IsSecureScheme(Lower(url.scheme())) ? 443 : 80;
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  // Among valid hosts only an IPv6 address contains a colon, so "::1" with 443 becomes
  // "[::1]:443". The host must arrive without brackets, or they would be doubled.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Outcome<std::optional<boost::urls::url>> Transport::ProxyFor(boost::urls::url_view target) const {
  // A Transport with no proxy function set connects directly.
  if (!proxy) return {};
  return proxy(target);
}

asio::awaitable<Outcome<Stream>> Transport::Dial(boost::urls::url_view target,
                                                Clock::duration limit) const {
  // The view does not own its characters, so a copy is kept in this frame for the whole dial. It
  // is made when the coroutine first runs, so the caller's text must last until then, and the
  // Transport until the dial ends.
  boost::urls::url owned(target);
  auto r = co_await Guarded([&] { return DialTarget(*this, owned, limit); });
  co_return std::move(r);
}

asio::awaitable<Outcome<Stream>> Transport::DialTcp(std::string host, std::uint16_t port,
                                                   Clock::duration limit) const {
  // The lambda refers to this coroutine's own parameters, which stay valid because the frame is
  // suspended here until the dial has finished.
  auto r = co_await Guarded([&] { return DialHost(*this, host, port, limit); });
  co_return std::move(r);
}

}  // namespace vantrel::net

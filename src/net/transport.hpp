// The connection transport of the HTTP client: TCP with IPv4/IPv6 fast fallback,
// an http proxy reached with CONNECT, and TLS for https and wss targets.
//
// A Transport is a copyable set of settings; Dial runs on the caller's executor.
// We speak HTTP/1.1 only: the HTTP/2, idle-pool and expect-continue settings are kept
// as documented fields with their usual values, but nothing reads them (each exchange
// uses a connection of its own and sends no "Expect" header).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/failure.hpp"
#include "net/proxy_env.hpp"

namespace vantrel::net {

using TcpStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
// A dialled connection; std::monostate stands for "no connection" (a Stream not yet dialled).
using Stream = std::variant<std::monostate, TcpStream, TlsStream>;

using Clock = std::chrono::steady_clock;

// Time limits are durations counted from the call; this one stands for "no limit". A limit at or
// below zero has passed already: the operation fails with a time-out at its first step.
inline constexpr Clock::duration kNoTimeLimit = Clock::duration::max();

// The shorter of `step` (zero or less: no step limit) and `limit`.
inline Clock::duration Shorter(std::chrono::milliseconds step, Clock::duration limit) {
  if (step <= std::chrono::milliseconds::zero()) return limit;
  return std::min<Clock::duration>(step, limit);
}

// What is left of `limit` now, counted from `since`.
inline Clock::duration LeftOf(Clock::duration limit, Clock::time_point since) {
  if (limit == kNoTimeLimit) return limit;
  return limit - (Clock::now() - since);
}

// Arms the Beast timer of `stream` with `limit` (kNoTimeLimit: disarms it). Beast's own time-out
// closes the socket when it fires, which ends a connect, a TLS handshake or an HTTP read alike.
void ExpireAfter(TcpStream& stream, Clock::duration limit);

struct TlsConfig {
  // Accept any certificate chain and any host name. Off: the chain must lead to a trusted
  // root and name the target's host (DNS name or IP address).
  bool insecure_skip_verify = false;
  // PEM certificates trusted instead of the system CA store; empty = the system store.
  std::string root_cas_pem;
  // PEM certificates trusted besides those (a private CA, a self-signed server certificate).
  std::string extra_roots_pem;
};

// The number of PEM certificates in `pem`; 0 when there is none or one of them does not parse.
std::size_t CountPemCertificates(std::string_view pem);

// The proxy for a target URL: the proxy URL, nullopt for a direct connection, or an error.
using ProxyFunc =
    std::function<Outcome<std::optional<boost::urls::url>>(boost::urls::url_view target)>;
// Name lookup: the addresses of `host` with `port`, in the order to try them.
using LookupFunc =
    std::function<boost::asio::awaitable<Outcome<std::vector<boost::asio::ip::tcp::endpoint>>>(
        std::string host, std::uint16_t port)>;

class Transport {
 public:
  ProxyFunc proxy = ProxyFromEnvironment;  // empty = always direct
  LookupFunc lookup;                       // empty = the system resolver
  // Bounds name lookup, TCP connect and the proxy's CONNECT answer; zero = no bound.
  std::chrono::milliseconds dial_timeout = std::chrono::seconds(30);
  // TCP keep-alive idle time and probe interval; zero = keep-alive off.
  std::chrono::seconds keep_alive = std::chrono::seconds(30);
  // With addresses of both families, start the other family this long after the first
  // one (at once when the first family has failed); the first connection wins.
  bool fast_fallback = true;
  std::chrono::milliseconds fallback_delay = std::chrono::milliseconds(300);
  std::chrono::milliseconds tls_handshake_timeout = std::chrono::seconds(10);  // zero = no bound
  TlsConfig tls;

  // Documented, unused (see the top of this file).
  bool attempt_http2 = true;
  int max_idle_conns = 100;
  std::chrono::seconds idle_conn_timeout = std::chrono::seconds(90);
  std::chrono::seconds expect_continue_timeout = std::chrono::seconds(1);

  // Connects to the host and port of `target` (default port 80 for http and ws, 443 for https
  // and wss), through the proxy when one applies (CONNECT host:port), then TLS for https and
  // wss. Also ends with an error when `limit` passes or the caller cancels. Errors name the
  // step and the address, e.g. "dial tcp 127.0.0.1:9: connection refused".
  boost::asio::awaitable<Outcome<Stream>> Dial(boost::urls::url_view target,
                                              Clock::duration limit = kNoTimeLimit) const;

  // A plain TCP connection (a TcpStream) to host:port, without any proxy.
  boost::asio::awaitable<Outcome<Stream>> DialTcp(std::string host, std::uint16_t port,
                                                 Clock::duration limit = kNoTimeLimit) const;

  // The proxy that applies to `target` (nullopt when `proxy` is empty or says direct).
  Outcome<std::optional<boost::urls::url>> ProxyFor(boost::urls::url_view target) const;
};

// The port of `url`, or the default port of its scheme (80, or 443 for https and wss).
std::uint16_t PortOf(boost::urls::url_view url);

// "host:port", with the host in brackets when it contains a ':'.
std::string JoinHostPort(std::string_view host, std::uint16_t port);

}  // namespace vantrel::net

// Direct routes: a connection whose target the bypass list names is dialled by the client
// itself and relayed locally; no tunnel message is sent for it.
//
// The application sees what the tunnel would have given it: SOCKS5 the reply 05 00 00 01 0...0
// on success, or the reply code the connect failure maps to; CONNECT "200 Connection
// established", or "502 Bad Gateway"; plain HTTP the origin's own answer to the request
// forwarded in origin form (forward_request.hpp), or "502 Bad Gateway" when the origin cannot
// be reached. Each connection is counted in the connection table under its target with the
// suffix " (direct)" and logged at trace level, and told to the DirectObserver when one is
// given, with a counter of its payload bytes. Loop-bound, like the front ends.
#pragma once

#include "common/failure.hpp"
#include "proxy/proxy_request.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vantrel::net {
class ResponseWriter;
class ServerRequest;
}  // namespace vantrel::net

namespace vantrel::tunnel {
struct StreamBytes;
}

namespace vantrel::proxy {

class ConnRecord;

// Told about each direct connection (the client's status views list them). Any loop.
class DirectObserver {
 public:
  virtual ~DirectObserver() = default;
  // `key` names the connection until Closed; `bytes` counts its payload as it is relayed
  // (up: to the target). `target` is named as the front end named it.
  virtual void Opened(const void* key, const std::string& target, std::int64_t proxy_type,
                      std::shared_ptr<tunnel::StreamBytes> bytes) = 0;
  virtual void Closed(const void* key) = 0;
};

// How long name lookup and connect of a direct dial may take.
inline constexpr std::chrono::seconds kDirectDialLimit{30};
// Marks a direct connection's target in the connection table.
inline constexpr std::string_view kDirectSuffix = " (direct)";

// The SOCKS5 reply code (RFC 1928) for a failed connect: 03 network unreachable, 04 host
// unreachable (also a failed lookup or a time-out), 05 connection refused, 08 address type not
// supported, 01 general failure otherwise.
std::uint8_t Socks5ReplyCode(const boost::system::error_code& ec);

// Dials `addr` (host:port by the join rule) without any proxy, within `limit`.
boost::asio::awaitable<Outcome<boost::asio::ip::tcp::socket>> DialDirect(
    std::string_view addr, std::chrono::steady_clock::duration limit = kDirectDialLimit);

// Serves a recognised SOCKS5 (`proxy_type` 0) or CONNECT (2) connection directly: dials the
// target, answers the application, writes the request's first data to the target, then copies
// both ways until both have ended (an end of stream is passed on as one; a failure on either
// side resets the other). Closes `conn` before it returns.
boost::asio::awaitable<void> ServeDirect(boost::asio::ip::tcp::socket& conn,
                                         std::int64_t proxy_type, ProxyRequest request,
                                         ConnRecord& record, DirectObserver* observer = nullptr);

// Forwards the plain HTTP request `r` to `addr` directly and relays the origin's answer until
// the origin ends it; the body streams through as it comes, framed as its header says. A head
// that cannot be forwarded gets "400 Bad Request"; an origin that cannot be reached, "502 Bad
// Gateway". `counted` names the target in the connection table.
boost::asio::awaitable<void> ForwardDirect(net::ResponseWriter& w, net::ServerRequest& r,
                                           const std::string& addr, const std::string& counted,
                                           ConnRecord& record, DirectObserver* observer = nullptr);

// Resets every direct connection relaying on the calling thread's loop (the client stops):
// both of its sockets are closed with a reset, so a cut transfer never looks complete. Call it
// on each loop that serves connections.
void ResetDirectConnections();

}  // namespace vantrel::proxy

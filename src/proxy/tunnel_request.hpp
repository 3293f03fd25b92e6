// A SOCKS5 or CONNECT request, once its front end has read it, carried through
// the tunnel: counted in the connection table, opened as a stream, relayed
// until either side ends. The SOCKS5 port and the HTTP proxy port (CONNECT)
// share it, so both make the same entries, limits and refusals.
//
// By default the server's answer to the request (the SOCKS5 reply, the
// CONNECT status line) reaches the application as relayed bytes. With an early
// reply the client answers success itself right after "est", the server's
// answer is checked and dropped, and a target the server then refuses (or
// finishes, or aborts) resets the application's connection.
#pragma once

#include "proxy/proxy_request.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string_view>

namespace vantrel::tunnel {
class TunnelMux;
}

namespace vantrel::proxy {

class ConnRecord;

// The client's own success answers (early reply).
inline constexpr std::uint8_t kSocks5Succeeded[] = {0x05, 0x00, 0x00, 0x01, 0x00,
                                                    0x00, 0x00, 0x00, 0x00, 0x00};
inline constexpr std::string_view kConnectEstablished =
    "HTTP/1.1 200 Connection established\r\n\r\n";

// Relays `request` of `proxy_type` (SOCKS5 or CONNECT) on `conn` through `mux`
// until it ends; logs what went wrong. Leaves `conn` closed.
boost::asio::awaitable<void> RelayRequest(tunnel::TunnelMux& mux, ConnRecord& record,
                                          boost::asio::ip::tcp::socket& conn,
                                          std::int64_t proxy_type, ProxyRequest request,
                                          bool early_reply);

// Answers a request made while no tunnel is up: SOCKS5 "general failure",
// CONNECT "502 Bad Gateway"; then ends the sending side.
boost::asio::awaitable<void> RefuseWithoutTunnel(boost::asio::ip::tcp::socket& conn,
                                                 std::int64_t proxy_type);

}  // namespace vantrel::proxy

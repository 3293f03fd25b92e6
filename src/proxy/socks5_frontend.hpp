// The SOCKS5 front end: answers the greeting with method "no authentication"
// (always selected), reads the request and names the target. It writes only
// the method selection 05 00; the reply to the request comes from the server
// as relayed bytes.
#pragma once

#include "common/failure.hpp"
#include "proxy/proxy_auth.hpp"
#include "proxy/proxy_request.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <vector>

namespace vantrel::proxy {

// The failure of a stream that ends before its SOCKS5 request is complete.
inline constexpr std::string_view kNotSocks = "not a socks protocol";

// Finishes the handshake on `conn`, starting from the first read's bytes
// (which it extends by reading more when a message is cut). With `auth`, the
// user name/password method is required instead of "no authentication".
boost::asio::awaitable<Outcome<ProxyRequest>> Socks5Handshake(boost::asio::ip::tcp::socket& conn,
                                                             std::vector<std::uint8_t> first,
                                                             const ProxyAuth* auth = nullptr);

}  // namespace vantrel::proxy

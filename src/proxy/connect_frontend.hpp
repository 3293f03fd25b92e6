// The HTTP CONNECT front end on the SOCKS5 address (when the HTTP proxy is on).
// It reads the request's header block and names the target. The answer to a
// CONNECT it accepts comes from the server as relayed bytes; it answers itself
// only a target that names no address ("400 Bad Request") and a header block
// over its limit ("431 Request Header Fields Too Large").
#pragma once

#include "common/failure.hpp"
#include "proxy/proxy_auth.hpp"
#include "proxy/proxy_request.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

namespace vantrel::proxy {

// Writes `answer` (a whole HTTP answer), ends the sending side and drops what
// the application still sends a short while: closing with its bytes unread
// would reset the connection and could lose the answer.
boost::asio::awaitable<void> AnswerAndLinger(boost::asio::ip::tcp::socket& conn,
                                             std::string_view answer);

// Reads the rest of the header block on `conn` after the first read's bytes
// and names the target; bytes after the block are the first data. With
// `auth`, a block without the credentials is answered 407 and refused.
boost::asio::awaitable<Outcome<ProxyRequest>> ConnectHandshake(boost::asio::ip::tcp::socket& conn,
                                                              std::vector<std::uint8_t> first,
                                                              const ProxyAuth* auth = nullptr);

}  // namespace vantrel::proxy

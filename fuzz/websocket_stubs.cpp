// Stand-ins for the WebSocket calls of the version exchange, which the tunnel_message target
// never makes. Defining them here keeps the WebSocket transport out of the target: clang 14
// leaves some of its Beast template instances unemitted, so it does not link.
#include "tunnel/concurrent_websocket.hpp"

#include <cstdlib>

namespace vantrel::wss {

boost::asio::awaitable<Result<std::string_view>> ConcurrentWebSocket::Read(const Context&) {
  std::abort();
}

boost::asio::awaitable<Error> ConcurrentWebSocket::WriteText(const Context&, std::string_view) {
  std::abort();
}

boost::asio::awaitable<Error> ConcurrentWebSocket::Close(boost::beast::websocket::close_code,
                                                         std::string_view) {
  std::abort();
}

}  // namespace vantrel::wss

// Stand-ins for the WebSocket calls of the version exchange, which the tunnel_message target
// never makes. Defining them here keeps the WebSocket transport out of the target: clang 14
// leaves some of its Beast template instances unemitted, so it does not link.
#include "tunnel/tunnel_socket.hpp"

#include <cstdlib>

namespace vantrel::tunnel {

const boost::asio::any_io_executor& TunnelSocket::executor() const { std::abort(); }

boost::asio::awaitable<boost::system::result<std::string_view>> TunnelSocket::Read() {
  std::abort();
}

boost::system::error_code TunnelSocket::Send(Outgoing) { std::abort(); }

void TunnelSocket::CloseSoon(boost::beast::websocket::close_code) { std::abort(); }

boost::asio::awaitable<boost::system::error_code> TunnelSocket::Close(
    boost::beast::websocket::close_code, std::string_view) {
  std::abort();
}

}  // namespace vantrel::tunnel

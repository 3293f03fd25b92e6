// The server handshake over plain TCP (see AsyncAccept).
#include "tunnel/tunnel_socket_impl.hpp"

namespace vantrel::tunnel {

template asio::awaitable<std::tuple<error_code>> AsyncAccept(PlainWs&, const Request&);

}  // namespace vantrel::tunnel

// The server handshake over TLS (see AsyncAccept).
#include "tunnel/tunnel_socket_impl.hpp"

namespace vantrel::tunnel {

template asio::awaitable<std::tuple<error_code>> AsyncAccept(TlsWs&, const Request&);

}  // namespace vantrel::tunnel

// The client handshake over TLS (see AsyncHandshake).
#include "tunnel/tunnel_socket_impl.hpp"

namespace vantrel::tunnel {

template asio::awaitable<std::tuple<error_code>> AsyncHandshake(TlsWs&, Response&,
                                                                std::string_view,
                                                                std::string_view);

}  // namespace vantrel::tunnel

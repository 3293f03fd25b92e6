// The client handshake over plain TCP (see AsyncHandshake).
#include "tunnel/tunnel_socket_impl.hpp"

namespace vantrel::tunnel {

template asio::awaitable<std::tuple<error_code>> AsyncHandshake(PlainWs&, Response&,
                                                                std::string_view,
                                                                std::string_view);

}  // namespace vantrel::tunnel

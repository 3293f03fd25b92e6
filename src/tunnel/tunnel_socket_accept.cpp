// TunnelSocket::Accept: the server side of the WebSocket handshake, for the
// loopback server.
#include "tunnel/tunnel_socket.hpp"

#include "tunnel/tunnel_socket_impl.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket.hpp>

#include <memory>

namespace vantrel::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using boost::system::error_code;

asio::awaitable<boost::system::result<std::shared_ptr<TunnelSocket>>> TunnelSocket::Accept(
    net::Stream stream, const http::request<http::string_body>& request,
    std::uint64_t read_limit) {
  auto ex = co_await asio::this_coro::executor;
  auto impl = MakeImpl(ex, std::move(stream));
  if (!impl) co_return error_code(asio::error::not_connected);
  auto self = std::make_shared<TunnelSocket>(std::move(impl));
  Impl& im = *self->impl_;
  im.frames = FrameBatch(false);  // a server's frames go unmasked
  auto [ec] = co_await im.Visit([&](auto& ws) {
    websocket::permessage_deflate pmd;
    pmd.server_enable = true;
    pmd.msg_size_threshold = kCompressThreshold;
    ws.set_option(pmd);
    ws.auto_fragment(false);
    ws.write_buffer_bytes(kWriteBuffer);
    ws.text(true);
    return AsyncAccept(ws, request);
  });
  if (ec) co_return ec;
  im.Visit([](auto& ws) {
    ws.set_option(websocket::stream_base::timeout{kCloseWait, websocket::stream_base::none(),
                                                  false});
    ws.next_layer().SetWriteLimit(kWriteLimit);
  });
  im.HearControlFrames();
  self->SetReadLimit(read_limit);
  co_return self;
}

}  // namespace vantrel::tunnel

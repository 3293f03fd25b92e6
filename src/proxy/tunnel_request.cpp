// Carrying a SOCKS5 or CONNECT request through the tunnel.
#include "proxy/tunnel_request.hpp"

#include "common/log.hpp"
#include "proxy/conn_records.hpp"
#include "proxy/connect_codec.hpp"
#include "proxy/relay.hpp"
#include "proxy/relay_log.hpp"
#include "proxy/socks5_codec.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/tunnel_mux.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <span>
#include <string>

namespace vantrel::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTransError = "trans error: ";
constexpr std::string_view kCloseError = "close error";

// The SOCKS5 reply "general failure" (IPv4, address and port zero).
constexpr std::uint8_t kSocks5GeneralFailure[] = {0x05, 0x01, 0x00, 0x01, 0x00,
                                                  0x00, 0x00, 0x00, 0x00, 0x00};
constexpr std::string_view kBadGatewayAnswer =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

asio::awaitable<void> RelayRequest(tunnel::TunnelMux& mux, ConnRecord& record, tcp::socket& conn,
                                   std::int64_t proxy_type, ProxyRequest request,
                                   bool early_reply) {
  const bool socks = proxy_type == tunnel::kProxyTypeSocks5;
  const ConnStatus opened{request.addr, true, proxy_type};
  record.Update(opened);

  // While the tunnel's uploads are backed up the application waits for its
  // answer here, before it sends anything that would only wait in buffers.
  const auto admitted = co_await mux.socket().WaitToOpen();
  auto stream = mux.Open(request.addr, false);
  if (!stream) {
    log::Error(std::string(kTransError) + stream.error().message());
  } else {
    auto s = *stream;
    s->SetRefusalCheck(socks ? &Socks5ReplyRefuses : &ConnectReplyRefuses);
    if (early_reply) s->ExpectAnswer(socks ? &Socks5Answer : &ConnectAnswer);
    const auto est = mux.Establish(*s, std::nullopt, proxy_type, request.addr);
    if (est) {
      s->End(tunnel::StreamEnd::app_failed);
      if (auto fin = mux.Settle(*s)) log::Error(std::string(kCloseError) + fin.message());
      log::Error(std::string(kTransError) + est.message());
    } else {
      // Bytes the application sent after its request go first, right after "est".
      if (!request.first_data.empty()) {
        mux.SendData(s->id(), tunnel::kTagData, request.first_data);
        request.first_data = {};
      }
      if (early_reply) {
        // Before the download starts, so nothing of the server's comes first. A
        // failed write shows in the relay's first read.
        const auto answer =
            socks ? std::span<const std::uint8_t>(kSocks5Succeeded) : Bytes(kConnectEstablished);
        co_await asio::async_write(conn, asio::buffer(answer), kUseTuple);
      }
      const auto relay_err = co_await Relay(mux, s, conn, CopyToTunnel(mux, *s, conn));
      if (relay_err) LogRelayFailure(kTransError, relay_err, opened.address);
    }
  }
  record.Update(ConnStatus{opened.address, false, opened.type});
  boost::system::error_code ignored;
  conn.close(ignored);
}

asio::awaitable<void> RefuseWithoutTunnel(tcp::socket& conn, std::int64_t proxy_type) {
  const auto answer = proxy_type == tunnel::kProxyTypeSocks5
                          ? std::span<const std::uint8_t>(kSocks5GeneralFailure)
                          : Bytes(kBadGatewayAnswer);
  co_await asio::async_write(conn, asio::buffer(answer), kUseTuple);
  boost::system::error_code ignored;
  conn.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace vantrel::proxy

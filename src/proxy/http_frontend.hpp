// The plain HTTP proxy front end: the handler of the local HTTP proxy server.
//
// For a request in absolute form it takes the connection over, opens a stream
// whose "est" carries the request's header block, waits for the server's
// go-ahead (tag 1; tag 2 ends the request), sends the body and then tag 3, and
// relays the server's bytes to the application as they arrive until the
// server finishes. CONNECT requests are carried as on the SOCKS5 port
// (tunnel_request.hpp); requests to a target on the direct routes are forwarded
// by the client itself; other requests without a scheme get 403. A request
// made while the tunnel is down (the client reconnects) waits for it up to the
// link's wait and then gets "502 Bad Gateway".
//
// With a TunnelChooser a taken-over connection goes to the tunnel it picks and,
// when that tunnel runs on another loop, moves there for the rest of its life:
// the tunnel wait, the relay and the end. Requests to direct routes stay on the
// server's loop.
#pragma once

#include "net/http_server.hpp"
#include "proxy/listener.hpp"
#include "proxy/proxy_auth.hpp"
#include "tunnel/tunnel_link.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>


namespace vantrel::proxy {

class BypassList;
class ConnRecord;
class DirectObserver;

inline constexpr std::string_view kNonProxyAnswer =
    "This is a proxy server. Does not respond to non-proxy requests.";

class HttpFrontend final : public net::Handler {
 public:
  // Relays through `mux` only.
  HttpFrontend(std::shared_ptr<tunnel::TunnelMux> mux, std::shared_ptr<ConnRecord> record);
  // Relays through the tunnel `link` holds when each request comes.
  HttpFrontend(std::shared_ptr<tunnel::TunnelLink> link, std::shared_ptr<ConnRecord> record,
               std::chrono::steady_clock::duration down_wait = tunnel::kDownWait);
  // Relays through the tunnel `chooser` picks for each request.
  HttpFrontend(std::shared_ptr<TunnelChooser> chooser, std::shared_ptr<ConnRecord> record,
               std::chrono::steady_clock::duration down_wait = tunnel::kDownWait);

  // From now on, every proxy request must carry `auth` in Proxy-Authorization,
  // which is then not forwarded.
  void RequireAuth(ProxyAuth auth) { auth_ = std::move(auth); }

  boost::asio::awaitable<void> Handle(net::ResponseWriter& w, net::ServerRequest& r) override;

  // Answer CONNECT requests at once instead of relaying the server's answer.
  void SetEarlyReply(bool on) { early_reply_ = on; }
  // Requests to targets on `routes` are forwarded directly (direct_route.hpp), not tunnelled,
  // and told to `observer` when given.
  void SetDirectRoutes(std::shared_ptr<const BypassList> routes,
                       std::shared_ptr<DirectObserver> observer = nullptr) {
    direct_ = std::move(routes);
    direct_observer_ = std::move(observer);
  }

 private:
  boost::asio::awaitable<void> ServeConnect(net::ResponseWriter& w, net::ServerRequest& r);
  // The tunnel for the next request: the chooser's pick, else the link on this loop.
  TunnelChooser::Choice Choose(const boost::asio::any_io_executor& here);

  std::shared_ptr<tunnel::TunnelLink> link_;
  std::shared_ptr<TunnelChooser> chooser_;
  std::shared_ptr<const BypassList> direct_;
  std::shared_ptr<DirectObserver> direct_observer_;
  std::shared_ptr<ConnRecord> record_;
  std::chrono::steady_clock::duration down_wait_;
  bool early_reply_ = false;
  std::optional<ProxyAuth> auth_;
};

}  // namespace vantrel::proxy

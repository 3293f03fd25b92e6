// The plain HTTP proxy front end: the handler of the local HTTP proxy server.
//
// For a request in absolute form it takes the connection over, opens a stream
// whose "est" carries the request's header block, waits for the server's
// go-ahead (tag 1; tag 2 ends the request), sends the body and then tag 3, and
// relays the server's bytes to the application as they arrive until the
// server finishes. Requests without a scheme get 403.
#pragma once

#include "net/http_server.hpp"

#include <memory>
#include <string_view>

namespace vantrel::tunnel {
class TunnelMux;
}

namespace vantrel::proxy {

class ConnRecord;

inline constexpr std::string_view kNonProxyAnswer =
    "This is a proxy server. Does not respond to non-proxy requests.";

class HttpFrontend final : public net::Handler {
 public:
  HttpFrontend(std::shared_ptr<tunnel::TunnelMux> mux, std::shared_ptr<ConnRecord> record);

  boost::asio::awaitable<void> ServeHTTP(net::ResponseWriter& w, net::ServerRequest& r) override;

 private:
  std::shared_ptr<tunnel::TunnelMux> mux_;
  std::shared_ptr<ConnRecord> record_;
};

}  // namespace vantrel::proxy

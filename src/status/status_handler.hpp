// StatusHandler: the status server's answers, on the client's local HTTP
// server: "/" the page, "/status.json", "/metrics" (Prometheus text) and
// "/proxy.pac". GET and HEAD only; the query is ignored.
#pragma once

#include "net/http_server.hpp"
#include "status/monitor.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::status {

// Where the client's proxies listen, for the PAC file.
struct ProxyEndpoints {
  boost::asio::ip::tcp::endpoint socks5;
  std::optional<boost::asio::ip::tcp::endpoint> http;  // when the HTTP proxy is on
  std::vector<std::string> direct;                     // direct routes
};

class StatusHandler : public net::Handler {
 public:
  StatusHandler(std::shared_ptr<Monitor> monitor, ProxyEndpoints proxies);
  boost::asio::awaitable<void> Handle(net::ResponseWriter& w, net::ServerRequest& r) override;

 private:
  std::shared_ptr<Monitor> monitor_;
  ProxyEndpoints proxies_;
};

// The address a PAC file names for a proxy bound to `bound`: the address
// itself, or for one bound to every interface, the host the PAC file was asked
// from (`request_host`, the Host field), else the IPv4 loopback.
std::string PacAddress(const boost::asio::ip::tcp::endpoint& bound, std::string_view request_host);

}  // namespace vantrel::status

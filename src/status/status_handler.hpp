// StatusHandler: the status server's answers, on the client's local HTTP
// server: "/" the page, "/status.json", "/metrics" (Prometheus text) and
// "/proxy.pac". GET and HEAD only; the query is ignored.
//
// The status lists every target, so only a request that names this server
// in its Host field is answered: a web page whose name was turned to a
// loopback address (DNS rebinding) names itself and gets 421 and nothing else.
#pragma once

#include "net/http_server.hpp"
#include "status/monitor.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::status {

// The status server's own limits: a connection is closed when its request does
// not come whole, or its answer does not go out whole, within the idle limit,
// and connections past the cap are turned away, so idle clients cannot take
// the process's descriptors from the proxy.
inline constexpr std::chrono::seconds kStatusIdleLimit{30};
inline constexpr std::size_t kStatusConnectionCap = 256;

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

// Whether a request whose Host field is `host` names the status server reached at
// `local`: a loopback name (localhost and names under it), a loopback address, or
// `local`'s own address, with any port or none.
bool NamesThisServer(std::string_view host, const boost::asio::ip::address& local);

// The address a PAC file names for a proxy bound to `bound`: the address
// itself, or for one bound to every interface, the host the PAC file was asked
// from (`request_host`, the Host field), else the IPv4 loopback.
std::string PacAddress(const boost::asio::ip::tcp::endpoint& bound, std::string_view request_host);

}  // namespace vantrel::status

// The status server's routes.
#include "status/status_handler.hpp"

#include "status/formats.hpp"
#include "status/page.hpp"

#include <boost/url/grammar/parse.hpp>
#include <boost/url/rfc/authority_rule.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace vantrel::status {

namespace {

// The page may run its own inline script and fetch from its own origin, nothing else.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'";

std::string Endpoint(const boost::asio::ip::address& address, unsigned short port) {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

std::vector<net::HeaderField> Fields(std::string_view type) {
  return {{"Content-Type", std::string(type)},
          {"Cache-Control", "no-store"},
          {"X-Content-Type-Options", "nosniff"}};
}

}  // namespace

bool NamesThisServer(std::string_view host, const boost::asio::ip::address& local) {
  auto authority = boost::urls::grammar::parse(host, boost::urls::authority_rule);
  if (!authority || authority->has_userinfo()) return false;
  const auto& a = *authority;
  boost::asio::ip::address named;
  switch (a.host_type()) {
    case boost::urls::host_type::name: {
      std::string name(a.encoded_host());  // e.g. "LocalHost."
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      if (name.ends_with('.')) name.pop_back();
      return name == "localhost" || name.ends_with(".localhost");
    }
    case boost::urls::host_type::ipv4:
      named = boost::asio::ip::address_v4(a.host_ipv4_address().to_bytes());
      break;
    case boost::urls::host_type::ipv6:
      named = boost::asio::ip::address_v6(a.host_ipv6_address().to_bytes());
      break;
    default:
      return false;
  }
  const auto plain = [](boost::asio::ip::address address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      return boost::asio::ip::address(
          boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()));
    }
    return address;
  };
  named = plain(named);
  return named.is_loopback() || (!local.is_unspecified() && named == plain(local));
}

std::string PacAddress(const boost::asio::ip::tcp::endpoint& bound, std::string_view request_host) {
  if (!bound.address().is_unspecified()) return Endpoint(bound.address(), bound.port());
  auto authority = boost::urls::grammar::parse(request_host, boost::urls::authority_rule);
  if (authority && !authority->host().empty() && !authority->has_userinfo()) {
    const auto& a = *authority;
    if (a.host_type() == boost::urls::host_type::ipv6) {
      return fmt::format("[{}]:{}", std::string(a.host_ipv6_address().to_string()), bound.port());
    }
    if (a.host_type() != boost::urls::host_type::ipvfuture) {
      return fmt::format("{}:{}", std::string(a.encoded_host()), bound.port());
    }
  }
  return fmt::format("127.0.0.1:{}", bound.port());
}

StatusHandler::StatusHandler(std::shared_ptr<Monitor> monitor, ProxyEndpoints proxies)
    : monitor_(std::move(monitor)), proxies_(std::move(proxies)) {}

boost::asio::awaitable<void> StatusHandler::Handle(net::ResponseWriter& w, net::ServerRequest& r) {
  if (!NamesThisServer(r.host(), r.LocalEndpoint().address())) {
    co_await w.Reply(421, Fields("text/plain; charset=utf-8"), "misdirected request\n");
    co_return;
  }
  if (r.method() != "GET" && r.method() != "HEAD") {
    auto fields = Fields("text/plain; charset=utf-8");
    fields.push_back({"Allow", "GET, HEAD"});
    co_await w.Reply(405, std::move(fields), "method not allowed\n");
    co_return;
  }
  const std::string& path = r.url().path;
  if (path == "/") {
    auto fields = Fields("text/html; charset=utf-8");
    fields.push_back({"Content-Security-Policy", std::string(kPagePolicy)});
    co_await w.Reply(200, std::move(fields), StatusPage());
  } else if (path == "/status.json") {
    co_await w.Reply(200, Fields("application/json"), StatusJson(monitor_->Take()));
  } else if (path == "/metrics") {
    co_await w.Reply(200, Fields(kPrometheusContentType), PrometheusText(monitor_->Take()));
  } else if (path == "/proxy.pac") {
    PacRoutes routes{PacAddress(proxies_.socks5, r.host()),
                     proxies_.http ? PacAddress(*proxies_.http, r.host()) : std::string(),
                     proxies_.direct};
    co_await w.Reply(200, Fields(kPacContentType), PacText(routes));
  } else {
    co_await w.Reply(404, Fields("text/plain; charset=utf-8"), "not found\n");
  }
}

}  // namespace vantrel::status

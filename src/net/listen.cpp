// Binding local TCP listeners.
#include "net/listen.hpp"

#include <boost/asio/ip/v6_only.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace vantrel::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Yields a text-only failure with no system error code, for addresses rejected before any socket
// call. ListenTcp builds its bind failure itself so that the code is kept.
Failure ListenError(std::string_view host_port, std::string_view what) {
  return Failure::Text(fmt::format("listen tcp {}: {}", host_port, what));
}

// The address to bind for "host:port"; nullopt host means every interface.
struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
};

// Splits at the last colon, so "[::1]:8080" gives host "::1" and port 8080, while ":0" gives an
// empty host and port 0.
Outcome<ListenAddress> SplitListenAddress(std::string_view host_port) {
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) {
    return ListenError(host_port, "missing port in address");
  }
  std::string_view host = host_port.substr(0, colon);
  const std::string_view port = host_port.substr(colon + 1);
  // Brackets are required around an IPv6 literal: "::1:80" would leave "::1" as the host, and its
  // colons get it refused below.
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return ListenError(host_port, "missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]:") != std::string_view::npos) {
    return ListenError(host_port, "too many colons in address");
  }
  unsigned value = 0;  // an empty port means any free port, as 0 does
  // Five digits at most keep the sum at 99999 or less, so it cannot overflow; "70000" passes here
  // and fails the range check. all_of is true for an empty port, which leaves value at 0.
  const bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char ch) {
                        return ch >= '0' && ch <= '9';
                      });
  if (digits) {
    for (char ch : port) value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  if (!digits || value > 65535) return ListenError(host_port, "invalid port");
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(value)};
}

Outcome<tcp::endpoint> ResolveListenEndpoint(const asio::any_io_executor& ex,
                                            std::string_view host_port, const ListenAddress& addr) {
  if (addr.host.empty()) return tcp::endpoint(tcp::v6(), addr.port);
  error_code ec;
  const auto ip = asio::ip::make_address(addr.host, ec);
  if (!ec) return tcp::endpoint(ip, addr.port);
  // A host name: the loop has not started serving yet, so a short lookup is acceptable here.
  tcp::resolver resolver(ex);
  const auto results =
      resolver.resolve(addr.host, std::to_string(addr.port),
                       tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return Failure(ec, fmt::format("listen tcp {}: {}", host_port, ec.message()));
  if (results.empty()) return ListenError(host_port, "no address for host");
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return results.begin()->endpoint();
}

// Leaves the acceptor closed when a step after open fails, so that ListenTcp can call it again
// with another protocol. If open itself fails it returns at once, and an acceptor that was already
// open keeps its socket.
error_code OpenAndBind(tcp::acceptor& acceptor, const tcp::endpoint& ep, bool dual_stack) {
  error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (ec) return ec;
  // Both options must be set before bind to affect it. Clearing v6_only lets the one IPv6 socket
  // take IPv4 clients too.
  if (dual_stack) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // A separate code, so that closing does not overwrite the error to be returned.
    error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace

Outcome<void> ListenTcp(const asio::any_io_executor& ex, tcp::acceptor& acceptor,
                        std::string_view host_port) {
  auto addr = SplitListenAddress(host_port);
  if (!addr) return addr.error();
  auto ep = ResolveListenEndpoint(ex, host_port, *addr);
  if (!ep) return ep.error();
  const bool all_interfaces = addr->host.empty();
  error_code ec = OpenAndBind(acceptor, *ep, all_interfaces);
  // Only a missing IPv6 family leads to the IPv4 attempt; other errors, such as a port in use, are
  // reported as they are.
  if (ec && all_interfaces && ec == asio::error::address_family_not_supported) {
    ec = OpenAndBind(acceptor, tcp::endpoint(tcp::v4(), addr->port), false);
  }
  if (ec) return Failure(ec, fmt::format("listen tcp {}: bind: {}", host_port, ec.message()));
  return {};
}

bool ReachableFromOtherMachines(const tcp::endpoint& local) {
  asio::ip::address address = local.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return !address.is_loopback();
}

// Any other code counts as final, including operation_aborted, which a pending accept gets when
// its acceptor is closed.
bool TemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors ||                         // EMFILE
         ec == boost::system::errc::too_many_files_open_in_system ||  // ENFILE
         ec == asio::error::no_buffer_space ||                        // ENOBUFS
         ec == asio::error::no_memory ||                              // ENOMEM
         ec == asio::error::connection_aborted;                       // ECONNABORTED
}

}  // namespace vantrel::net

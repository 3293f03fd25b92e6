// Binding local TCP listeners from "host:port" texts.
#pragma once

#include "common/failure.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string_view>

namespace vantrel::net {

// Opens, binds and listens `acceptor` on `host_port`: "host:port", "[v6]:port",
// or ":port" for every interface (dual-stack where IPv6 exists, else IPv4). A
// host name is looked up and its first IPv4 address preferred. Errors read
// "listen tcp ADDR: ..." and keep the system error code.
Outcome<void> ListenTcp(const boost::asio::any_io_executor& ex,
                        boost::asio::ip::tcp::acceptor& acceptor,
                        std::string_view host_port);

// Whether a listener bound to `local` takes connections from other machines: true for every
// address but a loopback one (127.0.0.0/8, ::1, and 127.x mapped into IPv6).
bool ReachableFromOtherMachines(const boost::asio::ip::tcp::endpoint& local);

// Whether an accept failure is temporary (out of descriptors or buffers, or an
// aborted connection): the accept loop should back off and try again.
bool TemporaryAcceptError(const boost::system::error_code& ec);

}  // namespace vantrel::net

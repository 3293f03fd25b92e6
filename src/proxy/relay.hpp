// The relay of one tunnelled connection, shared by the SOCKS5, CONNECT and
// plain HTTP front ends, and its one teardown.
//
// While the stream lives, the stream's download task writes the server's
// bytes to the application and, when the relay uploads, the relay copies the
// application's bytes to the tunnel, one "data" message per read of at most
// 32 KiB. Whatever ends the stream ends the relay; the teardown then settles
// the stream with the multiplexer (out of the table, "finish" when the server
// must still be told), lets the download write what the application is still
// owed, and closes the local connection: reset when the application stalled,
// the tunnel was lost, a message for the stream did not decode (so a cut
// download never looks complete) or the target failed after the client had
// answered for it, otherwise an orderly close.
#pragma once

#include "tunnel/stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <memory>

namespace vantrel::tunnel {
class TunnelMux;
}

namespace vantrel::proxy {

enum class Upload {
  copy,   // the application's bytes go to the server (SOCKS5, CONNECT)
  watch,  // nothing more is sent, but the application closing ends the relay
          // (plain HTTP after its body)
};

// Relays `local` over `stream` until the stream ends (its end() says why),
// then tears it down. The download must already run (TunnelMux::StartDownload).
// Returns what went wrong: a failed write to the application, a message that
// did not decode, or a "finish" that could not be sent.
boost::asio::awaitable<boost::system::error_code> Relay(tunnel::TunnelMux& mux,
                                       std::shared_ptr<tunnel::Stream> stream,
                                       boost::asio::ip::tcp::socket& local, Upload upload);

}  // namespace vantrel::proxy

// The session of one tunnelled connection, shared by the SOCKS5, CONNECT and
// plain HTTP front ends, and its one teardown.
//
// The session owns the application's socket and runs its two directions at
// once: the upload copies the application's bytes to the tunnel, in "data"
// messages of at most 32 KiB (or, for plain HTTP, sends the body and
// then watches for the application to close), and the download writes the
// server's bytes to the application in order. Whatever ends the stream ends
// the upload; the stream is then settled with the multiplexer (out of the
// table, "finish" when the server must still be told), the download writes
// what the application is still owed, and the local connection is closed:
// reset when the stream was cut (an idle application in the way, a spill that
// failed), the tunnel was lost or the client stopped, a message for the
// stream did not decode (so a cut download never looks complete) or the
// target failed after the client had answered for it, otherwise an orderly close.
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

// The upload of SOCKS5 and CONNECT: the application's bytes go to the server
// until the stream ends. Whether it read the application's end of stream.
boost::asio::awaitable<bool> CopyToTunnel(tunnel::TunnelMux& mux, tunnel::Stream& s,
                                          boost::asio::ip::tcp::socket& local);
// The upload of plain HTTP once its body is sent: nothing more goes to the
// server, but the application closing ends the stream. Whether it saw the
// application's end of stream.
boost::asio::awaitable<bool> WatchForClose(tunnel::Stream& s, boost::asio::ip::tcp::socket& local);

// Runs `upload` and the stream's download on `local` at once until the stream
// ends (its end() says why) and the application has what it is owed, then
// tears the session down. `upload` returns whether it read the application's
// end of stream. Returns what went wrong: a failed write to the application, a
// message that did not decode, or a "finish" that could not be sent.
boost::asio::awaitable<boost::system::error_code> Relay(tunnel::TunnelMux& mux,
                                                        std::shared_ptr<tunnel::Stream> stream,
                                                        boost::asio::ip::tcp::socket& local,
                                                        boost::asio::awaitable<bool> upload);

}  // namespace vantrel::proxy

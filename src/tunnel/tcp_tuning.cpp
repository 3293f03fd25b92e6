// TCP options of the tunnel's connection.
#include "tunnel/tcp_tuning.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

namespace vantrel::tunnel {

namespace {

void SetNotSentLowWater(boost::asio::ip::tcp::socket& socket, std::size_t bytes) {
  if (!socket.is_open()) return;
  const int lowat = static_cast<int>(bytes);
  // Best effort: a kernel without the option sends as before.
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat,
                     sizeof lowat);
}

}  // namespace

void TuneTunnelSocket(boost::asio::ip::tcp::socket& socket) {
  SetNotSentLowWater(socket, kNotSentLowWater);
}

int ReceiveBufferShare(std::size_t streams) {
  if (streams <= kManyStreams) return 0;
  return static_cast<int>(std::max(kLeastReceiveBuffer, kSharedReceiveBytes / streams));
}

void TuneApplicationSocket(boost::asio::ip::tcp::socket& socket, std::size_t streams) {
  SetNotSentLowWater(socket, kApplicationNotSentLowWater);
  const int share = ReceiveBufferShare(streams);
  if (share == 0 || !socket.is_open()) return;
  (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &share, sizeof share);
}

}  // namespace vantrel::tunnel

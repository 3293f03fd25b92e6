#include "tunnel/tcp_tuning.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>

namespace vantrel::tunnel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The most a socket may ask for (net.core.rmem_max); 0 when unknown.
int MostReceive() {
  int most = 0;
  if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
    if (std::fscanf(f, "%d", &most) != 1) most = 0;
    std::fclose(f);
  }
  return most;
}

int Option(tcp::socket& s, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  ::getsockopt(s.native_handle(), level, name, &value, &len);
  return value;
}

// An application's socket keeps little unsent data in the kernel; its receive
// buffer is the system's own until the tunnel carries many streams, then a
// share of the budget that shrinks with their number, never below the floor.
TEST(TcpTuning, AnApplicationSocketsBuffersFollowTheTunnelsStreams) {
  asio::io_context io;
  const struct {
    std::size_t streams;
    int receive;  // asked for; 0: the system's own size
  } rows[] = {
      {1, 0},
      {kManyStreams, 0},
      {kManyStreams + 1, static_cast<int>(kSharedReceiveBytes / (kManyStreams + 1))},
      {1000, static_cast<int>(kSharedReceiveBytes / 1000)},
      {100000, static_cast<int>(kLeastReceiveBuffer)},
  };
  tcp::socket untouched(io);
  untouched.open(tcp::v4());
  const int system_size = Option(untouched, SOL_SOCKET, SO_RCVBUF);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.streams);
    tcp::socket s(io);
    s.open(tcp::v4());
    TuneApplicationSocket(s, row.streams);
    EXPECT_EQ(Option(s, IPPROTO_TCP, TCP_NOTSENT_LOWAT),
              static_cast<int>(kApplicationNotSentLowWater));
    // The kernel caps what is asked at rmem_max and doubles it for its own bookkeeping.
    const int most = MostReceive();
    const int asked = most > 0 ? std::min(row.receive, most) : row.receive;
    EXPECT_EQ(Option(s, SOL_SOCKET, SO_RCVBUF), row.receive == 0 ? system_size : 2 * asked);
  }
}

}  // namespace
}  // namespace vantrel::tunnel

#include "tunnel/tcp_tuning.hpp"

#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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
// buffer is, from the tunnel's first stream on, a share of the budget that
// shrinks with their number, never above the most nor below the floor.
TEST(TcpTuning, AnApplicationSocketsBuffersFollowTheTunnelsStreams) {
  asio::io_context io;
  const struct {
    std::size_t streams;
    int receive;  // asked for
  } rows[] = {
      {0, static_cast<int>(kMostReceiveBuffer)},
      {1, static_cast<int>(kMostReceiveBuffer)},
      {kManyStreams, static_cast<int>(kMostReceiveBuffer)},
      {kManyStreams + 1, static_cast<int>(kSharedReceiveBytes / (kManyStreams + 1))},
      {1000, static_cast<int>(kSharedReceiveBytes / 1000)},
      {100000, static_cast<int>(kLeastReceiveBuffer)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.streams);
    EXPECT_EQ(ReceiveBufferShare(row.streams), row.receive);
    tcp::socket s(io);
    s.open(tcp::v4());
    TuneApplicationSocket(s, row.streams);
    EXPECT_EQ(Option(s, IPPROTO_TCP, TCP_NOTSENT_LOWAT),
              static_cast<int>(kApplicationNotSentLowWater));
    // The kernel caps what is asked at rmem_max and doubles it for its own bookkeeping.
    const int most = MostReceive();
    const int asked = most > 0 ? std::min(row.receive, most) : row.receive;
    EXPECT_EQ(Option(s, SOL_SOCKET, SO_RCVBUF), 2 * asked);
  }
}

// The bound holds while the application sends megabytes: the kernel's
// autotuning, which would grow a busy socket's buffer, leaves it alone.
TEST(TcpTuning, AConnectedApplicationSocketStaysBoundedUnderLoad) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket app(io);
  app.connect(acceptor.local_endpoint());
  tcp::socket local = acceptor.accept();
  TuneApplicationSocket(local, 1);
  const int bound = Option(local, SOL_SOCKET, SO_RCVBUF);
  constexpr std::size_t kSent = std::size_t{8} << 20;
  std::thread sender([&] {
    const std::vector<char> bytes(kSent, 'x');
    boost::system::error_code ignored;
    asio::write(app, asio::buffer(bytes), ignored);
  });
  std::vector<char> into(64 * 1024);
  std::size_t got = 0;
  while (got < kSent) got += local.read_some(asio::buffer(into));
  sender.join();
  EXPECT_EQ(Option(local, SOL_SOCKET, SO_RCVBUF), bound);
  EXPECT_LE(bound, 2 * static_cast<int>(kMostReceiveBuffer));
}

// A tunnel's socket asks for a fixed send buffer only where the kernel then
// gives it more than autotuning would: asking on a system with a small
// net.core.wmem_max would cap the buffer below autotuning's.
TEST(TcpTuning, ATunnelAsksForASendBufferOnlyWhereItGainsOnAutotuning) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  const struct {
    std::size_t most_asked, most_autotuned;
    int asked;
  } rows[] = {
      {4 * MiB, 4 * MiB, static_cast<int>(std::min(kTunnelSendBuffer, 4 * MiB))},
      {64 * MiB, 4 * MiB, static_cast<int>(kTunnelSendBuffer)},
      {212992, 4 * MiB, 0},                  // Debian's own wmem_max: asking would halve it
      {2 * MiB, 4 * MiB, 0},                 // doubled, no more than autotuning's
      {64 * MiB, 2 * kTunnelSendBuffer, 0},  // an operator already raised autotuning's
      {64 * MiB, 2 * kTunnelSendBuffer - 1, static_cast<int>(kTunnelSendBuffer)},
      {0, 4 * MiB, 0},  // a limit unknown
      {4 * MiB, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.most_asked) + " " + std::to_string(row.most_autotuned));
    EXPECT_EQ(TunnelSendBuffer(row.most_asked, row.most_autotuned), row.asked);
  }
}

// A batch holds a few milliseconds of the connection's rate: little on a
// wide-area path, where a small answer queued meanwhile waits for it, the
// whole 1 MiB where the link is fast; never less than one message's turn.
TEST(TcpTuning, ABatchHoldsAFewMillisecondsOfThePacingRate) {
  const struct {
    std::uint64_t pacing_rate;
    std::size_t batch;
  } rows[] = {
      {0, kMostBatchBytes},  // unknown: as before pacing was read
      {1'000'000, kLeastBatchBytes},
      {32'000'000, 32'000'000 / 1000 * kBatchTime.count() / 1000},
      {40'000'000'000, kMostBatchBytes},  // loopback
      {~std::uint64_t{0}, kMostBatchBytes},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pacing_rate);
    EXPECT_EQ(BatchBytes(row.pacing_rate), row.batch);
  }
  static_assert(kLeastBatchBytes < 32'000'000 / 1000 * kBatchTime.count() / 1000 &&
                    32'000'000 / 1000 * kBatchTime.count() / 1000 < kMostBatchBytes,
                "the middle row lies between the bounds");
}

// A number of a system setting; 0 when unknown.
std::size_t Sysctl(const char* path, int index) {
  std::size_t value = 0;
  if (FILE* f = std::fopen(path, "r")) {
    for (int i = 0; i <= index; ++i) {
      if (std::fscanf(f, "%zu", &value) != 1) value = 0;
    }
    std::fclose(f);
  }
  return value;
}

// On this system's limits: the socket ends with the buffer the rule gives, or
// with autotuning's own when it gives none.
TEST(TcpTuning, ATunnelSocketGetsTheSendBufferTheRuleGives) {
  asio::io_context io;
  tcp::socket untouched(io);
  untouched.open(tcp::v4());
  tcp::socket s(io);
  s.open(tcp::v4());
  TuneTunnelSocket(s);
  EXPECT_EQ(Option(s, IPPROTO_TCP, TCP_NOTSENT_LOWAT), static_cast<int>(kNotSentLowWater));
  const int asked = TunnelSendBuffer(Sysctl("/proc/sys/net/core/wmem_max", 0),
                                     Sysctl("/proc/sys/net/ipv4/tcp_wmem", 2));
  EXPECT_EQ(Option(s, SOL_SOCKET, SO_SNDBUF),
            asked == 0 ? Option(untouched, SOL_SOCKET, SO_SNDBUF) : 2 * asked);
  tcp::socket closed(io);
  TuneTunnelSocket(closed);  // nothing to set, nothing thrown
}

std::string Congestion(tcp::socket& s) {
  char name[64] = {};
  socklen_t len = sizeof name - 1;
  ::getsockopt(s.native_handle(), IPPROTO_TCP, TCP_CONGESTION, name, &len);
  return std::string(name, ::strnlen(name, len));
}

bool SetCongestion(tcp::socket& s, const std::string& name) {
  return ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_CONGESTION, name.data(),
                      static_cast<socklen_t>(name.size())) == 0;
}

// A connected loopback pair: `sender` and the end that reads it.
struct Connection {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  tcp::socket sender{io};
  tcp::socket receiver{io};
  Connection() {
    sender.connect(acceptor.local_endpoint());
    receiver = acceptor.accept();
  }
  // Sends `bytes` and reads them at the other end, so the sender has measured the path.
  void Carry(std::size_t bytes) {
    std::thread reader([&] {
      std::vector<char> sink(bytes);
      asio::read(receiver, asio::buffer(sink));
    });
    const std::vector<char> data(bytes, 'x');
    asio::write(sender, asio::buffer(data));
    reader.join();
  }
};

// The switch and the way back go only through algorithms the list allows, and
// a socket is left on its own algorithm whatever the outcome.
TEST(TcpTuning, CongestionControlRestartsOnlyWhereItCanBeSetBack) {
  Connection c;
  const std::string own = Congestion(c.sender);
  ASSERT_FALSE(own.empty());
  // Reno may be chosen by any program; with Reno as its own, another the system allows.
  std::string other = "reno";
  if (own == "reno") {
    other.clear();
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_allowed_congestion_control", "r")) {
      char name[64];
      while (other.empty() && std::fscanf(f, "%63s", name) == 1) {
        if (own != name) other = name;
      }
      std::fclose(f);
    }
    if (other.empty()) GTEST_SKIP() << "the system allows no algorithm beside reno";
  }
  const struct {
    std::string allowed;
    bool restarted;
  } rows[] = {
      {own + " " + other, true},
      {"\n" + other + "\t" + own + "\n", true},  // as the system prints it
      {other, false},                            // its own not allowed: it could not come back
      {own, false},                              // nothing to switch to
      {"", false},
      {"no-such-algorithm " + own, false},  // the stand-in is refused
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.allowed);
    EXPECT_EQ(RestartCongestionControl(c.sender.native_handle(), row.allowed), row.restarted);
    EXPECT_EQ(Congestion(c.sender), own);
  }
  tcp::socket closed(c.io);
  EXPECT_FALSE(RestartCongestionControl(closed));
  EXPECT_EQ(PacingRate(closed), 0u);
}

// What a restart is for: a socket's congestion control forgets the rate it
// measured, as a new connection's has none yet; setting the algorithm it
// already has would change nothing. Shown with BBR, whose estimate the kernel
// reports.
TEST(TcpTuning, ARestartForgetsTheMeasuredRate) {
  Connection c;
  if (Congestion(c.sender) != "bbr" && !SetCongestion(c.sender, "bbr")) {
    GTEST_SKIP() << "BBR is not available here";
  }
  const auto bandwidth = [&] {
    tcp_bbr_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(c.sender.native_handle(), IPPROTO_TCP, TCP_CC_INFO, &info, &len) != 0) {
      return std::uint64_t{0};
    }
    return (std::uint64_t{info.bbr_bw_hi} << 32) | info.bbr_bw_lo;
  };
  c.Carry(std::size_t{8} << 20);
  ASSERT_GT(bandwidth(), 0u);
  // The rate the writer compares with the connection's best (BBR paces at its estimate).
  EXPECT_GT(PacingRate(c.sender), bandwidth() / 2);
  ASSERT_TRUE(SetCongestion(c.sender, "bbr"));
  EXPECT_GT(bandwidth(), 0u) << "setting the same algorithm restarted it";
  ASSERT_TRUE(RestartCongestionControl(c.sender.native_handle(), "reno bbr"));
  EXPECT_EQ(Congestion(c.sender), "bbr");
  EXPECT_EQ(bandwidth(), 0u);
  // The connection carries on.
  c.Carry(std::size_t{1} << 20);
  EXPECT_GT(bandwidth(), 0u);
}

}  // namespace
}  // namespace vantrel::tunnel

// The floor of connection churn: the least local socket work one churned
// SOCKS5 connection can cost a single-threaded epoll program on this machine.
//
//   socks5_floor client --addr 127.0.0.1:0 [anything else is ignored]
//
// It takes the place of the client program in e2e_churn_bench
// (`--vantrel build/bench/e2e/socks5_floor`): it listens on an ephemeral
// loopback port, writes the client's listening line, and answers every
// connection itself, with no tunnel behind it: greeting, method selection,
// request, success reply, then the 64-byte request of the benchmark is read
// and answered with 64 bytes of 'a', and the connection is closed once the
// peer has closed. Each read is made only after epoll said the socket is
// readable, so no call returns EAGAIN; each reply is one write.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kAnswerSize = 64;
constexpr std::uint8_t kMethodSelection[] = {0x05, 0x00};
constexpr std::uint8_t kSuccess[] = {0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0, 0};

enum class Phase : std::uint8_t { greeting, request, data, closing };

struct Conn {
  Phase phase = Phase::greeting;
  std::uint8_t have = 0;  // request bytes seen in the data phase
};

volatile std::sig_atomic_t g_stop = 0;

// Whether `buf[0, n)` holds a whole greeting or request of the phase. The
// benchmark's messages arrive whole; a short one waits for more.
bool Complete(Phase phase, const std::uint8_t* buf, std::size_t n) {
  if (phase == Phase::greeting) return n >= 2 && n >= 2u + buf[1];
  return n >= 10;  // IPv4 CONNECT
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGPIPE, SIG_IGN);

  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.fd = lfd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);
  std::fprintf(stderr, "listening on local address for incoming proxy requests.\n");
  std::fflush(stderr);

  std::vector<Conn> conns(1024);
  std::array<epoll_event, 256> events;
  std::array<std::uint8_t, 1024> buf;
  std::array<std::uint8_t, kAnswerSize> answer;
  answer.fill('a');
  while (!g_stop) {
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 500);
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == lfd) {
        while (true) {
          const int c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          if (static_cast<std::size_t>(c) >= conns.size()) conns.resize(2 * c);
          conns[static_cast<std::size_t>(c)] = Conn{};
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
        }
        continue;
      }
      Conn& conn = conns[static_cast<std::size_t>(fd)];
      const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
      if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        ::close(fd);  // the peer's close (or a failure): the FIN goes with it
        continue;
      }
      const auto size = static_cast<std::size_t>(got);
      switch (conn.phase) {
        case Phase::greeting:
          if (!Complete(conn.phase, buf.data(), size)) break;
          ::send(fd, kMethodSelection, sizeof kMethodSelection, MSG_NOSIGNAL);
          conn.phase = Phase::request;
          break;
        case Phase::request:
          if (!Complete(conn.phase, buf.data(), size)) break;
          ::send(fd, kSuccess, sizeof kSuccess, MSG_NOSIGNAL);
          conn.phase = Phase::data;
          break;
        case Phase::data:
          conn.have = static_cast<std::uint8_t>(
              std::min<std::size_t>(kAnswerSize, conn.have + size));
          if (conn.have < kAnswerSize) break;
          ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
          conn.phase = Phase::closing;
          break;
        case Phase::closing:
          break;
      }
    }
  }
  return 0;
}

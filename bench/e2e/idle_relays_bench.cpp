// Program benchmark: resident memory of the `vantrel client` per idle relay.
//
//   e2e_idle_relays_bench [--vantrel PATH] [--loopback PATH] [relays=10000]
//
// Opens `relays` SOCKS5 connections through the client and the loopback
// tunnel server to a local target that accepts and never writes; each one is
// counted only once the server's SOCKS5 success reply came back through the
// tunnel (recognised and tunnelled). Nothing flows afterwards. Reports
// (RSS_after - RSS_before) / relays of the client process. The target runs in
// a child process of its own so that no process needs more descriptors than
// the hard limit allows.
#include "bench_programs.hpp"
#include "bench_util.hpp"
#include "program_fixtures.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <thread>

namespace vantrel::bench {
namespace {

using e2e::Millis;

constexpr Millis kIoLimit{30000};

// Forks a process that accepts connections on a fresh 127.0.0.1 port and holds
// them, reading nothing, until it is killed (or this process dies).
pid_t StartHoldingTarget(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 4096);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    while (true) {
      if (::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) < 0 && errno != EINTR &&
          errno != ECONNABORTED) {
        pause();
      }
    }
  }
  ::close(fd);
  return pid;
}

double MiB(std::size_t bytes) { return bench::MiB(static_cast<double>(bytes)); }

int Main(int argc, char** argv) {
  const Programs programs = Programs::FromCommandLine(argc, argv);
  const std::size_t relays = argc > 1 ? std::stoul(argv[1]) : 10000;
  // Before any thread exists: the target is a plain fork, with the raised limit.
  const rlim_t limit = RaiseFileLimit();
  std::uint16_t target_port = 0;
  const pid_t target = StartHoldingTarget(target_port);
  if (limit < relays + 64) {
    std::fprintf(stderr, "descriptor limit %llu is too low for %zu relays\n",
                 static_cast<unsigned long long>(limit), relays);
    kill(target, SIGKILL);
    return 1;
  }

  int status = 0;
  {
    Server server(programs);
    auto client = LaunchClient(programs, server);
    const auto ports = e2e::WaitListening(*client, kIoLimit);
    if (ports.size() != 1) {
      std::fprintf(stderr, "the client did not come up:\n%s", client->Err().c_str());
      kill(target, SIGKILL);
      return 1;
    }
    // A few relays opened and closed first, so one-time costs (the first
    // relay's allocations) do not count against the idle ones.
    for (int i = 0; i < 64; ++i) e2e::Socks5Connect(ports[0], target_port, kIoLimit);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t before = e2e::ResidentBytes(client->Pid()).value_or(0);
    const std::size_t server_before = e2e::ResidentBytes(server.Pid()).value_or(0);

    std::vector<e2e::Socket> held;
    held.reserve(relays);
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < relays; ++i) {
      auto r = e2e::Socks5Connect(ports[0], target_port, kIoLimit);
      if (!r.socket.Valid()) {
        std::fprintf(stderr, "relay %zu failed: %s\n", i, r.error.c_str());
        status = 1;
        break;
      }
      held.push_back(std::move(r.socket));
    }
    const double open_seconds = Seconds(Clock::now() - t0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t after = e2e::ResidentBytes(client->Pid()).value_or(0);
    const std::size_t server_after = e2e::ResidentBytes(server.Pid()).value_or(0);

    const auto per_relay = [&](std::size_t from, std::size_t to) {
      return (static_cast<double>(to) - static_cast<double>(from)) /
             static_cast<double>(std::max<std::size_t>(held.size(), 1));
    };
    std::printf("idle relays: %zu held through SOCKS5 (opened in %.2f s); %s\n", held.size(),
                open_seconds, programs.Describe().c_str());
    std::printf(
        "  client RSS before %.2f MiB, after %.2f MiB: %.0f bytes per relay (goal <= 8192)\n",
        MiB(before), MiB(after), per_relay(before, after));
    std::printf("  (loopback server: %.0f bytes per relay, for comparison)\n",
                per_relay(server_before, server_after));
    Result("relays.bytes_per_relay", per_relay(before, after));
    Result("relays.rss_before_mib", MiB(before));
    if (const char* hold = std::getenv("VANTREL_BENCH_HOLD")) {
      // For a profiler: report the client's PID and keep the relays until Enter.
      std::printf("  holding; client pid %d; press Enter to end\n", client->Pid());
      std::fflush(stdout);
      (void)hold;
      std::getchar();
    }
    held.clear();
    client->Signal(SIGINT);
    client->WaitExit(kIoLimit);
  }
  kill(target, SIGKILL);
  waitpid(target, nullptr, 0);
  return status;
}

}  // namespace
}  // namespace vantrel::bench

int main(int argc, char** argv) { return vantrel::bench::Main(argc, argv); }

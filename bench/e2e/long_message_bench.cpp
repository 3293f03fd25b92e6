// Program benchmark: one long "data" message costs the client what its
// stream's queue holds, not what the message holds.
//
//   e2e_long_message_bench [--vantrel PATH] [--loopback PATH] [MiB=383] [limit_s=60]
//
// The loopback server gathers `MiB` of its target into each "data" message
// (--message-bytes): 383 MiB of payload is a message of just under 512 MiB,
// the client's read limit.
// 1. An application downloads `MiB` through SOCKS5 and reads it all, every
//    byte checked: the time and the client's peak resident size.
// 2. With a fresh client, an application asks for the same and reads
//    nothing: whether the client ended its connection (reset or closed)
//    within `limit_s`, when, and the client's peak resident size.
// Exit status 1 when the download is lost or corrupted, or the stalled one
// is not ended.
#include "bench_programs.hpp"
#include "bench_util.hpp"
#include "streams.hpp"

#include <poll.h>

namespace vantrel::bench {
namespace {

using e2e::Millis;
using namespace std::chrono_literals;

constexpr Millis kIoLimit{30000};

int Main(int argc, char** argv) {
  Programs programs = Programs::FromCommandLine(argc, argv);
  const std::uint64_t bytes = (argc > 1 ? std::stoull(argv[1]) : 383) << 20;
  const auto limit = std::chrono::seconds(argc > 2 ? std::stoul(argv[2]) : 60);
  programs.server_args = {"--message-bytes", std::to_string(bytes)};
  Pattern();
  Source source;
  Server server(programs);
  std::printf("long message: %llu MiB in one data message; %s\n",
              static_cast<unsigned long long>(bytes >> 20), programs.Describe().c_str());

  // 1. An application that reads.
  double read_s = 0, read_peak = 0;
  bool intact = false;
  {
    Client client = StartClient(programs, server);
    const auto t0 = Clock::now();
    auto d = e2e::Socks5Connect(client.port, source.Port(), kIoLimit);
    if (d.socket.Valid() && d.socket.WriteAll(StreamRequest(bytes))) {
      const Received r = ReceiveStream(d.socket, bytes, false, t0 + limit);
      intact = r.Complete(bytes);
      read_s = Seconds(Clock::now() - t0);
      std::printf("  reading application: %s, %.1f MiB in %.2f s\n",
                  intact ? "every byte checked" : (r.v.ok ? "INCOMPLETE" : "CORRUPTED"),
                  MiB(static_cast<double>(r.v.count)), read_s);
    } else {
      std::printf("  reading application: the dial failed: %s\n", d.error.c_str());
    }
    read_peak = MiB(static_cast<double>(PeakResidentBytes(client.proc->Pid()).value_or(0)));
    std::printf("  client peak resident size: %.1f MiB\n", read_peak);
    client.Stop();
  }

  // 2. An application that reads nothing.
  double ended_s = -1, stalled_peak = 0;
  {
    Client client = StartClient(programs, server);
    auto d = e2e::Socks5Connect(client.port, source.Port(), kIoLimit);
    const auto t0 = Clock::now();
    if (d.socket.Valid() && d.socket.WriteAll(StreamRequest(bytes))) {
      pollfd fd{d.socket.Fd(), POLLRDHUP, 0};
      while (Clock::now() - t0 < limit) {
        if (::poll(&fd, 1, 50) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
          ended_s = Seconds(Clock::now() - t0);
          break;
        }
      }
    }
    stalled_peak = MiB(static_cast<double>(PeakResidentBytes(client.proc->Pid()).value_or(0)));
    if (ended_s >= 0) {
      std::printf("  application that reads nothing: ended by the client after %.1f s\n", ended_s);
    } else {
      std::printf("  application that reads nothing: NOT ended within %lld s\n",
                  static_cast<long long>(limit.count()));
    }
    std::printf("  client peak resident size: %.1f MiB\n", stalled_peak);
    d.socket.Close();
    client.Stop();
  }

  Result("long.read_s", read_s);
  Result("long.intact", intact ? 1 : 0);
  Result("long.read_peak_rss_mib", read_peak);
  Result("long.stalled_ended_s", ended_s);
  Result("long.stalled_peak_rss_mib", stalled_peak);
  return intact && ended_s >= 0 ? 0 : 1;
}

}  // namespace
}  // namespace vantrel::bench

int main(int argc, char** argv) {
  return vantrel::bench::RunMain(vantrel::bench::Main, argc, argv);
}

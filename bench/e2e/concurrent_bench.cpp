// Program benchmark: many downloads (or uploads) at once through one client.
//
//   e2e_concurrent_bench [--vantrel PATH] [--loopback PATH] [count=1000] [KiB=1024]
//                        [limit_s=120] [download|upload]
//
// `count` applications connect through SOCKS5 at the same moment and each
// downloads `KiB` from the source (or uploads it to a sink, which answers once
// it has every byte), every byte checked against the pattern. It
// reports how many completed intact, the time until the last one did, the
// client's peak resident size, and the kernel's TCP memory at its peak: the
// machine's figure beside its pressure threshold, and what this run's sockets
// held, by role (socket_memory.hpp). Past the threshold the kernel drops
// segments, on the tunnel too, so a run on a machine whose other work holds
// much TCP memory measures the kernel, not the client. Exit status 1 unless
// every download completed within `limit_s`.
//
// The source stands for origins on other machines, which keep their unsent
// bytes there: each of its connections asks for a send buffer of
// kSourceSendBuffer (5,000 downloads with the system's autotuned send buffers
// would hold gigabytes of this machine's TCP memory on their own). Uploading
// applications ask the same of theirs.
#include "bench_programs.hpp"
#include "bench_util.hpp"
#include "socket_memory.hpp"
#include "streams.hpp"

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace vantrel::bench {
namespace {

using e2e::Millis;
using namespace std::chrono_literals;

// Each application reads in small pieces: thousands of them run at once.
constexpr std::size_t kReadPiece = 16 << 10;

// Asked for each of the source's connections (the kernel doubles it).
constexpr int kSourceSendBuffer = 16 << 10;

// The peaks of the TCP memory held during the run, in bytes.
struct TcpPeaks {
  std::uint64_t machine = 0;
  std::uint64_t run = 0;  // this run's sockets, all roles
  // At the moment of `run`'s peak, by role.
  std::uint64_t source = 0, origins = 0, tunnel = 0, client = 0, apps = 0;
  bool sampled = true;  // false when the kernel refused a socket dump

  void Sample(std::uint16_t source_port, std::uint16_t server_port, std::uint16_t client_port) {
    machine = std::max(machine, MachineTcpMemory());
    std::vector<PortMemory> ports{{source_port}, {server_port}, {client_port}};
    if (!SampleSocketMemory(ports)) {
      sampled = false;
      return;
    }
    const std::uint64_t all = ports[0].local + ports[0].peer + ports[1].local + ports[1].peer +
                              ports[2].local + ports[2].peer;
    if (all < run) return;
    run = all;
    source = ports[0].local;   // the source's connections, sending
    origins = ports[0].peer;   // the server's connections to it, receiving
    tunnel = ports[1].local + ports[1].peer;
    client = ports[2].local;   // the client's side of the applications' connections
    apps = ports[2].peer;      // the applications' side
  }
};

int Main(int argc, char** argv) {
  const Programs programs = Programs::FromCommandLine(argc, argv);
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 1000;
  const std::uint64_t bytes = (argc > 2 ? std::stoull(argv[2]) : 1024) << 10;
  const auto limit = std::chrono::seconds(argc > 3 ? std::stoul(argv[3]) : 120);
  const bool upload = argc > 4 && std::string_view(argv[4]) == "upload";
  if (argc > 4 && !upload && std::string_view(argv[4]) != "download") {
    std::fprintf(stderr, "the direction is download or upload, not %s\n", argv[4]);
    return 2;
  }
  const char* const what = upload ? "uploads" : "downloads";
  Pattern();

  // Two descriptors per download in this process (the application's and the source's).
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  Source source(kSourceSendBuffer);
  Sink sink(bytes);
  const std::uint16_t target = upload ? sink.Port() : source.Port();
  Server server(programs);
  Client client = StartClient(programs, server);
  const pid_t pid = client.proc->Pid();
  std::printf("concurrent: %zu %s of %llu KiB at once; %s\n", count, what,
              static_cast<unsigned long long>(bytes >> 10), programs.Describe().c_str());

  const std::uint64_t machine_before = MachineTcpMemory();
  std::atomic<bool> running{true};
  TcpPeaks tcp;
  std::thread sampler([&] {
    while (running.load()) {
      tcp.Sample(target, server.Port(), client.port);
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto t0 = Clock::now();
  Outcomes ends(t0);
  const auto deadline = t0 + limit;
  {
    std::vector<std::thread> apps;
    apps.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      apps.emplace_back([&] {
        auto d = e2e::Socks5Connect(client.port, target, std::chrono::duration_cast<Millis>(limit));
        if (!d.socket.Valid()) {
          ends.Count(false, false);
          return;
        }
        bool complete = false, bad = false;
        if (upload) {
          ::setsockopt(d.socket.Fd(), SOL_SOCKET, SO_SNDBUF, &kSourceSendBuffer,
                       sizeof kSourceSendBuffer);
          std::uint8_t answer = 0;
          const bool sent = SendStream(d.socket, bytes) && d.socket.ReadExactly({&answer, 1});
          complete = sent && answer == 'y';
          bad = sent && answer == 'n';
        } else {
          if (!d.socket.WriteAll(StreamRequest(bytes))) {
            ends.Count(false, false);
            return;
          }
          const Received r = ReceiveStream(d.socket, 0, false, deadline, kReadPiece);
          complete = r.Complete(bytes);
          bad = !r.v.ok;
        }
        ends.Count(complete, bad);
      });
    }
    for (auto& t : apps) t.join();
  }
  running = false;
  sampler.join();
  const double seconds = ends.LastSeconds();
  const double peak = MiB(static_cast<double>(PeakResidentBytes(pid).value_or(0)));
  std::printf("  complete and intact: %zu of %zu; corrupted: %zu; failed or cut: %zu\n",
              ends.intact.load(), count, ends.wrong.load(), ends.failed.load());
  std::printf("  the last one completed after %.2f s (%.0f MiB/s in all)\n", seconds,
              MiB(static_cast<double>(bytes) * static_cast<double>(ends.intact.load())) / seconds);
  std::printf("  client peak resident size: %.1f MiB\n", peak);
  std::printf("  kernel TCP memory at its peak: %.0f MiB on the machine (%.0f MiB before the run; "
              "pressure from %.0f MiB)\n",
              MiB(static_cast<double>(tcp.machine)), MiB(static_cast<double>(machine_before)),
              MiB(static_cast<double>(TcpPressureThreshold())));
  if (tcp.sampled) {
    std::printf("  this run's sockets at their peak: %.0f MiB (source %.0f, server's origin "
                "connections %.0f, tunnel %.0f, client's application connections %.0f, "
                "applications %.0f)\n",
                MiB(static_cast<double>(tcp.run)), MiB(static_cast<double>(tcp.source)),
                MiB(static_cast<double>(tcp.origins)), MiB(static_cast<double>(tcp.tunnel)),
                MiB(static_cast<double>(tcp.client)), MiB(static_cast<double>(tcp.apps)));
  }
  Result("concurrent.count", static_cast<double>(count));
  Result("concurrent.intact", static_cast<double>(ends.intact.load()));
  Result("concurrent.seconds", seconds);
  Result("concurrent.peak_rss_mib", peak);
  Result("concurrent.tcp_mem_peak_mib", MiB(static_cast<double>(tcp.machine)));
  if (tcp.sampled) Result("concurrent.run_tcp_mem_peak_mib", MiB(static_cast<double>(tcp.run)));
  client.Stop();
  if (ends.intact.load() != count) {
    const std::string log = client.proc->Err();
    std::fprintf(stderr, "the client's log ends:\n%s\n",
                 log.substr(log.size() > 2000 ? log.size() - 2000 : 0).c_str());
  }
  return ends.intact.load() == count ? 0 : 1;
}

}  // namespace
}  // namespace vantrel::bench

int main(int argc, char** argv) {
  return vantrel::bench::RunMain(vantrel::bench::Main, argc, argv);
}

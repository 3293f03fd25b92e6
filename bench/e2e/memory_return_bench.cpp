// Program benchmark: the client gives its memory back once a load has drained.
//
//   e2e_memory_return_bench [--vantrel PATH] [--loopback PATH] [readers=4] [MiB=50]
//                           [MiB_per_s=10] [after_s=10]
//
// 1. The client's resident size when idle, once it listens.
// 2. `readers` applications download `MiB` each through SOCKS5 at once,
//    every one reading at `MiB_per_s` at most, so the client's queues fill
//    (the server sends as fast as the tunnel allows); every byte is checked.
// 3. Its resident size right after the last download ended, and `after_s`
//    seconds later (the goal: within 32 MiB of idle).
// Exit status 1 when a download is lost or corrupted.
#include "bench_programs.hpp"
#include "bench_util.hpp"
#include "streams.hpp"

#include <thread>

namespace vantrel::bench {
namespace {

using e2e::Millis;
using namespace std::chrono_literals;

constexpr Millis kIoLimit{30000};
constexpr std::size_t kPiece = 64 * 1024;

double ResidentMiB(pid_t pid) {
  return MiB(static_cast<double>(e2e::ResidentBytes(pid).value_or(0)));
}

int Main(int argc, char** argv) {
  Programs programs = Programs::FromCommandLine(argc, argv);
  const int readers = argc > 1 ? std::stoi(argv[1]) : 4;
  const std::uint64_t bytes = (argc > 2 ? std::stoull(argv[2]) : 50) << 20;
  const double rate = (argc > 3 ? std::stod(argv[3]) : 10) * 1048576.0;
  const auto after = std::chrono::seconds(argc > 4 ? std::stoul(argv[4]) : 10);
  Pattern();
  Source source;
  Server server(programs);
  Client client = StartClient(programs, server);
  const pid_t pid = client.proc->Pid();
  std::printf("memory return: %d readers of %llu MiB at %.0f MiB/s each; %s\n", readers,
              static_cast<unsigned long long>(bytes >> 20), rate / 1048576.0,
              programs.Describe().c_str());

  std::this_thread::sleep_for(1s);  // settled after start-up
  const double idle = ResidentMiB(pid);
  std::printf("  idle: %.1f MiB resident\n", idle);

  std::vector<std::thread> threads;
  std::atomic<int> intact{0};
  const auto t0 = Clock::now();
  for (int i = 0; i < readers; ++i) {
    threads.emplace_back([&] {
      auto d = e2e::Socks5Connect(client.port, source.Port(), kIoLimit);
      if (d.socket.Valid() && d.socket.WriteAll(StreamRequest(bytes)) &&
          ReceiveAtRate(d.socket, bytes, rate, kPiece)) {
        ++intact;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double load_s = Seconds(Clock::now() - t0);
  const double peak = MiB(static_cast<double>(PeakResidentBytes(pid).value_or(0)));
  const double ended = ResidentMiB(pid);
  std::printf("  load: %d of %d downloads intact in %.1f s; peak %.1f MiB resident\n",
              intact.load(), readers, load_s, peak);
  std::printf("  when it ended: %.1f MiB resident\n", ended);
  std::this_thread::sleep_for(after);
  const double later = ResidentMiB(pid);
  std::printf("  %lld s later: %.1f MiB resident, %.1f MiB over idle\n",
              static_cast<long long>(after.count()), later, later - idle);
  client.Stop();

  Result("memory.idle_rss_mib", idle);
  Result("memory.peak_rss_mib", peak);
  Result("memory.ended_rss_mib", ended);
  Result("memory.later_rss_mib", later);
  Result("memory.over_idle_mib", later - idle);
  return intact == readers ? 0 : 1;
}

}  // namespace
}  // namespace vantrel::bench

int main(int argc, char** argv) {
  return vantrel::bench::RunMain(vantrel::bench::Main, argc, argv);
}

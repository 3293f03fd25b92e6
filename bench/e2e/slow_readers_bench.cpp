// Program benchmark: applications that read slowly must neither be cut nor
// hold up the others sharing the tunnel.
//
//   e2e_slow_readers_bench [--vantrel PATH] [--loopback PATH] [readers=20] [rate_KBps=100]
//                          [seconds=10] [small=200] [bulk_MiB=200]
//
// 1. Alone: `small` requests of 4 KiB one after another (p50 and p99 of each
//    request's time), then a download of `bulk_MiB` (its rate).
// 2. `readers` applications each read a download at `rate_KBps` for `seconds`
//    (from a source that sends as fast as the tunnel takes it). Beside them,
//    the same small requests and then the bulk download.
// 3. Whether every slow reader got its whole body intact, and the client's
//    peak resident size.
// Exit status 1 when a byte is lost or corrupted anywhere.
#include "bench_programs.hpp"
#include "bench_util.hpp"
#include "streams.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

namespace vantrel::bench {
namespace {

using e2e::Millis;
using namespace std::chrono_literals;

constexpr Millis kIoLimit{60000};
constexpr std::uint64_t kSmall = 4096;

struct Timed {
  double seconds = 0;
  bool ok = false;
};

Timed Fetch(const Source& source, std::uint16_t proxy, std::uint64_t bytes) {
  const auto t0 = Clock::now();
  auto d = e2e::Socks5Connect(proxy, source.Port(), kIoLimit);
  Timed t;
  if (d.socket.Valid() && d.socket.WriteAll(StreamRequest(bytes))) {
    const Received r = ReceiveStream(d.socket, bytes, false, t0 + kIoLimit);
    t.ok = r.Complete(bytes);
  }
  t.seconds = Seconds(Clock::now() - t0);
  return t;
}

// Small requests one after another: their times, in milliseconds; false when one failed.
bool SmallRequests(const Source& source, std::uint16_t proxy, std::size_t n,
                   std::vector<double>& ms) {
  bool ok = true;
  for (std::size_t i = 0; i < n; ++i) {
    const Timed t = Fetch(source, proxy, kSmall);
    ok = ok && t.ok;
    ms.push_back(t.seconds * 1000);
  }
  return ok;
}

// Reads `bytes` at `rate` bytes a second, in pieces of a twentieth of a second.
bool ReadSlowly(const Source& source, std::uint16_t proxy, std::uint64_t bytes, double rate) {
  auto d = e2e::Socks5Connect(proxy, source.Port(), kIoLimit);
  if (!d.socket.Valid() || !d.socket.WriteAll(StreamRequest(bytes))) return false;
  return ReceiveAtRate(d.socket, bytes, rate, static_cast<std::size_t>(std::max(1.0, rate / 20)));
}

int Main(int argc, char** argv) {
  const Programs programs = Programs::FromCommandLine(argc, argv);
  const std::size_t readers = argc > 1 ? std::stoul(argv[1]) : 20;
  const double rate = (argc > 2 ? std::stod(argv[2]) : 100) * 1000;
  const double seconds = argc > 3 ? std::stod(argv[3]) : 10;
  const std::size_t small = argc > 4 ? std::stoul(argv[4]) : 200;
  const std::uint64_t bulk = (argc > 5 ? std::stoull(argv[5]) : 200) << 20;
  Pattern();

  Source source;
  Server server(programs);
  Client client = StartClient(programs, server);
  const pid_t pid = client.proc->Pid();
  std::printf("slow readers: %zu at %.0f KB/s for %.0f s beside %zu small requests and a %llu MiB "
              "download; %s\n",
              readers, rate / 1000, seconds, small, static_cast<unsigned long long>(bulk >> 20),
              programs.Describe().c_str());

  std::vector<double> alone_ms;
  bool ok = SmallRequests(source, client.port, small, alone_ms);
  const Timed bulk_alone = Fetch(source, client.port, bulk);
  ok = ok && bulk_alone.ok;

  const auto body = static_cast<std::uint64_t>(rate * seconds);
  std::vector<std::future<bool>> slow;
  for (std::size_t i = 0; i < readers; ++i) {
    slow.push_back(std::async(std::launch::async,
                              [&] { return ReadSlowly(source, client.port, body, rate); }));
  }
  std::this_thread::sleep_for(500ms);  // their sources run ahead of them by now
  std::vector<double> beside_ms;
  ok = SmallRequests(source, client.port, small, beside_ms) && ok;
  const Timed bulk_beside = Fetch(source, client.port, bulk);
  ok = ok && bulk_beside.ok;
  std::size_t intact = 0;
  for (auto& f : slow) intact += f.get() ? 1 : 0;
  ok = ok && intact == readers;
  const auto peak = PeakResidentBytes(pid);
  client.Stop();

  const double alone_p50 = Quantile(alone_ms, 0.5), alone_p99 = Quantile(alone_ms, 0.99);
  const double beside_p50 = Quantile(beside_ms, 0.5), beside_p99 = Quantile(beside_ms, 0.99);
  const double mib = MiB(static_cast<double>(bulk));
  std::printf("  small requests alone: p50 %.2f ms, p99 %.2f ms\n", alone_p50, alone_p99);
  std::printf("  small requests beside them: p50 %.2f ms, p99 %.2f ms\n", beside_p50, beside_p99);
  std::printf("  bulk alone: %.0f MiB/s; beside them: %.0f MiB/s (%.2fx)\n",
              mib / bulk_alone.seconds, mib / bulk_beside.seconds,
              bulk_alone.seconds / bulk_beside.seconds);
  std::printf("  slow readers complete and intact: %zu of %zu\n", intact, readers);
  if (peak) std::printf("  client peak resident size: %.1f MiB\n", MiB(static_cast<double>(*peak)));
  Result("slow.small_alone_p50_ms", alone_p50);
  Result("slow.small_alone_p99_ms", alone_p99);
  Result("slow.small_beside_p50_ms", beside_p50);
  Result("slow.small_beside_p99_ms", beside_p99);
  Result("slow.bulk_ratio", bulk_alone.seconds / bulk_beside.seconds);
  Result("slow.readers_intact", static_cast<double>(intact));
  if (peak) Result("slow.peak_rss_mib", MiB(static_cast<double>(*peak)));
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace vantrel::bench

int main(int argc, char** argv) { return vantrel::bench::RunMain(vantrel::bench::Main, argc, argv); }

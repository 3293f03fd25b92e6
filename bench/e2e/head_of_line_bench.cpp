// Program benchmark: one application that stops reading must not stall the
// others sharing the tunnel.
//
//   e2e_head_of_line_bench [--vantrel PATH] [--loopback PATH] [second_MiB=50]
//                          [stalled_MiB=1024] [limit_s=30]
//
// 1. A download of `second_MiB` alone through the client (its normal time).
// 2. The stalled application: it connects through SOCKS5 to a download of
//    `stalled_MiB`, sends its request and then reads nothing. Once the source
//    of that download has made no progress for a while (every buffer on the way
//    is full), a second download of `second_MiB` starts, every byte checked.
//    It is given `limit_s` seconds beyond its normal time; a client that lets
//    the stalled application block the tunnel never finishes it, and the figure
//    is then "stalled" instead of a time.
// 3. Whether the client ended the stalled application's connection on its own
//    (reset or closed before the whole download arrived), read back within a
//    bounded time, and the client's peak resident size over all of it.
// Exit status 1 when the second download is lost, corrupted or stalled.
#include "bench_programs.hpp"
#include "bench_util.hpp"
#include "streams.hpp"

#include <thread>

namespace vantrel::bench {
namespace {

using e2e::Millis;
using namespace std::chrono_literals;

constexpr Millis kIoLimit{30000};
// The stalled download counts as stuck once its source sent nothing for this long.
constexpr auto kQuiet = 500ms;
constexpr auto kStuckLimit = 20s;
// How long the stalled connection is read back at the end, at most.
constexpr auto kDrainLimit = 15s;

struct Download {
  double seconds = 0;
  Received r;
};

// Dials through the proxy and asks the source for `bytes`; every read and
// write of the dial gives up after `limit`.
e2e::Socks5Result Request(const Source& source, std::uint16_t proxy, std::uint64_t bytes,
                          Millis limit) {
  auto d = e2e::Socks5Connect(proxy, source.Port(), limit);
  if (d.socket.Valid() && !d.socket.WriteAll(StreamRequest(bytes))) {
    d.socket.Close();
    d.error = "request: " + std::string(std::strerror(errno));
  }
  return d;
}

// A download of `bytes` through the proxy that gives up after `limit`: a
// client whose tunnel is blocked may never even answer the SOCKS5 request.
Download Fetch(const Source& source, std::uint16_t proxy, std::uint64_t bytes,
               Clock::duration limit) {
  const auto t0 = Clock::now();
  auto d = Request(source, proxy, bytes, std::chrono::duration_cast<Millis>(limit));
  const int dial_errno = errno;
  Download result;
  if (d.socket.Valid()) result.r = ReceiveStream(d.socket, bytes, false, t0 + limit);
  result.seconds = Seconds(Clock::now() - t0);
  if (!d.socket.Valid()) {
    const bool timed_out = dial_errno == EAGAIN || dial_errno == EWOULDBLOCK;
    (timed_out ? result.r.timed_out : result.r.error) = true;
    std::fprintf(stderr, "socks5 after %.1f s: %s\n", result.seconds, d.error.c_str());
  }
  return result;
}

int Main(int argc, char** argv) {
  const Programs programs = Programs::FromCommandLine(argc, argv);
  const std::uint64_t second_bytes = (argc > 1 ? std::stoull(argv[1]) : 50) << 20;
  const std::uint64_t stalled_bytes = (argc > 2 ? std::stoull(argv[2]) : 1024) << 20;
  const auto limit = std::chrono::seconds(argc > 3 ? std::stoul(argv[3]) : 30);
  Pattern();

  Source source;
  Server server(programs);
  Client client = StartClient(programs, server);
  const pid_t pid = client.proc->Pid();
  std::printf("head-of-line: a %llu MiB download beside an application that stopped reading a "
              "%llu MiB download; %s\n",
              static_cast<unsigned long long>(second_bytes >> 20),
              static_cast<unsigned long long>(stalled_bytes >> 20), programs.Describe().c_str());

  // 1. Alone, the median of three.
  std::vector<double> alone;
  for (int i = 0; i < 3; ++i) {
    const Download d = Fetch(source, client.port, second_bytes, kIoLimit);
    if (!d.r.Complete(second_bytes)) {
      std::fprintf(stderr, "the download alone failed (%llu bytes, %s)\n",
                   static_cast<unsigned long long>(d.r.v.count),
                   d.r.v.ok ? "intact" : "CORRUPTED");
      return 1;
    }
    alone.push_back(d.seconds);
  }
  const double alone_s = Quantile(alone, 0.5);
  std::printf("  alone: %.3f s (%.0f MiB/s)\n", alone_s,
              MiB(static_cast<double>(second_bytes)) / alone_s);

  // 2. The stalled application, then the second download beside it.
  const std::uint64_t sent_before = source.Sent();
  e2e::Socks5Result dialled = Request(source, client.port, stalled_bytes, kIoLimit);
  if (!dialled.socket.Valid()) {
    std::fprintf(stderr, "the stalled application's dial failed: %s\n", dialled.error.c_str());
    return 1;
  }
  e2e::Socket stalled = std::move(dialled.socket);
  const auto stall_start = Clock::now();
  std::uint64_t last = source.Sent();
  auto last_change = Clock::now();
  while (Clock::now() - last_change < kQuiet && Clock::now() - stall_start < kStuckLimit) {
    std::this_thread::sleep_for(20ms);
    if (const std::uint64_t now = source.Sent(); now != last) {
      last = now;
      last_change = Clock::now();
    }
  }
  const double buffered_mib = MiB(static_cast<double>(source.Sent() - sent_before));
  std::printf("  stalled application: its source stopped after %.1f MiB (%.1f s)\n",
              buffered_mib, Seconds(last_change - stall_start));

  const auto beside_limit =
      limit + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(alone_s));
  const Download beside = Fetch(source, client.port, second_bytes, beside_limit);
  const bool finished = beside.r.Complete(second_bytes);
  if (finished) {
    std::printf("  beside it: %.3f s, %.3f s more than alone; every byte checked\n",
                beside.seconds, beside.seconds - alone_s);
  } else if (beside.r.timed_out && beside.r.v.ok) {
    std::printf("  beside it: STALLED, %.1f of %llu MiB after %.1f s\n",
                MiB(static_cast<double>(beside.r.v.count)),
                static_cast<unsigned long long>(second_bytes >> 20), beside.seconds);
  } else {
    std::printf("  beside it: FAILED after %.1f s (%.1f MiB, %s%s)\n", beside.seconds,
                MiB(static_cast<double>(beside.r.v.count)), beside.r.v.ok ? "intact" : "CORRUPTED",
                beside.r.error ? ", read error" : "");
  }

  // 3. Was the stalled application's connection ended by the client?
  const Received rest = ReceiveStream(stalled, stalled_bytes, false, Clock::now() + kDrainLimit);
  const bool ended = rest.error || (!rest.timed_out && rest.v.count < stalled_bytes);
  std::printf("  stalled connection: %s (%.1f MiB read back)\n",
              ended ? (rest.error ? "reset by the client" : "closed by the client")
                    : (rest.timed_out ? "still open" : "delivered to the end, not ended"),
              MiB(static_cast<double>(rest.v.count)));
  const double peak = MiB(static_cast<double>(PeakResidentBytes(pid).value_or(0)));
  std::printf("  client peak resident size: %.1f MiB\n", peak);

  Result("hol.alone_s", alone_s);
  if (finished) {
    Result("hol.beside_s", beside.seconds);
    Result("hol.extra_s", beside.seconds - alone_s);
  } else {
    Result("hol.beside_s", beside.r.timed_out && beside.r.v.ok ? "stalled" : "failed");
    Result("hol.extra_s", beside.r.timed_out && beside.r.v.ok ? "stalled" : "failed");
  }
  Result("hol.stalled_ended", ended ? 1 : 0);
  Result("hol.peak_rss_mib", peak);
  stalled.Close();
  client.Stop();
  return finished ? 0 : 1;
}

}  // namespace
}  // namespace vantrel::bench

int main(int argc, char** argv) {
  try {
    return vantrel::bench::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

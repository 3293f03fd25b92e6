// Program benchmark: applications that stop reading must not stall the
// others sharing the tunnel.
//
//   e2e_head_of_line_bench [--vantrel PATH] [--loopback PATH] [second_MiB=50]
//                          [stalled_MiB=1024] [limit_s=30] [stalled=1]
//
// 1. A download of `second_MiB` alone through the client (its normal time).
// 2. The `stalled` applications: each connects through SOCKS5 to a download of
//    `stalled_MiB`, sends its request and then reads nothing. Once their
//    source has made no progress for a while (every buffer on the way is
//    full), a second download of `second_MiB` starts, every byte checked.
//    It is given `limit_s` seconds beyond its normal time; a client that lets
//    the stalled application block the tunnel never finishes it, and the figure
//    is then "stalled" instead of a time.
// 3. How many stalled connections the client ended on its own (reset or
//    closed, seen without reading them) and when, each counted from its request;
//    with one, whether it was ended before the whole download arrived, read
//    back within a bounded time; and the client's peak resident size.
// Exit status 1 when the second download is lost, corrupted or stalled.
#include "bench_programs.hpp"
#include "bench_util.hpp"
#include "streams.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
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

// A stalled application's receive buffer: small, so that 200 of them keep
// the kernel's share modest; what the client holds is what is measured.
constexpr int kStalledReceiveBuffer = 64 << 10;
// How long the stalled connections are watched for their end, at most.
constexpr auto kEndWatch = 30s;

// Watches sockets that nobody reads for their end (reset or FIN) and notes
// when each one ended, in seconds since `since`; negative: not within `limit`.
std::vector<double> WatchEnds(const std::vector<e2e::Socket>& sockets,
                              const std::vector<Clock::time_point>& since, Clock::duration limit) {
  std::vector<double> ended(sockets.size(), -1);
  std::vector<pollfd> fds;
  for (const auto& s : sockets) fds.push_back({s.Fd(), POLLRDHUP, 0});
  std::size_t left = sockets.size();
  const auto until =
      since.empty() ? Clock::now() : *std::max_element(since.begin(), since.end()) + limit;
  while (left > 0 && Clock::now() < until) {
    if (::poll(fds.data(), fds.size(), 50) < 0) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
      ended[i] = Seconds(Clock::now() - since[i]);
      fds[i].fd = -1;
      --left;
    }
  }
  return ended;
}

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
  const std::size_t stalled_count = argc > 4 ? std::stoul(argv[4]) : 1;
  Pattern();

  Source source;
  Server server(programs);
  Client client = StartClient(programs, server);
  const pid_t pid = client.proc->Pid();
  std::printf("head-of-line: a %llu MiB download beside %zu application(s) that stopped reading "
              "a %llu MiB download; %s\n",
              static_cast<unsigned long long>(second_bytes >> 20), stalled_count,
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

  // 2. The stalled applications, then the second download beside them.
  const std::uint64_t sent_before = source.Sent();
  std::vector<e2e::Socket> stalled;
  std::vector<Clock::time_point> asked;  // when each one's request was answered
  const auto stall_start = Clock::now();
  // They start together, as the applications of one user would.
  std::vector<e2e::Socks5Result> dials(stalled_count);
  std::vector<Clock::time_point> answered(stalled_count);
  {
    std::vector<std::thread> dialers;
    for (std::size_t i = 0; i < stalled_count; ++i) {
      dialers.emplace_back([&, i] {
        dials[i] = Request(source, client.port, stalled_bytes, kIoLimit);
        answered[i] = Clock::now();
        if (dials[i].socket.Valid()) {
          ::setsockopt(dials[i].socket.Fd(), SOL_SOCKET, SO_RCVBUF, &kStalledReceiveBuffer,
                       sizeof kStalledReceiveBuffer);
        }
      });
    }
    for (auto& t : dialers) t.join();
  }
  for (std::size_t i = 0; i < stalled_count; ++i) {
    if (!dials[i].socket.Valid()) {
      std::fprintf(stderr, "stalled application %zu: the dial failed: %s\n", i,
                   dials[i].error.c_str());
      return 1;
    }
    stalled.push_back(std::move(dials[i].socket));
    asked.push_back(answered[i]);
  }
  std::vector<double> ended_at;
  std::thread watcher([&] { ended_at = WatchEnds(stalled, asked, kEndWatch); });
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
  std::printf("  %zu stalled application(s): dialled in %.1f s; their source stopped after "
              "%.1f MiB (%.1f s)\n",
              stalled_count, Seconds(*std::max_element(asked.begin(), asked.end()) - stall_start),
              buffered_mib,
              Seconds(last_change - stall_start));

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

  // 3. Were the stalled applications' connections ended by the client, and when?
  watcher.join();
  const std::size_t ended_count = static_cast<std::size_t>(
      std::count_if(ended_at.begin(), ended_at.end(), [](double t) { return t >= 0; }));
  const double last_end = ended_at.empty() ? 0 : *std::max_element(ended_at.begin(), ended_at.end());
  std::printf("  stalled connections ended by the client: %zu of %zu, at most %.1f s after its "
              "request\n",
              ended_count, stalled_count, last_end);
  bool ended = ended_count == stalled_count;
  if (stalled_count == 1) {
    const Received rest =
        ReceiveStream(stalled[0], stalled_bytes, false, Clock::now() + kDrainLimit);
    ended = rest.error || (!rest.timed_out && rest.v.count < stalled_bytes);
    std::printf("  stalled connection: %s (%.1f MiB read back)\n",
                ended ? (rest.error ? "reset by the client" : "closed by the client")
                      : (rest.timed_out ? "still open" : "delivered to the end, not ended"),
                MiB(static_cast<double>(rest.v.count)));
  }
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
  Result("hol.stalled_ended_count", static_cast<double>(ended_count));
  Result("hol.stalled_last_end_s", last_end);
  Result("hol.peak_rss_mib", peak);
  for (auto& one : stalled) one.Close();
  client.Stop();
  return finished ? 0 : 1;
}

}  // namespace
}  // namespace vantrel::bench

int main(int argc, char** argv) {
  return vantrel::bench::RunMain(vantrel::bench::Main, argc, argv);
}

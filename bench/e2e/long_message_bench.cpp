// Program benchmark: one long "data" message costs the client what its
// stream's queue holds, not what the message holds, whatever its shape.
//
//   e2e_long_message_bench [--vantrel PATH] [--loopback PATH] [MiB=383] [limit_s=60]
//                          [shapes=1]
//
// The loopback server gathers `MiB` of its target into each "data" message
// (--message-bytes): 383 MiB of payload is a message of just under 512 MiB,
// the client's read limit.
// 1. An application downloads `MiB` through SOCKS5 and reads it all, every
//    byte checked: the time and the client's peak resident size.
// 2. With a fresh client, an application asks for the same and reads
//    nothing: whether the client ended its connection (reset or closed)
//    within `limit_s`, when, and the client's peak resident size.
// 3. (unless shapes=0) A scripted server (shaped_peer.hpp) sends one message
//    of `MiB` payload in each byte shape of kMessageShapes, plain and as a
//    deflate bomb (zero bytes: a frame of about 500 KB), each to a fresh
//    client: how the application's download ended (every byte checked, or a
//    reset; never a short clean end) and the client's peak resident size.
// 4. (unless shapes=0) Four such messages at once on `-tunnels 4`, deflate
//    bombs in the shapes that cost most before.
// Exit status 1 when the download is lost or corrupted, or the stalled one
// is not ended, or a shaped message ends short without a reset.
#include "bench_programs.hpp"
#include "bench_util.hpp"
#include "shaped_peer.hpp"
#include "streams.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <thread>

namespace vantrel::bench {
namespace {

using e2e::Millis;
using namespace std::chrono_literals;

constexpr Millis kIoLimit{30000};

// How one application's download of a shaped message ended: "complete"
// (every byte checked), "reset", or a fault in capitals.
std::string Download(std::uint16_t proxy_port, std::uint16_t target_port, std::uint64_t bytes,
                     bool zeros, std::chrono::seconds limit) {
  auto d = e2e::Socks5Connect(proxy_port, target_port, kIoLimit);
  if (!d.socket.Valid()) return "DIAL FAILED (" + d.error + ")";
  const auto deadline = Clock::now() + limit;
  Verifier pattern;
  std::uint64_t count = 0;
  bool ok = true;
  std::vector<std::uint8_t> buf(kChunk);
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd{d.socket.Fd(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) == 0) {
      return "TIMED OUT";
    }
    const ssize_t n = ::recv(d.socket.Fd(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == ECONNRESET ? "reset" : "ERROR";
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (zeros) {
      ok = ok && std::all_of(buf.begin(), buf.begin() + n, [](std::uint8_t b) { return b == 0; });
    } else {
      pattern.Take(buf.data(), got);
    }
    count += got;
  }
  if (!ok || !pattern.ok) return "CORRUPTED";
  return count == bytes ? "complete" : "SHORT CLEAN END";
}

struct ShapedRun {
  std::vector<std::string> endings;
  double seconds = 0;
  double peak_mib = 0;
};

// `apps` applications at once against a fresh client, each sent one message of
// `shape`.
ShapedRun RunShaped(const Programs &programs, const MessageShape &shape, bool compress,
                    std::uint64_t bytes, int apps, std::chrono::seconds limit) {
  ShapedPeer peer(shape, compress, compress, bytes);
  Client client = StartClient(programs, peer.Url());
  ShapedRun run;
  run.endings.resize(static_cast<std::size_t>(apps));
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < apps; ++i) {
    threads.emplace_back([&, i] {
      run.endings[static_cast<std::size_t>(i)] =
          Download(client.port, peer.Port(), bytes, compress, limit);
    });
  }
  for (auto &t : threads) t.join();
  run.seconds = Seconds(Clock::now() - t0);
  run.peak_mib = MiB(static_cast<double>(PeakResidentBytes(client.proc->Pid()).value_or(0)));
  client.Stop();
  return run;
}

int Main(int argc, char **argv) {
  Programs programs = Programs::FromCommandLine(argc, argv);
  const std::uint64_t bytes = (argc > 1 ? std::stoull(argv[1]) : 383) << 20;
  const auto limit = std::chrono::seconds(argc > 2 ? std::stoul(argv[2]) : 60);
  const bool shapes = argc > 3 ? std::stoi(argv[3]) != 0 : true;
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
  bool sound = true;
  if (shapes) {
    // 3. and 4.: one message per shape, then four at once.
    const auto report = [&](const std::string &key, const std::string &what, const ShapedRun &run) {
      std::string endings;
      for (const auto &e : run.endings) {
        endings += (endings.empty() ? "" : ", ") + e;
        sound = sound && (e == "complete" || e == "reset");
      }
      std::printf("  %-58s %s in %.1f s; client peak %.1f MiB\n", what.c_str(), endings.c_str(),
                  run.seconds, run.peak_mib);
      Result(key + ".peak_rss_mib", run.peak_mib);
      Result(key + ".ended", run.endings[0]);
      std::fflush(stdout);
    };
    std::printf("shaped messages, %llu MiB of payload each:\n",
                static_cast<unsigned long long>(bytes >> 20));
    for (const auto &shape : kMessageShapes) {
      for (const bool compress : {false, true}) {
        const std::string what =
            std::string(shape.name) + (compress ? ", deflate bomb" : ", uncompressed");
        report("shape." + std::string(shape.key) + (compress ? ".deflate" : ".plain"), what,
               RunShaped(programs, shape, compress, bytes, 1, limit));
      }
    }
    Programs four = programs;
    four.tunnels = 4;
    for (const auto &shape : kMessageShapes) {
      if (shape.key != "data_first" && shape.key != "id_last") continue;
      report("four." + std::string(shape.key) + ".deflate",
             "four at once, -tunnels 4: " + std::string(shape.name) + ", deflate bomb",
             RunShaped(four, shape, true, bytes, 4, limit));
    }
  }
  return intact && ended_s >= 0 && sound ? 0 : 1;
}

}  // namespace
}  // namespace vantrel::bench

int main(int argc, char** argv) {
  return vantrel::bench::RunMain(vantrel::bench::Main, argc, argv);
}

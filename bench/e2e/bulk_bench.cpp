// Program benchmark: bulk transfer through the running `vantrel client`
// (SOCKS5, loopback tunnel server): one download, one upload and `parallel`
// simultaneous downloads, against a direct loopback transfer in the same run.
//
//   e2e_bulk_bench [--vantrel PATH] [--loopback PATH] [MiB=1024] [rounds=3] [parallel=8]
//
// Every stream is verified byte by byte at the receiving end (streams.hpp); a
// lost, duplicated, reordered or corrupted byte fails the run (exit status 1).
//   download: the application sends a request line; the target sends the stream
//             and closes; the application reads to the end. Timed from the
//             SOCKS5 dial to the last byte.
//   upload:   the application sends the stream; the target, once it has every
//             byte, answers with one byte; timed from the dial to that answer.
//   parallel: `parallel` downloads of MiB / parallel each at the same time,
//             read by one thread, timed from the first dial to the last byte
//             of the last one.
#include "bench_programs.hpp"
#include "bench_util.hpp"
#include "streams.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <thread>

namespace vantrel::bench {
namespace {

using e2e::Millis;

constexpr Millis kIoLimit{30000};

e2e::Socket Dial(std::uint16_t target, std::uint16_t proxy) {
  if (proxy == 0) return e2e::ConnectLoopback(target, kIoLimit);
  auto r = e2e::Socks5Connect(proxy, target, kIoLimit);
  if (!r.socket.Valid()) std::fprintf(stderr, "socks5: %s\n", r.error.c_str());
  return std::move(r.socket);
}

struct Transfer {
  double seconds = 0;
  bool ok = false;
};

Transfer Download(const Source& source, std::uint16_t proxy, std::uint64_t total) {
  const auto t0 = Clock::now();
  e2e::Socket s = Dial(source.Port(), proxy);
  if (!s.Valid() || !s.WriteAll(StreamRequest(total))) return {};
  const Received r = ReceiveStream(s, total, false);
  return {Seconds(Clock::now() - t0), r.Complete(total)};
}

Transfer Upload(const Sink& sink, std::uint16_t proxy, std::uint64_t total) {
  const auto t0 = Clock::now();
  e2e::Socket s = Dial(sink.Port(), proxy);
  if (!s.Valid()) return {};
  std::uint8_t done = 0;
  const bool sent = SendStream(s, total) && s.ReadExactly({&done, 1});
  return {Seconds(Clock::now() - t0), sent && done == 'y' && sink.Ok()};
}

// `streams` downloads of `each` bytes at once; seconds for all of them. One
// thread reads them all as their bytes arrive (poll), as one application
// with many connections does: a thread per download would put far more
// threads than cores on the benchmark's cores, and a reader preempted inside
// the kernel's receive path holds up the client's writes to it.
Transfer ParallelDownloads(const Source& source, std::uint16_t proxy, std::size_t streams,
                           std::uint64_t each) {
  const auto t0 = Clock::now();
  std::vector<e2e::Socket> sockets;
  // Every connection is made before any download starts: the thread reads
  // none of them while it dials.
  for (std::size_t i = 0; i < streams; ++i) {
    e2e::Socket s = Dial(source.Port(), proxy);
    if (!s.Valid()) return {};
    sockets.push_back(std::move(s));
  }
  for (auto& s : sockets) {
    if (!s.WriteAll(StreamRequest(each))) return {};
  }
  std::vector<Verifier> verifiers(streams);
  std::vector<bool> open(streams, true);
  std::vector<std::uint8_t> buf(kChunk);
  std::size_t left = streams;
  while (left > 0) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < streams; ++i) {
      if (!open[i]) continue;
      fds.push_back({sockets[i].Fd(), POLLIN, 0});
      which.push_back(i);
    }
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(kIoLimit.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      std::fprintf(stderr, "parallel downloads: nothing arrived for %lld ms\n",
                   static_cast<long long>(kIoLimit.count()));
      return {};
    }
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      const std::size_t i = which[k];
      const ssize_t n = ::recv(fds[k].fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n < 0) {
        std::fprintf(stderr, "parallel download %zu: %s\n", i, std::strerror(errno));
        return {};
      }
      if (n == 0) {
        open[i] = false;
        --left;
        continue;
      }
      verifiers[i].Take(buf.data(), static_cast<std::size_t>(n));
    }
  }
  Transfer all{Seconds(Clock::now() - t0), true};
  for (const auto& v : verifiers) all.ok = all.ok && v.ok && v.count == each;
  return all;
}

// The share of one core each program used over a phase: the client, the
// loopback server and this driver (its targets and applications together).
class Busy {
 public:
  Busy(pid_t client, pid_t server)
      : client_(client), server_(server), t0_(Clock::now()), c0_(CpuSeconds(client)),
        s0_(CpuSeconds(server)), d0_(CpuSeconds(getpid())) {}
  std::array<double, 3> Stop() const {
    const double wall = Seconds(Clock::now() - t0_);
    return {(CpuSeconds(client_) - c0_) / wall, (CpuSeconds(server_) - s0_) / wall,
            (CpuSeconds(getpid()) - d0_) / wall};
  }

 private:
  pid_t client_, server_;
  Clock::time_point t0_;
  double c0_, s0_, d0_;
};

// Median, lowest and highest.
std::array<double, 3> Spread(std::vector<double> v) {
  return {Quantile(v, 0.5), Quantile(v, 0.0), Quantile(v, 1.0)};
}

int Main(int argc, char** argv) {
  const Programs programs = Programs::FromCommandLine(argc, argv);
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  const std::size_t parallel = argc > 3 ? std::stoul(argv[3]) : 8;
  const std::uint64_t total = mib << 20;
  const std::uint64_t each = total / parallel;
  Pattern();

  Source source;
  Sink sink(total);
  Server server(programs);
  Client client = StartClient(programs, server);
  const pid_t pid = client.proc->Pid();

  bool all_ok = true;
  const auto check = [&](const char* what, int round, const Transfer& t) {
    if (t.ok) return;
    std::fprintf(stderr, "%s, round %d: FAILED; the client's log so far:\n%s\n", what, round,
                 client.proc->Err().c_str());
    all_ok = false;
  };
  std::printf("bulk transfer, %llu MiB per transfer, %d rounds; %s\n",
              static_cast<unsigned long long>(mib), rounds, programs.Describe().c_str());
  std::vector<double> direct_down, down, direct_up, up, par, par_ratio, down_cpu, up_cpu,
      server_down_cpu, server_up_cpu, down_calls, par_calls;
  // Per phase (single download, parallel downloads): client, server, driver.
  std::array<std::vector<double>, 3> down_busy, par_busy;
  for (int i = 1; i <= rounds; ++i) {
    const Transfer dd = Download(source, 0, total);
    check("direct download", i, dd);
    double c0 = CpuSeconds(pid), s0 = CpuSeconds(server.Pid());
    PerfRecording perf(pid, "download");
    const Busy down_phase(pid, server.Pid());
    const Transfer d = Download(source, client.port, total);
    const auto db = down_phase.Stop();
    if (const auto calls = perf.Stop()) down_calls.push_back(*calls / static_cast<double>(mib));
    down_cpu.push_back(CpuSeconds(pid) - c0);
    server_down_cpu.push_back(CpuSeconds(server.Pid()) - s0);
    check("socks5 download", i, d);

    PerfRecording par_perf(pid, "parallel");
    const Busy par_phase(pid, server.Pid());
    const Transfer p = ParallelDownloads(source, client.port, parallel, each);
    const auto pb = par_phase.Stop();
    if (const auto calls = par_perf.Stop()) {
      par_calls.push_back(*calls / MiB(static_cast<double>(each * parallel)));
    }
    for (std::size_t k = 0; k < 3; ++k) {
      down_busy[k].push_back(db[k]);
      par_busy[k].push_back(pb[k]);
    }
    check("parallel socks5 downloads", i, p);

    const Transfer du = Upload(sink, 0, total);
    check("direct upload", i, du);
    c0 = CpuSeconds(pid);
    s0 = CpuSeconds(server.Pid());
    const Transfer u = Upload(sink, client.port, total);
    up_cpu.push_back(CpuSeconds(pid) - c0);
    server_up_cpu.push_back(CpuSeconds(server.Pid()) - s0);
    check("socks5 upload", i, u);

    const double m = static_cast<double>(mib);
    direct_down.push_back(m / dd.seconds);
    down.push_back(m / d.seconds);
    par.push_back(MiB(static_cast<double>(each * parallel)) / p.seconds);
    par_ratio.push_back(par.back() / down.back());  // both in the same round
    direct_up.push_back(m / du.seconds);
    up.push_back(m / u.seconds);
    std::printf(
        "  round %d  download: direct %6.0f, socks5 %5.0f, %zu parallel %5.0f MiB/s (%.2fx)   "
        "upload: direct %6.0f, socks5 %5.0f MiB/s\n",
        i, direct_down.back(), down.back(), parallel, par.back(), par_ratio.back(),
        direct_up.back(), up.back());
  }
  const auto print = [](const char* name, const std::vector<double>& v, const char* unit) {
    const auto s = Spread(v);
    std::printf("  %-34s %8.2f [%.2f - %.2f] %s\n", name, s[0], s[1], s[2], unit);
    return s[0];
  };
  std::printf("medians [lowest - highest round]:\n");
  print("direct download", direct_down, "MiB/s");
  const double down_med = print("socks5 download", down, "MiB/s");
  const double par_med = print("parallel socks5 downloads, total", par, "MiB/s");
  const double ratio_med = print("parallel over single download", par_ratio, "");
  print("direct upload", direct_up, "MiB/s");
  const double up_med = print("socks5 upload", up, "MiB/s");
  const double gib = static_cast<double>(mib) / 1024.0;
  const double down_cpu_med = Quantile(down_cpu, 0.5) / gib;
  const double up_cpu_med = Quantile(up_cpu, 0.5) / gib;
  std::printf(
      "  CPU s per GiB: download client %.2f, server %.2f; upload client %.2f, server %.2f\n",
      down_cpu_med, Quantile(server_down_cpu, 0.5) / gib, up_cpu_med,
      Quantile(server_up_cpu, 0.5) / gib);
  const auto busy = [&](const char* phase, std::array<std::vector<double>, 3>& b) {
    std::printf("  cores busy during the %s: client %.2f, server %.2f, driver %.2f\n", phase,
                Quantile(b[0], 0.5), Quantile(b[1], 0.5), Quantile(b[2], 0.5));
  };
  busy("download", down_busy);
  busy("parallel downloads", par_busy);
  std::printf("  every byte verified: %s\n", all_ok ? "yes" : "NO");

  Result("bulk.download_mibs", down_med);
  Result("bulk.upload_mibs", up_med);
  Result("bulk.upload_over_download", up_med / down_med);
  Result("bulk.parallel_mibs", par_med);
  Result("bulk.parallel_over_single", ratio_med);
  Result("bulk.download_client_cpu_s_per_gib", down_cpu_med);
  Result("bulk.upload_client_cpu_s_per_gib", up_cpu_med);
  if (!down_calls.empty()) Result("bulk.download_syscalls_per_mib", Quantile(down_calls, 0.5));
  if (!par_calls.empty()) Result("bulk.parallel_syscalls_per_mib", Quantile(par_calls, 0.5));
  Result("bulk.verified", all_ok ? 1 : 0);
  client.Stop();
  return all_ok ? 0 : 1;
}

}  // namespace
}  // namespace vantrel::bench

int main(int argc, char** argv) {
  return vantrel::bench::RunMain(vantrel::bench::Main, argc, argv);
}

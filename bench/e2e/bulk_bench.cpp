// Program benchmark: one bulk stream through the running `vantrel client`
// (SOCKS5, loopback tunnel server), download and upload, against a direct
// loopback transfer of the same bytes in the same run.
//
//   e2e_bulk_bench [MiB=1024] [rounds=3]
//
// The stream is a fixed pseudo-random pattern whose length (1 MiB + 7 bytes)
// never lines up with the write or message sizes; the receiving end compares
// every byte with the pattern at its offset and counts them, so a lost,
// duplicated, reordered or corrupted byte fails the run (exit status 1).
//   download: the target sends the stream and closes; the application reads to
//             the end. Timed from the SOCKS5 dial to the last byte.
//   upload:   the application sends the stream; the target, once it has every
//             byte, answers with one byte; timed from the dial to that answer.
#include "bench_util.hpp"
#include "program_fixtures.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>

namespace vantrel::bench {
namespace {

using e2e::Millis;

constexpr std::size_t kPatternSize = (1u << 20) + 7;
constexpr std::size_t kChunk = 256 * 1024;
constexpr Millis kIoLimit{30000};

const std::vector<std::uint8_t>& Pattern() {
  static const std::vector<std::uint8_t> pattern = [] {
    std::vector<std::uint8_t> p(kPatternSize);
    std::mt19937_64 gen(20251220);
    for (auto& b : p) b = static_cast<std::uint8_t>(gen());
    return p;
  }();
  return pattern;
}

// Checks received bytes against the pattern from stream offset `at`.
struct Verifier {
  std::uint64_t count = 0;
  bool ok = true;
  void Take(const std::uint8_t* data, std::size_t n) {
    const auto& p = Pattern();
    while (n > 0) {
      const std::size_t off = count % kPatternSize;
      const std::size_t run = std::min(n, kPatternSize - off);
      if (ok && std::memcmp(data, p.data() + off, run) != 0) ok = false;
      data += run;
      n -= run;
      count += run;
    }
  }
};

// Sends `total` bytes of the stream.
bool SendStream(e2e::Socket& s, std::uint64_t total) {
  const auto& p = Pattern();
  std::uint64_t sent = 0;
  while (sent < total) {
    const std::size_t off = sent % kPatternSize;
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({kChunk, kPatternSize - off, total - sent}));
    if (!s.WriteAll({p.data() + off, n})) return false;
    sent += n;
  }
  return true;
}

// Reads until end of file (or `total` bytes, when `stop_at_total`), verifying.
Verifier ReceiveStream(e2e::Socket& s, std::uint64_t total, bool stop_at_total) {
  Verifier v;
  std::vector<std::uint8_t> buf(kChunk);
  while (!stop_at_total || v.count < total) {
    const ssize_t n = ::recv(s.Fd(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      v.ok = false;
      break;
    }
    if (n == 0) break;
    v.Take(buf.data(), static_cast<std::size_t>(n));
  }
  return v;
}

// A blocking listener on 127.0.0.1 whose connections are served one by one on a thread.
class Target {
 public:
  enum class Role { kSource, kSink };
  Target(Role role, std::uint64_t total) : role_(role), total_(total) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Target() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }
  // What the sink verified on its last connection.
  bool SinkOk() const { return sink_ok_.load(); }

 private:
  void Serve() {
    while (true) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      e2e::Socket s(c);
      if (role_ == Role::kSource) {
        SendStream(s, total_);
      } else {
        const Verifier v = ReceiveStream(s, total_, true);
        sink_ok_ = v.ok && v.count == total_;
        const std::uint8_t done = sink_ok_ ? 'y' : 'n';
        s.WriteAll({&done, 1});
        std::string rest;
        s.ReadToEnd(rest);
      }
    }
  }

  Role role_;
  std::uint64_t total_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> sink_ok_{false};
};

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

Transfer Download(std::uint16_t source, std::uint16_t proxy, std::uint64_t total) {
  const auto t0 = Clock::now();
  e2e::Socket s = Dial(source, proxy);
  if (!s.Valid()) return {};
  const Verifier v = ReceiveStream(s, total, false);
  return {Seconds(Clock::now() - t0), v.ok && v.count == total};
}

Transfer Upload(Target& sink, std::uint16_t proxy, std::uint64_t total) {
  const auto t0 = Clock::now();
  e2e::Socket s = Dial(sink.Port(), proxy);
  if (!s.Valid()) return {};
  std::uint8_t done = 0;
  const bool sent = SendStream(s, total) && s.ReadExactly({&done, 1});
  return {Seconds(Clock::now() - t0), sent && done == 'y' && sink.SinkOk()};
}

int Main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  const std::uint64_t total = mib << 20;
  Pattern();

  Target source(Target::Role::kSource, total);
  Target sink(Target::Role::kSink, total);
  e2e::LoopbackProcess server({}, false);
  auto client = e2e::StartClient({"--addr", "127.0.0.1:0", "--remote", server.Url()});
  const auto ports = e2e::WaitListening(*client, kIoLimit);
  if (ports.size() != 1) {
    std::fprintf(stderr, "the client did not come up:\n%s", client->Err().c_str());
    return 1;
  }
  const std::uint16_t proxy = ports[0];

  bool all_ok = true;
  std::printf("bulk transfer, one stream, %llu MiB per transfer, %d rounds\n",
              static_cast<unsigned long long>(mib), rounds);
  for (const bool download : {true, false}) {
    std::vector<double> direct_rate, tunnel_rate, ratio, client_cpu, server_cpu;
    for (int i = 0; i < rounds; ++i) {
      const Transfer d = download ? Download(source.Port(), 0, total) : Upload(sink, 0, total);
      const double c0 = CpuSeconds(client->Pid());
      const double s0 = CpuSeconds(server.Process().Pid());
      const Transfer t =
          download ? Download(source.Port(), proxy, total) : Upload(sink, proxy, total);
      client_cpu.push_back(CpuSeconds(client->Pid()) - c0);
      server_cpu.push_back(CpuSeconds(server.Process().Pid()) - s0);
      if (!d.ok || !t.ok) {
        std::fprintf(stderr, "%s round %d: direct %s, socks5 %s\n",
                     download ? "download" : "upload", i, d.ok ? "ok" : "FAILED",
                     t.ok ? "ok" : "FAILED");
        all_ok = false;
      }
      direct_rate.push_back(static_cast<double>(mib) / d.seconds);
      tunnel_rate.push_back(static_cast<double>(mib) / t.seconds);
      ratio.push_back(100.0 * d.seconds / t.seconds);  // both in the same round
      std::printf("  round %d %-8s direct %6.0f MiB/s  socks5 %6.0f MiB/s  ratio %5.1f%%\n", i + 1,
                  download ? "download" : "upload", direct_rate.back(), tunnel_rate.back(),
                  ratio.back());
    }
    // Medians, with the lowest and highest round in brackets.
    const auto spread = [](std::vector<double>& v) {
      return std::array<double, 3>{Quantile(v, 0.5), Quantile(v, 0.0), Quantile(v, 1.0)};
    };
    const auto dr = spread(direct_rate);
    const auto tr = spread(tunnel_rate);
    const auto rr = spread(ratio);
    std::printf(
        "  %-8s direct %6.0f [%.0f-%.0f] MiB/s   socks5 %5.0f [%.0f-%.0f] MiB/s   ratio %4.1f%% "
        "[%.1f-%.1f]   CPU per transfer: client %.2f s, loopback server %.2f s\n",
        download ? "download" : "upload", dr[0], dr[1], dr[2], tr[0], tr[1], tr[2], rr[0], rr[1],
        rr[2], Quantile(client_cpu, 0.5), Quantile(server_cpu, 0.5));
  }
  std::printf("  every byte verified: %s\n", all_ok ? "yes" : "NO");
  client->Signal(SIGINT);
  client->WaitExit(kIoLimit);
  return all_ok ? 0 : 1;
}

}  // namespace
}  // namespace vantrel::bench

int main(int argc, char** argv) { return vantrel::bench::Main(argc, argv); }

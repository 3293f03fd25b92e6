// Program benchmark: thousands of transfers at once in the shapes real
// applications have, with and without memory pressure on the machine.
//
//   e2e_scale_bench [--vantrel PATH] [--loopback PATH] [--tunnels N]
//                   [count=5000] [KiB=1024] [limit_s=60] [mode=upload] [pressure]
//
// `count` applications connect through SOCKS5 at the same moment.
//   upload          each writes its whole body with one blocking write, the
//                   system's own buffer sizes (no SO_SNDBUF), to a sink on one
//                   thread (epoll) that answers with the body's SHA-256 once it
//                   has every byte;
//   upload-asyncio  the same against a Python asyncio sink (digest_sink.py,
//                   asyncio's own listen queue);
//   download        each downloads `KiB` from the Source of streams.hpp, every
//                   byte checked against the pattern.
// An upload is complete when its application receives the right digest.
// `pressure`: before the applications start, the benchmark pushes the
// machine's TCP memory past its pressure threshold (tcp_pressure.hpp) and
// holds it there to the end. It reports how many completed, how many were
// reset or cut, the time until the last completed, the client's peak resident
// size, and the machine's TCP memory at its peak. Exit status 1 unless every
// transfer completed within `limit_s`.
#include "bench_programs.hpp"
#include "bench_util.hpp"
#include "socket_memory.hpp"
#include "streams.hpp"
#include "tcp_pressure.hpp"

#include <openssl/evp.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <unordered_map>

namespace vantrel::bench {
namespace {

using e2e::Millis;
using namespace std::chrono_literals;

constexpr std::size_t kReadPiece = 16 << 10;
constexpr int kSourceSendBuffer = 16 << 10;
// Applications send one of this many bodies (each from its own offset of the
// pattern), so a byte of one stream delivered in another shows.
constexpr std::size_t kBodies = 16;

using Digest = std::array<unsigned char, 32>;

std::string Hex(const Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::vector<std::uint8_t> Body(std::size_t which, std::uint64_t bytes) {
  const auto& p = Pattern();
  std::vector<std::uint8_t> body(bytes);
  std::size_t off = which * 4099;
  for (auto& b : body) b = p[off++ % p.size()];
  return body;
}

std::string DigestHex(std::span<const std::uint8_t> bytes) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &n, EVP_sha256(), nullptr);
  return Hex(d);
}

// The sink on one thread: reads `total` bytes from each connection, answers
// the hex SHA-256 and a line feed, closes once the peer does.
class EpollSink {
 public:
  explicit EpollSink(std::uint64_t total) : total_(total) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, SOMAXCONN);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    ::pipe2(stop_, O_CLOEXEC);
    Add(listener_);
    Add(stop_[0]);
    thread_ = std::thread([this] { Loop(); });
  }
  ~EpollSink() {
    char c = 0;
    (void)::write(stop_[1], &c, 1);
    thread_.join();
    for (auto& [fd, conn] : conns_) {
      EVP_MD_CTX_free(conn.ctx);
      ::close(fd);
    }
    ::close(listener_);
    ::close(ep_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::uint16_t Port() const { return port_; }

 private:
  struct Conn {
    EVP_MD_CTX* ctx = nullptr;
    std::uint64_t got = 0;
  };
  void Add(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }
  void Drop(int fd) {
    EVP_MD_CTX_free(conns_[fd].ctx);
    conns_.erase(fd);
    ::close(fd);
  }
  void Loop() {
    std::vector<std::uint8_t> buf(256 << 10);
    std::array<epoll_event, 256> events;
    while (true) {
      const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == stop_[0]) return;
        if (fd == listener_) {
          int c;
          while ((c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
            Conn conn;
            conn.ctx = EVP_MD_CTX_new();
            EVP_DigestInit_ex(conn.ctx, EVP_sha256(), nullptr);
            conns_[c] = conn;
            Add(c);
          }
          continue;
        }
        Conn& conn = conns_[fd];
        const ssize_t got = ::read(fd, buf.data(), buf.size());
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) {
          Drop(fd);
          continue;
        }
        if (conn.got >= total_) continue;  // past the body: nothing of it is ours
        const auto take = std::min<std::uint64_t>(static_cast<std::uint64_t>(got), total_ - conn.got);
        EVP_DigestUpdate(conn.ctx, buf.data(), take);
        conn.got += take;
        if (conn.got == total_) {
          Digest d{};
          unsigned int len = 0;
          EVP_DigestFinal_ex(conn.ctx, d.data(), &len);
          const std::string answer = Hex(d) + "\n";
          // 65 bytes into an empty send buffer: one write takes them.
          (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
      }
    }
  }

  std::uint64_t total_;
  int listener_ = -1, ep_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::unordered_map<int, Conn> conns_;
  std::thread thread_;
};

// digest_sink.py as a child process; its port once it printed it.
struct AsyncioSink {
  std::unique_ptr<e2e::ChildProcess> proc;
  std::uint16_t port = 0;
  explicit AsyncioSink(std::uint64_t total) {
    const auto script = std::filesystem::path(__FILE__).parent_path() / "digest_sink.py";
    proc = e2e::ChildProcess::Start({"/usr/bin/python3", script.string(), std::to_string(total)});
    if (!proc->WaitForOutput(
            e2e::ChildProcess::Stream::kOut,
            [](std::string_view s) { return s.find('\n') != std::string_view::npos; }, 10s)) {
      throw std::runtime_error("the asyncio sink did not start: " + proc->Err());
    }
    port = static_cast<std::uint16_t>(std::stoul(proc->Out()));
  }
};

int Main(int argc, char** argv) {
  const Programs programs = Programs::FromCommandLine(argc, argv);
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 5000;
  const std::uint64_t bytes = (argc > 2 ? std::stoull(argv[2]) : 1024) << 10;
  const auto limit = std::chrono::seconds(argc > 3 ? std::stoul(argv[3]) : 60);
  const std::string mode = argc > 4 ? argv[4] : "upload";
  const bool pressure = argc > 5 && std::string_view(argv[5]) == "pressure";
  if (mode != "upload" && mode != "upload-asyncio" && mode != "download") {
    std::fprintf(stderr, "the mode is upload, upload-asyncio or download, not %s\n",
                 mode.c_str());
    return 2;
  }
  const bool upload = mode != "download";
  RaiseFileLimit();

  std::vector<std::vector<std::uint8_t>> bodies;
  std::vector<std::string> digests;
  if (upload) {
    for (std::size_t i = 0; i < kBodies; ++i) {
      bodies.push_back(Body(i, bytes));
      digests.push_back(DigestHex(bodies.back()) + "\n");
    }
  } else {
    Pattern();
  }
  std::unique_ptr<EpollSink> sink;
  std::unique_ptr<AsyncioSink> asyncio_sink;
  std::unique_ptr<Source> source;
  std::uint16_t target = 0;
  if (mode == "upload") {
    sink = std::make_unique<EpollSink>(bytes);
    target = sink->Port();
  } else if (mode == "upload-asyncio") {
    asyncio_sink = std::make_unique<AsyncioSink>(bytes);
    target = asyncio_sink->port;
  } else {
    source = std::make_unique<Source>(kSourceSendBuffer);
    target = source->Port();
  }
  Server server(programs);
  Client client = StartClient(programs, server);
  const pid_t pid = client.proc->Pid();
  std::printf("scale: %zu %s of %llu KiB at once%s; %s\n", count, mode.c_str(),
              static_cast<unsigned long long>(bytes >> 10), pressure ? ", memory pressure" : "",
              programs.Describe().c_str());

  std::unique_ptr<TcpPressure> squeeze;
  if (pressure) {
    squeeze = std::make_unique<TcpPressure>();
    std::printf("  pressure: %.0f MiB of TCP memory (threshold %.0f MiB) from %zu unread "
                "connections holding %.0f MiB\n",
                MiB(static_cast<double>(squeeze->Reached())),
                MiB(static_cast<double>(squeeze->Threshold())), squeeze->Pairs(),
                MiB(static_cast<double>(squeeze->Held())));
  }
  const std::uint64_t machine_before = MachineTcpMemory();
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> machine_peak{0};
  std::atomic<bool> stayed_over{true};
  std::thread sampler([&] {
    while (running.load()) {
      const std::uint64_t now = MachineTcpMemory();
      if (now > machine_peak.load()) machine_peak = now;
      if (squeeze && !squeeze->Over()) stayed_over = false;
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto t0 = Clock::now();
  Outcomes ends(t0);
  const auto deadline = t0 + limit;
  // At the limit every application still running is shut down, so the run
  // ends then whatever the client does.
  std::vector<std::atomic<int>> fds(count);
  for (auto& fd : fds) fd = -1;
  std::atomic<bool> apps_done{false};
  std::thread watchdog([&] {
    while (!apps_done.load() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    for (auto& fd : fds) {
      if (const int f = fd.load(); f >= 0) ::shutdown(f, SHUT_RDWR);
    }
  });
  {
    std::vector<std::thread> apps;
    apps.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      apps.emplace_back([&, i] {
        auto d = e2e::Socks5Connect(client.port, target, std::chrono::duration_cast<Millis>(limit));
        if (!d.socket.Valid()) {
          ends.Count(false, false);
          return;
        }
        fds[i] = d.socket.Fd();
        bool complete = false, bad = false;
        if (upload) {
          std::string answer(65, '\0');
          const bool sent =
              d.socket.WriteAll(bodies[i % kBodies]) &&
              d.socket.ReadExactly({reinterpret_cast<std::uint8_t*>(answer.data()), answer.size()});
          complete = sent && answer == digests[i % kBodies];
          bad = sent && !complete;
        } else {
          if (!d.socket.WriteAll(StreamRequest(bytes))) {
            ends.Count(false, false);
            return;
          }
          const Received r = ReceiveStream(d.socket, 0, false, deadline, kReadPiece);
          complete = r.Complete(bytes);
          bad = !r.v.ok;
        }
        fds[i] = -1;
        ends.Count(complete, bad);
      });
    }
    for (auto& t : apps) t.join();
  }
  apps_done = true;
  watchdog.join();
  running = false;
  sampler.join();
  const double seconds = ends.LastSeconds();
  const double peak = MiB(static_cast<double>(PeakResidentBytes(pid).value_or(0)));
  std::printf("  complete and intact: %zu of %zu; wrong: %zu; failed, reset or timed out: %zu\n",
              ends.intact.load(), count, ends.wrong.load(), ends.failed.load());
  std::printf("  the last one completed after %.2f s\n", seconds);
  std::printf("  client peak resident size: %.1f MiB\n", peak);
  std::printf("  machine TCP memory at its peak: %.0f MiB (%.0f MiB at the start; pressure from "
              "%.0f MiB)%s\n",
              MiB(static_cast<double>(machine_peak.load())),
              MiB(static_cast<double>(machine_before)),
              MiB(static_cast<double>(TcpPressureThreshold())),
              squeeze ? (stayed_over.load() ? "; over the threshold throughout"
                                            : "; fell below the threshold at times")
                      : "");
  Result("scale.count", static_cast<double>(count));
  Result("scale.intact", static_cast<double>(ends.intact.load()));
  Result("scale.seconds", seconds);
  Result("scale.peak_rss_mib", peak);
  Result("scale.tcp_mem_peak_mib", MiB(static_cast<double>(machine_peak.load())));
  squeeze.reset();
  client.Stop();
  // What the client warned of, one line per kind.
  {
    std::map<std::string, std::size_t> warnings;
    const std::string log = client.proc->Err();
    for (std::size_t at = log.find("level=warning"); at != std::string::npos;
         at = log.find("level=warning", at + 1)) {
      const std::size_t msg = log.find("msg=\"", at);
      const std::size_t end = msg == std::string::npos ? msg : log.find('"', msg + 5);
      if (end != std::string::npos) ++warnings[log.substr(msg + 5, end - msg - 5)];
    }
    for (const auto& [text, n] : warnings) std::printf("  client warnings: %zu x %s\n", n, text.c_str());
  }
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

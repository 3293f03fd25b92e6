// Applications that read slower than the tunnel, through the real program and
// the loopback tunnel server: each kind of reader beside a bulk download and a
// run of small requests, every body checked byte by byte. With room in the
// spill nothing is ended; with a small spill the one that stops reading is
// ended once its bytes are in the way, and every one that reads still gets
// all of it. Spill files leave nothing behind when the client is killed, are
// its user's alone, and a disk that fails ends only the streams that spill.
#include "program_fixtures.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr Millis kLimit{10000};

std::uint8_t PatternByte(std::uint64_t i) {
  return static_cast<std::uint8_t>((i * 2654435761u) >> 24 ^ (i >> 20));
}

// A TCP origin on 127.0.0.1: a connection sends "<bytes>\n" and gets that many
// bytes of the pattern, then the end of stream.
class PatternOrigin {
 public:
  PatternOrigin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("origin: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    accepting_ = std::thread([this] { Accept(); });
  }
  ~PatternOrigin() {
    ::shutdown(fd_, SHUT_RDWR);
    accepting_.join();
    ::close(fd_);
    std::lock_guard lock(mutex_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : serving_) t.join();
  }
  std::uint16_t Port() const { return port_; }

 private:
  void Accept() {
    while (true) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mutex_);
      conns_.push_back(c);
      serving_.emplace_back([c] { Serve(c); });
    }
  }
  static void Serve(int c) {
    std::string line;
    char ch = 0;
    while (::recv(c, &ch, 1, 0) == 1 && ch != '\n') line += ch;
    const std::uint64_t total = std::stoull(line.empty() ? "0" : line);
    std::vector<std::uint8_t> buf(1 << 16);
    for (std::uint64_t sent = 0; sent < total;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - sent));
      for (std::size_t i = 0; i < n; ++i) buf[i] = PatternByte(sent + i);
      std::size_t off = 0;
      while (off < n) {
        const ssize_t w = ::send(c, buf.data() + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) {
          ::close(c);
          return;
        }
        off += static_cast<std::size_t>(w);
      }
      sent += n;
    }
    ::shutdown(c, SHUT_WR);
    while (::recv(c, &ch, 1, 0) > 0) {
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accepting_;
  std::mutex mutex_;
  std::vector<int> conns_;
  std::vector<std::thread> serving_;
};

// How an application reads: `pace(done)` is how long to wait before the next
// read once it holds `done` bytes, and `chunk` how much one read takes.
struct Reader {
  const char* name;
  std::uint64_t body;
  std::size_t chunk;  // 0: never reads
  std::function<std::chrono::microseconds(std::uint64_t done, Clock::duration since_start)> pace;
};

struct Outcome {
  std::uint64_t got = 0;
  std::uint64_t bad = 0;  // bytes that differ from the pattern
  bool complete = false;  // every byte, then a clean end of stream
  bool reset = false;
};

Outcome ReadThrough(std::uint16_t socks, std::uint16_t origin, const Reader& r,
                    const std::atomic<bool>& give_up) {
  Outcome out;
  auto relay = Socks5Connect(socks, origin, Millis(120000));
  if (!relay.socket.Valid()) return out;
  const int fd = relay.socket.Fd();
  if (!relay.socket.WriteAll(std::to_string(r.body) + "\n")) return out;
  std::vector<std::uint8_t> buf(std::max<std::size_t>(r.chunk, 1));
  const auto start = Clock::now();
  while (!give_up) {
    if (r.chunk == 0) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    const auto wait = r.pace(out.got, Clock::now() - start);
    if (wait > 0us) {
      std::this_thread::sleep_for(std::min<std::chrono::microseconds>(wait, 100ms));
      if (wait > 100ms) continue;
    }
    const ssize_t n = ::recv(fd, buf.data(), r.chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      out.complete = out.got == r.body;
      break;
    }
    if (n < 0) {
      out.reset = errno == ECONNRESET;
      break;
    }
    for (ssize_t i = 0; i < n; ++i) out.bad += buf[static_cast<std::size_t>(i)] != PatternByte(out.got + i);
    out.got += static_cast<std::uint64_t>(n);
  }
  if (!out.complete && !out.reset) {
    // Given up on: was it reset meanwhile? Past what the kernel still holds
    // for it, a reset shows as ECONNRESET, a clean end as 0.
    ssize_t n = 0;
    std::vector<std::uint8_t> drain(1 << 16);
    while ((n = ::recv(fd, drain.data(), drain.size(), MSG_DONTWAIT)) > 0) {
    }
    out.reset = n < 0 && errno == ECONNRESET;
  }
  return out;
}

auto Rate(double bytes_per_second) {
  return [bytes_per_second](std::uint64_t done, Clock::duration since) {
    const double due = static_cast<double>(done) / bytes_per_second;
    const double now = std::chrono::duration<double>(since).count();
    return std::chrono::microseconds(due > now ? static_cast<std::int64_t>((due - now) * 1e6) : 0);
  };
}

auto FullSpeed() {
  return [](std::uint64_t, Clock::duration) { return std::chrono::microseconds(0); };
}

// Nothing for `pause`, then full speed.
auto PauseThenFull(Clock::duration pause) {
  return [pause](std::uint64_t, Clock::duration since) {
    return since < pause ? std::chrono::duration_cast<std::chrono::microseconds>(pause - since)
                         : std::chrono::microseconds(0);
  };
}

// One byte every `every` for `how_long`, then full speed.
auto TrickleThenFull(Clock::duration every, Clock::duration how_long) {
  return [every, how_long](std::uint64_t, Clock::duration since) {
    return since < how_long ? std::chrono::duration_cast<std::chrono::microseconds>(every)
                            : std::chrono::microseconds(0);
  };
}

auto Never() {
  return [](std::uint64_t, Clock::duration) { return std::chrono::microseconds(0); };
}

constexpr std::string_view kIdleEnded = "local application took nothing for the stall limit";

class SlowReaders : public ::testing::Test {
 protected:
  // Starts the client with `flags` (beside the SOCKS5 address and the server).
  void StartClient(std::vector<std::string> flags, std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = std::move(prefix);
    argv.insert(argv.end(), {VantrelProgram(), "client", "-remote", server_.Url(), "-addr",
                             "127.0.0.1:0", "-spill-dir", spill_.Path().string()});
    argv.insert(argv.end(), flags.begin(), flags.end());
    client_ = ChildProcess::Start(argv);
    const auto ports = WaitListening(*client_, kLimit);
    ASSERT_EQ(ports.size(), 1u) << client_->Err();
    socks_ = ports[0];
  }

  // Runs `readers` at once beside a bulk download and small requests one after another.
  std::vector<Outcome> RunBeside(const std::vector<Reader>& readers, const Reader& until_done) {
    std::atomic<bool> give_up{false};
    std::vector<std::future<Outcome>> running;
    for (const Reader& r : readers) {
      running.push_back(std::async(std::launch::async, [&, r] {
        return ReadThrough(socks_, origin_.Port(), r, give_up);
      }));
    }
    // A stream of small requests while they run, each complete and intact.
    const Reader small{"small", 4096, 1 << 16, FullSpeed()};
    std::uint64_t small_ok = 0;
    for (int i = 0; i < 20; ++i) {
      const Outcome o = ReadThrough(socks_, origin_.Port(), small, give_up);
      small_ok += o.complete && o.bad == 0;
    }
    EXPECT_EQ(small_ok, 20u) << "small requests beside the slow readers";
    const Outcome bulk = ReadThrough(socks_, origin_.Port(), until_done, give_up);
    EXPECT_TRUE(bulk.complete && bulk.bad == 0) << "the bulk download got " << bulk.got;
    std::vector<Outcome> out;
    for (std::size_t i = 0; i < running.size(); ++i) {
      // A reader that never reads is waited for only until the others are done.
      if (readers[i].chunk > 0 && running[i].wait_for(90s) != std::future_status::ready) {
        ADD_FAILURE() << readers[i].name << " did not finish";
      }
    }
    give_up = true;
    for (auto& r : running) out.push_back(r.get());
    return out;
  }

  LoopbackProcess server_;
  PatternOrigin origin_;
  TempDir spill_;
  std::unique_ptr<ChildProcess> client_;
  std::uint16_t socks_ = 0;
};

const Reader kBulk{"bulk", 32u << 20, 1 << 16, FullSpeed()};

TEST_F(SlowReaders, WithRoomInTheSpillNoReaderIsEndedAndEveryOneGetsItAll) {
  StartClient({"-stall-limit", "1s"});
  const std::vector<Reader> readers = {
      {"2 MB/s", 12u << 20, 16384, Rate(2e6)},
      {"300 KB/s", 3u << 20, 4096, Rate(3e5)},
      {"pauses for 4 stall limits, then full speed", 24u << 20, 1 << 16, PauseThenFull(4s)},
      {"a byte every 200 ms for 6 s, then full speed", 8u << 20, 1, TrickleThenFull(200ms, 6s)},
  };
  const auto outcomes = RunBeside(readers, kBulk);
  for (std::size_t i = 0; i < readers.size(); ++i) {
    EXPECT_TRUE(outcomes[i].complete) << readers[i].name << ": got " << outcomes[i].got;
    EXPECT_EQ(outcomes[i].bad, 0u) << readers[i].name;
  }
  const std::string log = client_->Err();
  EXPECT_EQ(log.find(kIdleEnded), std::string::npos) << log;
}

// What the client sees of an application's reading is its socket taking bytes:
// on loopback the kernel opens the window again only once the application has
// read a segment's worth (64 KiB), so the slowest reader here frees one well
// within the stall limit.
TEST_F(SlowReaders, WithASmallSpillTheOneThatStopsIsEndedAndEveryReaderGetsItAll) {
  StartClient({"-stall-limit", "2s", "-spill-limit", "8M"});
  const std::vector<Reader> readers = {
      {"stops for good", 256u << 20, 0, Never()},
      {"2 MB/s", 12u << 20, 16384, Rate(2e6)},
      {"300 KB/s", 3u << 20, 4096, Rate(3e5)},
      {"50 KB/s", 512u << 10, 1024, Rate(5e4)},
  };
  const auto outcomes = RunBeside(readers, kBulk);
  EXPECT_TRUE(client_->WaitForText(ChildProcess::Stream::kErr, kIdleEnded, kLimit))
      << client_->Err();
  EXPECT_TRUE(outcomes[0].reset) << "the one that stopped is reset, never closed cleanly";
  for (std::size_t i = 1; i < readers.size(); ++i) {
    EXPECT_TRUE(outcomes[i].complete) << readers[i].name << ": got " << outcomes[i].got;
    EXPECT_EQ(outcomes[i].bad, 0u) << readers[i].name;
  }
  const std::string log = client_->Err();
  std::size_t ended = 0;
  for (auto at = log.find(kIdleEnded); at != std::string::npos; at = log.find(kIdleEnded, at + 1)) {
    ++ended;
  }
  EXPECT_EQ(ended, 1u) << "only the one that stopped: " << log;
}

// The files the process `pid` holds open under `dir`, and their modes.
std::vector<unsigned> OpenFilesUnder(pid_t pid, const std::filesystem::path& dir) {
  std::vector<unsigned> modes;
  const auto fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(e.path(), link_ec).string();
    if (link_ec || target.rfind(dir.string() + "/", 0) != 0) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0) modes.push_back(st.st_mode & 07777);
  }
  return modes;
}

TEST_F(SlowReaders, SpillFilesAreTheUsersAloneAndNothingIsLeftWhenTheClientIsKilled) {
  StartClient({});
  std::atomic<bool> give_up{false};
  auto stopped = std::async(std::launch::async, [&] {
    return ReadThrough(socks_, origin_.Port(), {"stops", 64u << 20, 0, Never()}, give_up);
  });
  std::vector<unsigned> modes;
  for (const auto until = Clock::now() + 20s; modes.empty() && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    modes = OpenFilesUnder(client_->Pid(), spill_.Path());
  }
  ASSERT_FALSE(modes.empty()) << "the stopped reader spills";
  for (const unsigned m : modes) EXPECT_EQ(m, 0600u);
  EXPECT_TRUE(std::filesystem::is_empty(spill_.Path())) << "spill files have no name";
  client_->Signal(SIGKILL);
  give_up = true;
  (void)stopped.get();
  EXPECT_TRUE(std::filesystem::is_empty(spill_.Path()));
}

TEST_F(SlowReaders, ADiskThatFailsEndsOnlyTheStreamsThatSpill) {
  // A file size limit stands in for a full disk: only spill files are written.
  StartClient({"-stall-limit", "0"}, {"/usr/bin/prlimit", "--fsize=4194304", "--"});
  std::atomic<bool> give_up{false};
  auto stopped = std::async(std::launch::async, [&] {
    return ReadThrough(socks_, origin_.Port(), {"stops", 64u << 20, 0, Never()}, give_up);
  });
  EXPECT_TRUE(client_->WaitForText(ChildProcess::Stream::kErr,
                                   "could not keep a slow application's bytes on disk", kLimit))
      << client_->Err();
  // Small enough to fit its queue: it never needs the disk.
  const Reader fits{"fits its queue", 768u << 10, 1 << 16, FullSpeed()};
  for (int i = 0; i < 5; ++i) {
    const Outcome o = ReadThrough(socks_, origin_.Port(), fits, give_up);
    EXPECT_TRUE(o.complete && o.bad == 0) << "got " << o.got;
  }
  give_up = true;
  const Outcome cut = stopped.get();
  EXPECT_FALSE(cut.complete);
  EXPECT_TRUE(cut.reset);
}

}  // namespace
}  // namespace vantrel::e2e

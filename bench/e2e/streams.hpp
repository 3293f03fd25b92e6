// Verified byte streams for the transfer benchmarks, and the local targets that
// serve them.
//
// A stream is a fixed pseudo-random pattern of 1 MiB + 7 bytes, repeated, so it
// never lines up with write or message sizes; the receiving end compares every
// byte with the pattern at its offset and counts them, so a lost, duplicated,
// reordered or corrupted byte shows.
//
// A Source serves each connection on a thread of its own: it reads a request
// line (the decimal byte count followed by "\n"), sends that many bytes of the
// stream and closes. A Sink reads a stream of a known length from each
// connection, answers with one byte ('y' when every byte was right) and waits
// for the peer's close.
#pragma once

#include "program_fixtures.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::bench {

inline constexpr std::size_t kPatternSize = (1u << 20) + 7;
inline constexpr std::size_t kChunk = 256 * 1024;

inline const std::vector<std::uint8_t>& Pattern() {
  static const std::vector<std::uint8_t> pattern = [] {
    std::vector<std::uint8_t> p(kPatternSize);
    std::mt19937_64 gen(20251220);
    for (auto& b : p) b = static_cast<std::uint8_t>(gen());
    return p;
  }();
  return pattern;
}

// Checks received bytes against the pattern, from stream offset 0 on.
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

// Sends `total` bytes of the stream; adds what it sent to `progress` as it goes.
inline bool SendStream(e2e::Socket& s, std::uint64_t total,
                       std::atomic<std::uint64_t>* progress = nullptr) {
  const auto& p = Pattern();
  std::uint64_t sent = 0;
  while (sent < total) {
    const std::size_t off = sent % kPatternSize;
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({kChunk, kPatternSize - off, total - sent}));
    if (!s.WriteAll({p.data() + off, n})) return false;
    sent += n;
    if (progress) *progress += n;
  }
  return true;
}

// How a received stream ended.
struct Received {
  Verifier v;
  bool timed_out = false;  // the deadline passed first
  bool error = false;      // a read failed (e.g. the connection was reset)
  bool Complete(std::uint64_t total) const {
    return v.ok && v.count == total && !timed_out && !error;
  }
};

// Reads until end of file (or until `total` bytes when `stop_at_total`),
// verifying, and gives up at `deadline` (no deadline when empty); reads `piece` bytes at a time.
inline Received ReceiveStream(e2e::Socket& s, std::uint64_t total, bool stop_at_total,
                              std::optional<std::chrono::steady_clock::time_point> deadline = {},
                              std::size_t piece = kChunk) {
  Received r;
  std::vector<std::uint8_t> buf(piece);
  while (!stop_at_total || r.v.count < total) {
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      pollfd pfd{s.Fd(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) == 0) {
        r.timed_out = true;
        break;
      }
    }
    const ssize_t n = ::recv(s.Fd(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.error = true;
      break;
    }
    if (n == 0) break;
    r.v.Take(buf.data(), static_cast<std::size_t>(n));
  }
  return r;
}

// Reads `total` bytes at `rate` bytes a second at most, `piece` bytes at a
// time, verifying; whether every byte came, intact.
inline bool ReceiveAtRate(e2e::Socket& s, std::uint64_t total, double rate, std::size_t piece) {
  Verifier v;
  std::vector<std::uint8_t> buf(piece);
  const auto start = std::chrono::steady_clock::now();
  while (v.count < total) {
    const ssize_t n = ::recv(s.Fd(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    v.Take(buf.data(), static_cast<std::size_t>(n));
    // Ahead of the rate: wait until the bytes read so far are due.
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(v.count) / rate)));
  }
  return v.ok && v.count == total;
}

// The request line a Source expects.
inline std::string StreamRequest(std::uint64_t bytes) { return std::to_string(bytes) + "\n"; }

// A listener on 127.0.0.1 serving every connection on a thread of its own.
// The destructor shuts down the connections still open (a sender blocked on a
// peer that reads nothing included) and joins their threads.
class Target {
 public:
  Target() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, SOMAXCONN);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  virtual ~Target() { Stop(); }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  std::uint16_t Port() const { return port_; }

 protected:
  // Starts accepting; call at the end of the derived constructor.
  void Start() {
    acceptor_ = std::thread([this] { Accept(); });
  }
  // Stops accepting and ends the open connections; call first in the derived destructor.
  void Stop() {
    if (!acceptor_.joinable()) return;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  virtual void Serve(e2e::Socket& s) = 0;

 private:
  void Accept() {
    while (true) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      open_.insert(c);
      workers_.emplace_back([this, c] {
        e2e::Socket s(c);
        Serve(s);
        std::lock_guard done(mu_);
        open_.erase(c);
        s.Close();
      });
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::set<int> open_;
  std::vector<std::thread> workers_;
};

class Source final : public Target {
 public:
  // `send_buffer` > 0 bounds each connection's kernel send buffer (SO_SNDBUF):
  // an origin elsewhere keeps its unsent bytes on its own machine, while here
  // they would count against this machine's TCP memory.
  explicit Source(int send_buffer = 0) : send_buffer_(send_buffer) { Start(); }
  ~Source() override { Stop(); }
  // Bytes sent so far on all connections.
  std::uint64_t Sent() const { return sent_.load(); }

 private:
  void Serve(e2e::Socket& s) override {
    std::string line;
    char c = 0;
    while (line.size() < 32) {
      if (::recv(s.Fd(), &c, 1, 0) != 1) return;
      if (c == '\n') break;
      line.push_back(c);
    }
    if (c != '\n' || line.empty()) return;
    if (send_buffer_ > 0) {
      ::setsockopt(s.Fd(), SOL_SOCKET, SO_SNDBUF, &send_buffer_, sizeof send_buffer_);
    }
    SendStream(s, std::stoull(line), &sent_);
    s.ShutdownWrite();
    std::string rest;
    s.ReadToEnd(rest);
  }
  int send_buffer_;
  std::atomic<std::uint64_t> sent_{0};
};

class Sink final : public Target {
 public:
  explicit Sink(std::uint64_t total) : total_(total) { Start(); }
  ~Sink() override { Stop(); }
  // What the sink verified on its last connection.
  bool Ok() const { return ok_.load(); }

 private:
  void Serve(e2e::Socket& s) override {
    const Received r = ReceiveStream(s, total_, true);
    ok_ = r.Complete(total_);
    const std::uint8_t done = ok_ ? 'y' : 'n';
    s.WriteAll({&done, 1});
    std::string rest;
    s.ReadToEnd(rest);
  }
  std::uint64_t total_;
  std::atomic<bool> ok_{false};
};

}  // namespace vantrel::bench

// The local front ends end to end: real clients (curl and raw sockets) through
// the SOCKS5 listener and the HTTP proxy, over the loopback tunnel server (or a
// scripted one), to origins on this machine. The client side runs on its own
// loop; the tunnel server and the origins run on another.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/conn_id.hpp"
#include "common/log.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/listen.hpp"
#include "support/support.hpp"
#include "support/ws_peer.hpp"
#include "tools/loopback/loopback_server.hpp"
#include "proxy/conn_records.hpp"
#include "proxy/http_frontend.hpp"
#include "proxy/listener.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/tunnel_mux.hpp"
#include "tunnel/version.hpp"

namespace vantrel::proxy {
namespace {

using namespace tunnel;

namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::RunOn;
using testing::WaitFor;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kSocksOk("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
constexpr std::string_view kConnectOk = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr std::string_view kOnlySocksOrHttp = "reply error: only socks5 or http(s) proxy";
constexpr std::string_view kIdleEnded = "local application took nothing for the stall limit";

// A view, not a copy: the characters must outlive the span.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- log capture ----------------------------------------------------------------------------

class LogCapture : public log::Output {
 public:
  // The loops write records while the test thread counts them, so each access to records_ takes
  // the lock.
  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    records_.emplace_back(record);
  }
  bool IsTerminal() const override { return false; }

  // Records at error level whose message starts with `prefix`.
  std::size_t Count(std::string_view prefix) const { return AtLevel("error", prefix); }
  bool WaitCount(std::string_view prefix, std::size_t n) const {
    return WaitFor([&] { return Count(prefix) >= n; });
  }
  // Records at warning level whose message starts with `prefix`.
  std::size_t Warnings(std::string_view prefix) const { return AtLevel("warning", prefix); }
  // Records at `level` whose message starts with `prefix`.
  std::size_t AtLevel(std::string_view level, std::string_view prefix) const {
    // The opening quote is part of the needle, which ties the prefix to the start of the message.
    // Level error and prefix "reply error" search for level=error msg="reply error, so the same
    // words later in a message do not count.
    const std::string needle =
        "level=" + std::string(level) + " msg=\"" + std::string(prefix);
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& r : records_) n += r.find(needle) != std::string::npos;
    return n;
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& r : records_) out += r;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

// ---- an application on a raw socket (blocking, with bounded waits) -------------------------

class RawConn {
 public:
  // Connects to the loopback address at once. When the socket or the connect fails, fd_ is left at
  // -1 and ok() tells the test, since a constructor cannot use the ASSERT macros.
  explicit RawConn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Close();
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  ~RawConn() { Close(); }

  bool ok() const { return fd_ >= 0; }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "send failed: " << std::strerror(errno);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset (linger 0), as an application that gives up does.
  void Reset() {
    const linger now{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    Close();
  }

  // Up to `n` bytes: fewer when the stream ends or the limit passes first.
  std::string Read(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    // The limit covers the whole call, not each receive, because the deadline is fixed before the
    // loop. With n of 0 the loop does not run and an empty string comes back at once.
    while (out.size() < n && ReadSome(out, n - out.size(), end)) {
    }
    return out;
  }
  // Bytes until `needle` has arrived (or the stream ends, or the limit passes).
  std::string ReadUntil(std::string_view needle, std::chrono::milliseconds limit = 10s) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    // The search covers everything gathered so far, so a needle split over two receives is found.
    // The result may hold bytes after the needle, and a later read will not see those again.
    while (out.find(needle) == std::string::npos && ReadSome(out, 65536, end)) {
    }
    return out;
  }
  // Everything until the peer closes; nullopt when it does not close within the limit.
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds limit = 10s) {
    // Asking for npos bytes makes Read go on until the stream ends or time runs out; eof_ tells
    // these two apart. A reset counts as an end too, so callers that care ask WasReset afterwards.
    std::string out = Read(std::string::npos, limit);
    if (!eof_) return std::nullopt;
    return out;
  }
  bool WaitClosed(std::chrono::milliseconds limit = 10s) { return ReadToEnd(limit).has_value(); }
  // Whether the stream ended with a reset rather than an orderly close.
  bool WasReset() const { return reset_; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // One receive of at most `max` bytes appended to `out`; false at the end of
  // the stream or when nothing arrives before `end`.
  bool ReadSome(std::string& out, std::size_t max, std::chrono::steady_clock::time_point end) {
    // Once the end has been seen no further receive is made, so reset_ keeps the value it got from
    // the receive that ended the stream.
    if (eof_ || !Wait(end)) return false;
    char buf[65536];
    // Taking at most max bytes leaves the rest in the socket for the next call. That lets a test
    // read a proxy's fixed-length reply exactly and then the relayed data separately.
    const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, max), 0);
    if (got <= 0) {
      // Zero bytes is an orderly close and leaves reset_ false. A failed receive also ends the
      // stream, but is called a reset for ECONNRESET alone.
      reset_ = got < 0 && errno == ECONNRESET;
      eof_ = true;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(got));
    return true;
  }

  bool Wait(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A closed or reset connection also makes poll return more than zero, so the receive that
    // follows gets to see the end.
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }

  int fd_ = -1;
  bool eof_ = false;
  bool reset_ = false;
};

// ---- curl, run without a shell and with a clean environment ---------------------------------

struct CurlResult {
  int exit = -1;
  std::string out;
  std::string err;
};

// Runs curl as a child and gathers both its output streams. The arguments go to it as they are,
// with no shell to quote for. A failure to start is reported as a test failure and leaves exit at
// -1.
CurlResult Curl(std::vector<std::string> args) {
  // curl honours -q only as its first argument; it keeps a user's configuration file from changing
  // what the tests send.
  std::vector<std::string> full = {"curl", "-q", "--silent", "--show-error", "--max-time", "10"};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of full, so full must not change from here until the child
  // has been started.
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path = "PATH=/usr/bin:/bin";
  // The child gets PATH and nothing else, so proxy variables set for the test program cannot
  // redirect curl.
  char* envp[] = {path.data(), nullptr};

  CurlResult result;
  int out[2], err[2];
  // Both ends close on exec. The copies the spawn actions make as descriptors 1 and 2 do not carry
  // that flag, so these are what curl keeps of the pipes.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), envp);
  // The parent closes its write ends right after the spawn. While it held them, the pipes would
  // not report their end after curl had exited, and the loop below would run to its deadline.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    ADD_FAILURE() << "cannot start curl: " << std::strerror(rc);
    return result;
  }
  // Both pipes are drained in one loop. Reading one to its end before the other could block curl
  // on a full second pipe.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  const auto end = std::chrono::steady_clock::now() + 20s;  // curl itself stops after 10 s
  while (open > 0 && std::chrono::steady_clock::now() < end) {
    // The wait is cut to a second at a time so that the deadline in the loop condition is looked
    // at even when curl is silent.
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll passes over a negative descriptor, so a finished stream no longer wakes the loop,
        // and the clean-up below does not close it twice.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  // A stream still open here means the deadline passed or poll failed. Killing curl first keeps
  // the waitpid that follows from waiting on a child that may not end.
  if (open > 0) ::kill(pid, SIGKILL);  // our own child, by its id
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A curl ended by a signal has no exit code and is given as -1, which no test takes for success.
  result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char above 127 may have.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The SHA-256 of `bytes` in hex.
std::string Sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // High half first: the byte 0xa7 appends the characters a and 7.
  for (unsigned char b : digest) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

// ---- SOCKS5 bytes ---------------------------------------------------------------------------

std::string Greeting(std::string methods = std::string(1, '\0')) {
  // Version, number of methods, then the methods. The default argument is one zero byte, which
  // gives 05 01 00; Greeting("\x02") gives 05 01 02. The braced list and the counted string keep
  // zero bytes that a literal would lose.
  return std::string{'\x05', static_cast<char>(methods.size())} + methods;
}
std::string Port(std::uint16_t port) {
  // High byte first, as SOCKS5 sends ports: 443 is 0x01bb and becomes 01 bb.
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}
std::string Ipv4Request(std::uint16_t port, char cmd = '\x01') {
  return std::string{'\x05', cmd, '\x00', '\x01', '\x7f', '\x00', '\x00', '\x01'} + Port(port);
}
std::string DomainRequest(std::string_view name, std::uint16_t port) {
  // Address type 3 puts one length byte before the name, so a name can have at most 255 bytes;
  // localhost gets the length 09.
  return std::string{'\x05', '\x01', '\x00', '\x03', static_cast<char>(name.size())} +
         std::string(name) + Port(port);
}

// ---- origins on the server loop -------------------------------------------------------------

// An HTTP origin that keeps connections alive. "/echo" answers with the request
// body; any other path with a line naming the request.
class Origin : public net::Handler {
 public:
  struct Seen {
    std::string method, target, host, body;
    std::vector<net::HeaderField> fields;
  };

  asio::awaitable<void> Handle(net::ResponseWriter& w, net::ServerRequest& r) override {
    Seen seen{r.method(), r.target(), r.host(), {}, r.fields()};
    std::vector<std::uint8_t> buf(16384);
    while (true) {
      auto n = co_await r.ReadBody(buf);
      if (!n || *n == 0) break;
      seen.body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    const std::string answer =
        r.url().path == "/echo" ? seen.body : "origin saw " + r.method() + " " + r.url().path;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(seen));
    }
    co_await w.Reply(200, "text/plain", answer);
  }

  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// A TCP origin that sends "bye" and closes every connection it accepts.
asio::awaitable<void> SayByeAndClose(std::shared_ptr<tcp::acceptor> acceptor) {
  while (true) {
    auto [ec, socket] = co_await acceptor->async_accept(kUseTuple);
    // Closing the acceptor fails the pending accept, and that is how the loop ends at teardown.
    if (ec) co_return;
    co_await asio::async_write(socket, asio::buffer(std::string_view("bye")), kUseTuple);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
}

// The byte at `offset` of every pattern origin's stream.
std::uint8_t PatternByte(std::uint64_t offset) { return static_cast<std::uint8_t>(offset * 7 + offset / 251); }

// A TCP origin that sends `total` pattern bytes on every connection, then closes it.
// Sends `total` pattern bytes, then ends its side, or (`then_quiet`) keeps the
// connection open until the peer ends it.
asio::awaitable<void> SendPattern(tcp::socket socket, std::uint64_t total, bool then_quiet) {
  std::vector<std::uint8_t> buf(65536);
  for (std::uint64_t off = 0; off < total;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - off));
    for (std::size_t i = 0; i < n; ++i) buf[i] = PatternByte(off + i);
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(buf.data(), n), kUseTuple);
    if (ec) co_return;
    off += n;
  }
  if (then_quiet) {
    std::array<char, 512> sink;
    while (true) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kUseTuple);
      if (ec) co_return;
    }
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}
asio::awaitable<void> ServePattern(std::shared_ptr<tcp::acceptor> acceptor, std::uint64_t total,
                                   bool then_quiet) {
  while (true) {
    auto [ec, socket] = co_await acceptor->async_accept(kUseTuple);
    if (ec) co_return;
    Spawn(acceptor->get_executor(), SendPattern(std::move(socket), total, then_quiet),
          "pattern origin");
  }
}

// An origin that answers the first request of each connection ("origin saw <method> <target>",
// with a Content-Length) and then keeps the connection open, whatever the request asked
// ("Connection: close" included), until it is stopped: a keep-alive origin with a long idle
// timeout. Keeps the request heads it got. Lives on the server loop.
class StubbornOrigin : public std::enable_shared_from_this<StubbornOrigin> {
 public:
  explicit StubbornOrigin(asio::any_io_executor ex)
      : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  // The coroutine is given a shared pointer to the object, so the origin lives as long as its
  // accept loop. For that reason it must be created with make_shared, as StartStubbornOrigin does.
  void Start() { Spawn(acceptor_.get_executor(), Accept(shared_from_this()), "stubborn origin"); }
  // On the server loop: closes the listener and every connection.
  void Stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // Closing the sockets fails the reads that the answer coroutines are waiting in, which lets
    // them end and let go of the origin.
    for (auto& s : sockets_) s->close(ignored);
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> Heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  static asio::awaitable<void> Accept(std::shared_ptr<StubbornOrigin> self) {
    while (true) {
      auto socket = std::make_shared<tcp::socket>(self->acceptor_.get_executor());
      auto [ec] = co_await self->acceptor_.async_accept(*socket, kUseTuple);
      if (ec) co_return;
      // The list keeps the socket alive after its coroutine has ended, so a connection stays open
      // on this side until Stop.
      self->sockets_.push_back(socket);
      Spawn(self->acceptor_.get_executor(), Answer(self, socket), "stubborn answer");
    }
  }

  static asio::awaitable<void> Answer(std::shared_ptr<StubbornOrigin> self,
                                      std::shared_ptr<tcp::socket> socket) {
    std::string head;
    auto [ec, n] =
        co_await asio::async_read_until(*socket, asio::dynamic_buffer(head), "\r\n\r\n", kUseTuple);
    if (ec) co_return;
    // read_until may take in bytes past the blank line; n counts up to and including it, so the
    // resize drops any start of a body.
    head.resize(n);
    {
      std::lock_guard lock(self->mu_);
      // Recorded before the answer is written: a client that has its answer can count on the head
      // being in Heads().
      self->heads_.push_back(head);
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    // Cutting at the last blank removes the protocol version: "GET /get?x=1 HTTP/1.1" becomes "GET
    // /get?x=1".
    const std::string body = "origin saw " + line.substr(0, line.rfind(' '));
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
    co_await asio::async_write(*socket, asio::buffer(answer), kUseTuple);
    char sink[512];
    // Reads and discards until the client leaves or Stop closes the socket. Returning after the
    // answer would not watch for either.
    while (true) {
      auto [rec, k] = co_await socket->async_read_some(asio::buffer(sink), kUseTuple);
      if (rec) co_return;
    }
  }

  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;  // on the loop only
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
};

// ---- what the tunnel server received --------------------------------------------------------

struct Sent {
  std::string id, type, text;
  json::value data;
};

// Text that is no envelope is left out, so indexes in the result can differ from those in the
// input. Data that is no JSON becomes a null value, and the helpers below then give their fallback
// values.
std::vector<Sent> Decode(const std::vector<std::string>& texts) {
  std::vector<Sent> out;
  for (const auto& text : texts) {
    auto msg = DecodeEnvelope(text);
    if (!msg) continue;
    boost::system::error_code ec;
    json::value data = json::parse(msg->Data(), ec);
    out.push_back({msg->Id, msg->Type, text, ec ? json::value() : data});
  }
  return out;
}

// A missing key and a value of another type both give an empty string, so one comparison in a test
// covers these cases.
std::string Field(const Sent& m, std::string_view key) {
  if (!m.data.is_object()) return {};
  const auto* v = m.data.as_object().if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
std::int64_t Tag(const Sent& m) {
  // -1 stands for no usable tag, so a message without one fails a comparison with an expected tag
  // instead of reading as tag 0.
  const auto* v = m.data.is_object() ? m.data.as_object().if_contains("tag") : nullptr;
  return v && v->is_int64() ? v->as_int64() : -1;
}
std::string Payload(const Sent& m) {
  auto bytes = base64::Decode(Field(m, "base64"));
  // Undecodable data gives a marker text rather than an empty string, which would look like an
  // empty payload.
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<bad base64>");
}

std::string EstText(const std::string& id, int type, const std::string& addr,
                    std::optional<std::string_view> data) {
  // The expected wire text byte for byte, key order and final newline included. No data and empty
  // data differ in with_data alone, as base64 is empty for both. The address is put in without
  // escaping, which holds for hosts and ports.
  return "{\"id\":\"" + id +
         "\",\"type\":\"est\",\"data\":{\"proxy_type\":" + std::to_string(type) + ",\"addr\":\"" +
         addr + "\",\"with_data\":" + (data ? "true" : "false") + ",\"base64\":\"" +
         (data ? base64::Encode(*data) : "") + "\"}}\n";
}
std::string DataText(const std::string& id, int tag, std::string_view bytes) {
  // With the bytes "ping" the base64 field is cGluZw==. Empty bytes give an empty field, the form
  // of the end-of-body message.
  return "{\"id\":\"" + id + "\",\"type\":\"data\",\"data\":{\"tag\":" + std::to_string(tag) +
         ",\"base64\":\"" + base64::Encode(bytes) + "\"}}\n";
}

// ---- the fixture: tunnel server, client stack, origins --------------------------------------

struct StackOptions {
  bool http = true;         // the HTTP proxy (and CONNECT on the SOCKS5 port)
  bool http_abort = false;  // the loopback server answers plain HTTP with tag 2
  MuxOptions mux{};         // the client's multiplexer
  ListenerPeriods local{};  // the local handshake limit and the wait for a tunnel that is down
  bool early_reply = false; // SOCKS5 and CONNECT answered by the client itself
};

// A flag a coroutine can wait for.
class Event {
 public:
  // The timer is set to the latest possible time, so in practice a wait on it ends by the cancel
  // in Set. The flag is a plain bool: Set, Wait and IsSet belong on the event's own loop.
  explicit Event(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void Set() {
    // The flag goes up before the cancel, so a waiter that is woken finds it set. One that arrives
    // later sees the flag and does not touch the timer.
    set_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> Wait() {
    while (!set_) co_await timer_.async_wait(kUseTuple);
  }
  bool IsSet() const { return set_; }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

class FrontEnds : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_log_ = log::SetOutput(logs_);
    previous_level_ = log::GetLevel();
  }

  void TearDown() override {
    StopClient();
    RunOn<void>(server_loop_, [&]() -> asio::awaitable<void> {
      if (server_) server_->Stop();
      for (auto& o : origins_) co_await o->Shutdown();
      for (auto& o : stubborn_) o->Stop();
      boost::system::error_code ignored;
      for (auto& a : raw_origins_) a->close(ignored);
      co_return;
    });
    RunOn<void>(server_loop_, [&]() -> asio::awaitable<void> {
      server_.reset();
      origins_.clear();
      stubborn_.clear();
      raw_origins_.clear();
      co_return;
    });
    log::SetOutput(previous_log_);
    log::SetLevel(previous_level_);
  }

  // The loopback tunnel server, then the client against it.
  void Start(StackOptions o = {}) {
    tools::loopback::LoopbackOptions lo;
    lo.listen = "127.0.0.1:0";
    lo.http_abort = o.http_abort;
    server_ = std::make_unique<tools::loopback::LoopbackServer>(server_loop_.executor(), lo);
    RunOn<void>(server_loop_, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(server_->Listen());
      Spawn(server_loop_.executor(), server_->Serve(), "loopback");
      co_return;
    });
    StartClient("ws://127.0.0.1:" + std::to_string(server_->Port()) + "/ws", o);
  }

  // Dials the tunnel, exchanges versions, starts the reader, the listener and the HTTP proxy.
  void StartClient(const std::string& url, StackOptions o) {
    RunOn<void>(client_loop_, [&, url, o]() -> asio::awaitable<void> {
      auto ex = client_loop_.executor();
      net::HttpClient http;
      auto dialled = co_await TunnelMux::Dial(url, http, {}, 10s, o.mux);
      EXPECT_TRUE(dialled) << dialled.error().text;
      if (!dialled) co_return;
      std::shared_ptr<TunnelMux> mux = *dialled;
      auto ver = co_await ExchangeVersion(mux->socket(), 10s);
      EXPECT_TRUE(ver) << ver.error().message();
      mux_ = mux;
      reader_done_ = std::make_shared<Event>(ex);
      Spawn(
          ex,
          [](std::shared_ptr<TunnelMux> m, std::shared_ptr<Event> done) -> asio::awaitable<void> {
            co_await m->Run(1 << 29);
            done->Set();
          }(mux_, reader_done_),
          "tunnel reader");

      record_ = NewConnRecord();
      record_->OnChange = [this](const ConnStatus& s) {
        std::lock_guard lock(mu_);
        statuses_.push_back(s);
      };
      socks_ = std::make_unique<Listener>(ex, o.local);
      socks_->SetEarlyReply(o.early_reply);
      EXPECT_TRUE(socks_->Listen("127.0.0.1:0"));
      if (o.http) {
        auto frontend = std::make_shared<HttpFrontend>(mux_, record_);
        frontend->SetEarlyReply(o.early_reply);
        http_ = std::make_shared<net::HttpServer>(ex, frontend, o.local.handshake_limit);
        EXPECT_TRUE(http_->Listen("127.0.0.1:0"));
        socks_->SetHttpServer(http_);
        http_done_ = std::make_shared<Event>(ex);
        Spawn(
            ex,
            [](net::HttpServer& s, std::shared_ptr<Event> done) -> asio::awaitable<void> {
              co_await s.Serve();
              done->Set();
            }(*http_, http_done_),
            "http proxy");
      }
      serve_done_ = std::make_shared<Event>(ex);
      Spawn(
          ex,
          [](Listener& l, std::shared_ptr<ConnRecord> r, std::shared_ptr<TunnelMux> m, bool http_on,
             std::shared_ptr<Event> done) -> asio::awaitable<void> {
            co_await l.Serve(r, m, http_on, nullptr);
            done->Set();
          }(*socks_, record_, mux_, o.http, serve_done_),
          "listener");
    });
    ASSERT_TRUE(mux_);
  }

  // The shutdown order of a running client: the tunnel ends every relay, then
  // the listener (waiting for its relays) and the HTTP proxy stop.
  void StopClient() {
    // Can be called again: the pointers are null after the first call, so a second one does
    // nothing. ScriptedTunnel depends on this, since its TearDown and the base class's both call
    // it.
    RunOn<void>(client_loop_, [&]() -> asio::awaitable<void> {
      if (mux_) {
        co_await mux_->Close();
        // Closing makes Run return; the wait makes sure that it has done so before the listener
        // and the proxy are taken down.
        co_await reader_done_->Wait();
      }
      if (socks_) {
        co_await socks_->Close(true);
        co_await serve_done_->Wait();
      }
      if (http_) {
        co_await http_->Shutdown();
        co_await http_done_->Wait();
      }
      // Reached after the done events have been set, so no serving coroutine still uses the
      // objects that are dropped here.
      socks_.reset();
      http_.reset();
      mux_.reset();
    });
  }

  std::uint16_t SocksPort() { return socks_->LocalEndpoint().port(); }
  std::uint16_t HttpPort() { return http_->LocalEndpoint().port(); }
  std::string SocksAddr() { return "127.0.0.1:" + std::to_string(SocksPort()); }
  std::string HttpAddr() { return "127.0.0.1:" + std::to_string(HttpPort()); }

  // An HTTP origin on `host_port`; nullptr when it cannot listen there.
  std::shared_ptr<Origin> StartOrigin(std::string host_port, std::uint16_t* port) {
    auto handler = std::make_shared<Origin>();
    // Whether the address can be used is handed back as a result, not as a test failure, so an
    // IPv6 test can skip on a machine without ::1. The port is written on success only.
    const bool ok = RunOn<bool>(server_loop_, [&]() -> asio::awaitable<bool> {
      auto server = std::make_shared<net::HttpServer>(server_loop_.executor(), handler);
      if (!server->Listen(host_port)) co_return false;
      *port = server->LocalEndpoint().port();
      origins_.push_back(server);
      Spawn(
          server_loop_.executor(),
          [](std::shared_ptr<net::HttpServer> s) -> asio::awaitable<void> {
            co_await s->Serve();
          }(server),
          "origin");
      co_return true;
    });
    return ok ? handler : nullptr;
  }
  void StopOrigins() {
    RunOn<void>(server_loop_, [&]() -> asio::awaitable<void> {
      for (auto& o : origins_) co_await o->Shutdown();
      for (auto& o : stubborn_) o->Stop();
    });
  }
  std::shared_ptr<StubbornOrigin> StartStubbornOrigin() {
    return RunOn<std::shared_ptr<StubbornOrigin>>(
        server_loop_, [&]() -> asio::awaitable<std::shared_ptr<StubbornOrigin>> {
          auto origin = std::make_shared<StubbornOrigin>(server_loop_.executor());
          origin->Start();
          stubborn_.push_back(origin);
          co_return origin;
        });
  }

  std::uint16_t StartByeOrigin() {
    return RunOn<std::uint16_t>(server_loop_, [&]() -> asio::awaitable<std::uint16_t> {
      auto acceptor = std::make_shared<tcp::acceptor>(
          server_loop_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      // The acceptor is shared with the serving coroutine; the copy kept here is what TearDown
      // closes to end that coroutine.
      raw_origins_.push_back(acceptor);
      Spawn(server_loop_.executor(), SayByeAndClose(acceptor), "bye origin");
      co_return acceptor->local_endpoint().port();
    });
  }

  std::uint16_t StartPatternOrigin(std::uint64_t total, bool then_quiet = false) {
    return RunOn<std::uint16_t>(server_loop_, [&]() -> asio::awaitable<std::uint16_t> {
      auto acceptor = std::make_shared<tcp::acceptor>(
          server_loop_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      raw_origins_.push_back(acceptor);
      Spawn(server_loop_.executor(), ServePattern(acceptor, total, then_quiet), "pattern origin");
      co_return acceptor->local_endpoint().port();
    });
  }

  // Messages the client sent after its version record.
  std::vector<Sent> SentMessages() {
    auto texts = server_->Received();
    // The first text the server got is the client's version record, which is no stream message.
    // Before it has arrived there is nothing to drop.
    if (!texts.empty()) texts.erase(texts.begin());
    return Decode(texts);
  }
  std::vector<Sent> SentFor(const std::string& id) {
    std::vector<Sent> out;
    for (auto& m : SentMessages()) {
      if (m.id == id) out.push_back(std::move(m));
    }
    return out;
  }
  // The id of the `nth` (from 0) establish message for `addr`, waiting for it.
  std::string WaitEst(const std::string& addr, std::size_t nth = 0) {
    std::string id;
    // The list is scanned afresh on each try. The counter moves only for an establish message with
    // this address, because the earlier conditions cut the expression short; nth of 1 therefore
    // picks the second such stream.
    WaitFor([&] {
      std::size_t seen = 0;
      for (const auto& m : SentMessages()) {
        if (m.type == "est" && Field(m, "addr") == addr && seen++ == nth) id = m.id;
      }
      return !id.empty();
    });
    EXPECT_FALSE(id.empty()) << "no est for " << addr;
    return id;
  }
  std::size_t EstCount() {
    std::size_t n = 0;
    for (const auto& m : SentMessages()) n += m.type == "est";
    return n;
  }
  std::size_t FinishCount(const std::string& id) {
    std::size_t n = 0;
    for (const auto& m : SentFor(id)) n += m.type == "finish";
    return n;
  }
  // Sends a message of its own through the tunnel and waits until the server has
  // it: everything the client sent before has arrived too.
  void Drain() {
    // A fresh id makes the marker impossible to mix up with a relay's messages. The tunnel keeps
    // order, so once the marker is in, an absent message was really not sent. Tests call this
    // before they assert that something did not happen.
    const std::string marker =
        RunOn<std::string>(client_loop_, [&]() -> asio::awaitable<std::string> {
          const ConnId id = NewConnId().value();
          // SendData returns an error, so false means the message was accepted.
          EXPECT_FALSE(mux_->SendData(id, TagData, Bytes("marker")));
          co_return id.String();
        });
    ASSERT_TRUE(WaitFor([&] { return !SentFor(marker).empty(); }));
  }

  std::vector<ConnStatus> Statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  bool WaitStatus(const std::string& addr, bool is_new, std::int64_t type) {
    // Looks for any matching record, not a particular one. A test that reaches the same address
    // several times has to count the records itself.
    return WaitFor([&] {
      for (const auto& s : Statuses()) {
        if (s.Address == addr && s.IsNew == is_new && s.Type == type) return true;
      }
      return false;
    });
  }
  std::size_t ProxyCount() {
    // The count is read on the client loop because the multiplexer changes its streams there.
    return RunOn<std::size_t>(
        client_loop_, [&]() -> asio::awaitable<std::size_t> { co_return mux_->StreamCount(); });
  }

  // Sends "ping" on `app` past its handshake, expects it echoed, closes, and
  // checks the messages of the `nth` stream to `addr`: "est", the first data
  // (when any), "ping", and exactly one "finish".
  void ExpectRelayedAndFinished(RawConn& app, const std::string& addr, std::size_t nth,
                                std::int64_t proxy_type, const std::string& first_data) {
    // The caller must already have read the proxy's reply and the echo of first_data, or those
    // bytes would be taken for the echo of "ping".
    app.Send("ping");
    EXPECT_EQ(app.Read(4), "ping");
    app.Close();

    const std::string id = WaitEst(addr, nth);
    ASSERT_TRUE(WaitFor([&] { return FinishCount(id) == 1; }));
    const auto sent = SentFor(id);
    // Establish, "ping" and finish make three. With first data such as "hello" it sits at index 1
    // and "ping" moves to index 2, which is what next keeps track of.
    ASSERT_GE(sent.size(), 3u);
    // A relay of this kind establishes without data: even bytes the application sent together with
    // its request travel in a data message of their own.
    EXPECT_EQ(sent[0].text, EstText(id, proxy_type, addr, std::nullopt));
    std::size_t next = 1;
    if (!first_data.empty()) {
      EXPECT_EQ(sent[next++].text, DataText(id, TagData, first_data));
    }
    EXPECT_EQ(sent[next].text, DataText(id, TagData, "ping"));
  }

  // A loopback port nobody listens on.
  std::uint16_t UnusedPort() {
    // The acceptor closes when the function returns. The port was free a moment ago and has no
    // listener, so connecting to it is refused at once instead of timing out.
    tcp::acceptor unused(client_loop_.context(),
                         tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return unused.local_endpoint().port();
  }

  // A SOCKS5 connection through the listener to 127.0.0.1:`port`, past the reply.
  std::unique_ptr<RawConn> SocksTo(std::uint16_t port) {
    auto c = std::make_unique<RawConn>(SocksPort());
    EXPECT_TRUE(c->ok());
    c->Send(Greeting());
    // Each reply is read at its exact length, so whatever the target sends next is still unread
    // when the connection is handed to the test.
    EXPECT_EQ(c->Read(2), std::string("\x05\x00", 2));
    c->Send(Ipv4Request(port));
    EXPECT_EQ(c->Read(kSocksOk.size()), kSocksOk);
    return c;
  }

  // The loops are declared first and so destroyed last, after the members whose sockets, timers
  // and acceptors were made on their executors.
  EventLoop server_loop_;
  EventLoop client_loop_;
  std::shared_ptr<LogCapture> logs_ = std::make_shared<LogCapture>();
  std::shared_ptr<log::Output> previous_log_;

  std::unique_ptr<tools::loopback::LoopbackServer> server_;
  std::vector<std::shared_ptr<net::HttpServer>> origins_;
  std::vector<std::shared_ptr<tcp::acceptor>> raw_origins_;
  std::vector<std::shared_ptr<StubbornOrigin>> stubborn_;

  std::shared_ptr<TunnelMux> mux_;
  std::shared_ptr<ConnRecord> record_;
  std::unique_ptr<Listener> socks_;
  log::Level previous_level_ = log::Level::Info;
  std::shared_ptr<net::HttpServer> http_;
  std::shared_ptr<Event> reader_done_, serve_done_, http_done_;

  std::mutex mu_;
  std::vector<ConnStatus> statuses_;
};

// ---- SOCKS5 with curl -----------------------------------------------------------------------

struct CurlSocksCase {
  const char* name;
  const char* flag;         // curl's proxy flag
  const char* origin_host;  // where the origin listens
  const char* url_host;     // the host curl asks for
  const char* addr_host;    // the host the establish message names
};

class CurlThroughSocks5 : public FrontEnds, public ::testing::WithParamInterface<CurlSocksCase> {};

TEST_P(CurlThroughSocks5, FetchesFromTheOriginAndNamesTheTarget) {
  const CurlSocksCase& c = GetParam();
  Start();
  std::uint16_t port = 0;
  auto origin = StartOrigin(std::string(c.origin_host) + ":0", &port);
  // Of the three rows, the one on [::1] is the one that can be skipped for lack of the address.
  if (!origin) GTEST_SKIP() << "no " << c.origin_host << " on this machine";
  const std::string addr = std::string(c.addr_host) + ":" + std::to_string(port);

  const auto r =
      Curl({c.flag, SocksAddr(),
            "http://" + std::string(c.url_host) + ":" + std::to_string(port) + "/socks"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "origin saw GET /socks");

  const std::string id = WaitEst(addr);
  // The end of the relay is awaited before the messages are counted; otherwise the finish might
  // not have been sent yet when Drain puts its marker behind it.
  ASSERT_TRUE(WaitStatus(addr, false, ProxyTypeSocks5)) << "the relay did not end";
  EXPECT_TRUE(WaitStatus(addr, true, ProxyTypeSocks5));
  Drain();
  const auto sent = SentFor(id);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().text, EstText(id, ProxyTypeSocks5, addr, std::nullopt));
  EXPECT_EQ(FinishCount(id), 1u) << "curl closing is one finish";
}

// With --socks5-hostname curl hands the name over unresolved, so the establish message says
// localhost. With --socks5 it sends an address, and an IPv6 one comes out in brackets.
INSTANTIATE_TEST_SUITE_P(
    Targets, CurlThroughSocks5,
    ::testing::Values(CurlSocksCase{"DomainName", "--socks5-hostname", "127.0.0.1", "localhost",
                                    "localhost"},
                      CurlSocksCase{"Ipv4", "--socks5", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
                      CurlSocksCase{"Ipv6", "--socks5", "[::1]", "[::1]", "[::1]"}),
    [](const ::testing::TestParamInfo<CurlSocksCase>& param) {
      return std::string(param.param.name);
    });

// ---- CONNECT on the SOCKS5 port -------------------------------------------------------------

TEST_F(FrontEnds, CurlConnectOnTheSocksPortWhenTheHttpProxyIsOn) {
  Start({.http = true});
  std::uint16_t port = 0;
  auto origin = StartOrigin("127.0.0.1:0", &port);
  ASSERT_TRUE(origin);
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  // The -p option makes curl use CONNECT even for an http URL; without it the SOCKS5 port would be
  // sent a plain proxy request.
  const auto r = Curl({"-p", "-x", "http://" + SocksAddr(), "http://" + addr + "/tunnel"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "origin saw GET /tunnel");
  ASSERT_EQ(origin->Requests().size(), 1u);
  EXPECT_EQ(origin->Requests()[0].target, "/tunnel");  // the request went through the tunnel

  const std::string id = WaitEst(addr);
  ASSERT_TRUE(WaitStatus(addr, false, ProxyTypeHttps));
  Drain();
  const auto sent = SentFor(id);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().text, EstText(id, ProxyTypeHttps, addr, std::nullopt));
  EXPECT_EQ(FinishCount(id), 1u);
}

// With the HTTP proxy off, the SOCKS5 port tells an HTTP client what to do instead of
// closing on it, and says so in the log once for each peer.
TEST_F(FrontEnds, HttpRequestsOnTheSocksPortAreAnsweredWithAHintWhenTheHttpProxyIsOff) {
  Start({.http = false});
  std::uint16_t port = 0;
  ASSERT_TRUE(StartOrigin("127.0.0.1:0", &port));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit;         // curl's
    std::string out;  // what curl prints
    std::string err;  // part of curl's complaint
  } cases[] = {
      {"plain request", {"-x", "http://" + SocksAddr(), url}, 0,
       std::string(kHttpProxyOffAnswer), ""},
      {"CONNECT", {"-p", "-x", "http://" + SocksAddr(), url}, 56, "", "405"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Curl(c.args);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_THAT(r.err, ::testing::HasSubstr(c.err));
  }
  RawConn app(SocksPort());
  ASSERT_TRUE(app.ok());
  app.Send("GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto answer = app.ReadToEnd();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << *answer;
  EXPECT_TRUE(answer->ends_with(kHttpProxyOffAnswer)) << *answer;
  // Three requests from one peer address: noted once, at info level, with the peer.
  EXPECT_EQ(logs_->AtLevel("info", kHttpProxyOffNotice), 1u) << logs_->All();
  EXPECT_THAT(logs_->All(), ::testing::HasSubstr("peer=\"127.0.0.1:"));
  EXPECT_EQ(logs_->Count(""), 0u) << logs_->All();
  Drain();
  EXPECT_EQ(EstCount(), 0u);
  EXPECT_TRUE(Statuses().empty());
}

// ---- plain HTTP with curl -------------------------------------------------------------------

// A plain HTTP proxy request is served the same on the HTTP proxy port and, with the HTTP proxy
// on, on the SOCKS5 port.
class PlainHttpPorts : public FrontEnds, public ::testing::WithParamInterface<std::string> {
 protected:
  std::string ProxyAddr() { return GetParam() == "HttpPort" ? HttpAddr() : SocksAddr(); }
};

INSTANTIATE_TEST_SUITE_P(Ports, PlainHttpPorts, ::testing::Values("HttpPort", "Socks5Port"),
                         [](const auto& param_info) { return param_info.param; });

// The origin keeps its connections open even when asked to close: curl has the whole answer
// while the tunnelled connection is still live, and curl's leaving ends it at once (the
// server is told), without waiting for the origin.
TEST_P(PlainHttpPorts, CurlGetThroughTheHttpProxyFromAKeepAliveOrigin) {
  Start();
  auto origin = StartStubbornOrigin();
  const std::string addr = "127.0.0.1:" + std::to_string(origin->Port());

  const auto r = Curl({"-x", "http://" + ProxyAddr(), "http://" + addr + "/get?x=1"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "origin saw GET /get?x=1");

  ASSERT_EQ(origin->Heads().size(), 1u);
  const std::string seen = origin->Heads()[0];
  EXPECT_EQ(seen.rfind("GET /get?x=1 HTTP/1.1\r\nHost: " + addr + "\r\n", 0), 0u) << seen;
  EXPECT_NE(seen.find("\r\nuser-agent: curl/"), std::string::npos) << seen;

  const std::string id = WaitEst(addr);
  EXPECT_TRUE(WaitStatus(addr, true, ProxyTypeHttp));
  ASSERT_TRUE(WaitStatus(addr, false, ProxyTypeHttp)) << logs_->All();
  EXPECT_TRUE(WaitFor([&] { return ProxyCount() == 0; }));
  Drain();
  const auto sent = SentFor(id);
  ASSERT_EQ(sent.size(), 3u);
  // The header block is curl's: its request line, lower-case names, no Host line.
  const std::string block = Payload(sent[0]);
  EXPECT_EQ(sent[0].text, EstText(id, ProxyTypeHttp, addr, block));
  EXPECT_EQ(block.rfind("GET http://" + addr + "/get?x=1 HTTP/1.1\r\n", 0), 0u) << block;
  EXPECT_NE(block.find("\r\nuser-agent: curl/"), std::string::npos) << block;
  EXPECT_EQ(block.find("\r\nhost:"), std::string::npos) << block;
  EXPECT_TRUE(block.ends_with("\r\n\r\n")) << block;
  EXPECT_EQ(sent[1].text, DataText(id, TagBodyEnd, ""));  // no body: only the end of it
  EXPECT_EQ(sent[2].type, "finish");
}

TEST_P(PlainHttpPorts, CurlPostSendsTheWholeBodyThenTheEndOfBody) {
  Start();
  std::uint16_t port = 0;
  auto origin = StartOrigin("127.0.0.1:0", &port);
  ASSERT_TRUE(origin);
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  std::string body(200000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  char path[] = "/tmp/vantrel-front-ends-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  ::close(fd);

  struct Case {
    const char* name;
    std::vector<std::string> data_args;
    std::string body;
    const char* framing;  // the field that frames the body at the origin
  } cases[] = {
      {"body of several messages", {"--data-binary", std::string("@") + path}, body,
       "content-length"},
      {"empty body", {"--data-binary", ""}, "", "content-length"},
      // The client passes the body on without its chunks; the server chunks it again.
      {"chunked body",
       {"-H", "Transfer-Encoding: chunked", "--data-binary", std::string("@") + path},
       body,
       "transfer-encoding"},
  };
  std::size_t nth = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-x", "http://" + ProxyAddr(), "-H",
                                     "Content-Type: application/octet-stream"};
    args.insert(args.end(), c.data_args.begin(), c.data_args.end());
    args.push_back("http://" + addr + "/echo");
    const auto r = Curl(args);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(r.out == c.body) << "answer of " << r.out.size() << " bytes";
    ASSERT_EQ(origin->Requests().size(), nth + 1);
    EXPECT_EQ(origin->Requests()[nth].method, "POST");
    EXPECT_TRUE(origin->Requests()[nth].body == c.body)
        << "origin got " << origin->Requests()[nth].body.size() << " bytes";
    EXPECT_EQ(Sha256(origin->Requests()[nth].body), Sha256(c.body));
    std::vector<std::string> framing;
    const auto seen = origin->Requests()[nth];
    for (const auto& f : seen.fields) {
      const std::string name = Lower(f.name);
      if (name == "content-length" || name == "transfer-encoding") framing.push_back(name);
    }
    EXPECT_THAT(framing, ::testing::ElementsAre(c.framing));

    const std::string id = WaitEst(addr, nth++);
    // Once answered, the origin closes (the server finishes) or curl leaves (the
    // client does, after the end of the body), whichever comes first.
    ASSERT_TRUE(WaitFor([&] { return ProxyCount() == 0; }));
    Drain();
    auto sent = SentFor(id);
    if (!sent.empty() && sent.back().type == "finish") sent.pop_back();
    std::string relayed;
    for (std::size_t i = 1; i + 1 < sent.size(); ++i) {
      EXPECT_EQ(Tag(sent[i]), TagData);
      const std::string part = Payload(sent[i]);
      EXPECT_LE(part.size(), 32768u);
      relayed += part;
    }
    EXPECT_TRUE(relayed == c.body) << "relayed " << relayed.size() << " bytes";
    EXPECT_EQ(sent.back().text, DataText(id, TagBodyEnd, ""));
  }
  ::unlink(path);
}

// The server forwards as a proxy does: the origin sees an origin-form request with its Host,
// none of the proxy's own fields, and "Connection: close", so a keep-alive origin ends each
// exchange with its answer and the next request is not held up by the last.
TEST_F(FrontEnds, PlainHttpRequestsReachAKeepAliveOriginAsFromAForwardProxy) {
  Start();
  std::uint16_t port = 0;
  auto origin = StartOrigin("127.0.0.1:0", &port);
  ASSERT_TRUE(origin);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    const std::string path = "/get/" + std::to_string(i);
    // Connection names X-Hop, which makes it a field for this hop alone that a proxy must remove.
    // X-End is not named and has to reach the origin.
    const auto r = Curl({"-x", "http://" + HttpAddr(), "--proxy-user", "user:secret", "-H",
                         "Connection: keep-alive, X-Hop", "-H", "X-Hop: 1", "-H", "X-End: 2",
                         "http://" + addr + path + "?q"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "origin saw GET " + path);
    // Ended by the origin itself, which is still up.
    EXPECT_TRUE(WaitFor([&] {
      std::size_t ended = 0;
      // Counts the ends for this address so far. After request i there must be i + 1, so the
      // second request is not started while the first connection is still open.
      for (const auto& st : Statuses()) ended += st.Address == addr && !st.IsNew;
      return ended == static_cast<std::size_t>(i + 1);
    })) << "the tunnelled connection stayed open";

    ASSERT_EQ(origin->Requests().size(), static_cast<std::size_t>(i + 1));
    const auto seen = origin->Requests()[i];
    EXPECT_EQ(seen.target, path + "?q");
    EXPECT_EQ(seen.host, addr);
    std::vector<std::string> names;
    for (const auto& f : seen.fields) names.push_back(Lower(f.name) + ": " + f.value);
    EXPECT_THAT(names, ::testing::IsSupersetOf({"x-end: 2", "connection: close"}));
    for (const auto& name : names) {
      EXPECT_FALSE(name.starts_with("proxy-")) << name;
      EXPECT_FALSE(name.starts_with("x-hop")) << name;
      EXPECT_FALSE(name.starts_with("connection:") && name != "connection: close") << name;
    }
    // The client itself passes the block on as the application sent it.
    const std::string block = Payload(SentFor(WaitEst(addr, i))[0]);
    // The credentials are still in the block that crosses the tunnel, although the origin did not
    // get them. The field is removed on the server side.
    EXPECT_NE(block.find("\r\nproxy-authorization: Basic "), std::string::npos) << block;
  }
  EXPECT_TRUE(WaitFor([&] { return ProxyCount() == 0; }));
}

TEST_F(FrontEnds, PlainHttpEstablishCarriesTheExactHeaderBlock) {
  Start();
  std::uint16_t port = 0;
  auto origin = StartOrigin("127.0.0.1:0", &port);
  ASSERT_TRUE(origin);
  const std::string p = std::to_string(port);
  struct Case {
    const char* name;
    std::string target;
    std::string addr;   // in "est" and in the connection table
    std::string block;  // the header block "est" carries
  } cases[] = {
      {"absolute URL", "http://127.0.0.1:" + p + "/raw?q=1", "127.0.0.1:" + p,
       "GET http://127.0.0.1:" + p +
           "/raw?q=1 HTTP/1.1\r\n"
           "user-agent: raw\r\nx-two: a\r\nx-two: b\r\n\r\n"},
      // Parsed as a scheme and an opaque part: still named by its host and port.
      {"name and port", "localhost:" + p, "localhost:" + p,
       "GET localhost:" + p + " HTTP/1.1\r\nuser-agent: raw\r\nx-two: a\r\nx-two: b\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn app(HttpPort());
    ASSERT_TRUE(app.ok());
    // The mixed-case names and the repeated X-Two check the exact form of the block: names in
    // lower case, both values kept in order, and the Host line left out.
    app.Send("GET " + c.target + " HTTP/1.1\r\nHost: " + c.addr +
             "\r\nUser-Agent: raw\r\nX-Two: a\r\nX-Two: b\r\n\r\n");
    const std::string answer = app.ReadUntil("origin saw GET");
    // The body has to follow the blank line directly; a chunk size between the two would break the
    // match.
    EXPECT_NE(answer.find("\r\n\r\norigin saw GET"), std::string::npos) << answer;

    const std::string id = WaitEst(c.addr);
    const auto sent = SentFor(id);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].text, EstText(id, ProxyTypeHttp, c.addr, c.block));
    EXPECT_TRUE(WaitStatus(c.addr, true, ProxyTypeHttp));
  }
}

TEST_F(FrontEnds, HttpProxyRefusesRequestsWithoutASchemeWith403) {
  Start();
  const std::string answer_body(kNonProxyAnswer);
  ASSERT_EQ(answer_body.size(), 63u);
  for (const char* request : {"GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n",
                              "OPTIONS * HTTP/1.1\r\nHost: example.com\r\n\r\n"}) {
    SCOPED_TRACE(request);
    RawConn app(HttpPort());
    ASSERT_TRUE(app.ok());
    app.Send(request);
    const auto answer = app.ReadToEnd();
    ASSERT_TRUE(answer) << "the connection stayed open";
    EXPECT_EQ(answer->rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << *answer;
    EXPECT_NE(answer->find("\r\nContent-Length: 63\r\n"), std::string::npos) << *answer;
    EXPECT_TRUE(answer->ends_with("\r\n\r\n" + answer_body)) << *answer;
  }
  const auto r = Curl({"-w", "|%{http_code}", "http://" + HttpAddr() + "/direct"});
  EXPECT_EQ(r.out, answer_body + "|403");
  Drain();
  EXPECT_EQ(EstCount(), 0u);
  EXPECT_TRUE(Statuses().empty());
}

// What the client's HTTP proxy never sends, sent straight on the tunnel: a header block that is
// no request head, and a body longer than its Content-Length. Neither reaches the origin as a
// complete request.
TEST_F(FrontEnds, ThePlainHttpServerRefusesWhatItCannotForward) {
  Start();
  std::uint16_t port = 0;
  auto origin = StartOrigin("127.0.0.1:0", &port);
  ASSERT_TRUE(origin);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const struct {
    const char* name;
    std::string block;
    std::string body;
    bool go_ahead;       // whether the server asks for the body
    std::string answer;  // what the server relays back: its first line and its last
  } cases[] = {
      {"no request head", "GET example.com/x HTTP/1.1\r\n\r\n", "", false,
       "HTTP/1.1 400 Bad Request\r\n"
       "cannot forward the request: the target \"example.com/x\" is neither an absolute URL nor a "
       "path\n"},
      {"a body longer than its length",
       "POST http://" + addr + "/echo HTTP/1.1\r\ncontent-length: 3\r\n\r\n", "abcde", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream is read by hand here: its bytes stay queued for a look at them.
    auto stream = RunOn<std::shared_ptr<Stream>>(client_loop_, [&]() -> asio::awaitable<std::shared_ptr<Stream>> {
      // Opening and establishing by hand leaves out the client's HTTP proxy, so the block reaches
      // the server just as it is written in the case.
      auto opened = mux_->Open(addr, true);
      EXPECT_TRUE(opened);
      EXPECT_FALSE(mux_->Establish(**opened, Bytes(c.block), ProxyTypeHttp, addr));
      co_return *opened;
    });
    // Takes a look at the stream on its own loop: whether the go-ahead came, whether the server
    // finished, and a copy of the queued bytes. Nothing is consumed, so it can be asked
    // repeatedly.
    const auto state = [&] {
      return RunOn<std::tuple<bool, bool, std::string>>(
          client_loop_, [&]() -> asio::awaitable<std::tuple<bool, bool, std::string>> {
            std::array<asio::const_buffer, 16> pieces;
            const std::size_t n = stream->InboundBuffers(pieces);
            std::string bytes;
            for (std::size_t i = 0; i < n; ++i) {
              bytes.append(static_cast<const char*>(pieces[i].data()), pieces[i].size());
            }
            co_return std::tuple(stream->go_ahead() == TagContinue,
                                 stream->end() == StreamEnd::server_finished, bytes);
          });
    };
    // Either answer ends the wait, and the next check tells which one it was: the bad head is
    // finished without a go-ahead, while the overlong body is first asked for.
    ASSERT_TRUE(WaitFor([&] { return std::get<0>(state()) || std::get<1>(state()); }));
    EXPECT_EQ(std::get<0>(state()), c.go_ahead);
    if (c.go_ahead) {
      RunOn<void>(client_loop_, [&]() -> asio::awaitable<void> {
        // Five bytes are sent although the head announced three. The sends themselves succeed;
        // refusing the surplus is left to the server.
        EXPECT_FALSE(mux_->SendData(stream->id(), TagData, Bytes(c.body)));
        EXPECT_FALSE(mux_->SendData(stream->id(), TagBodyEnd, {}));
        co_return;
      });
    }
    ASSERT_TRUE(WaitFor([&] { return std::get<1>(state()); })) << "the server did not finish";
    const std::string id = stream->id().String();
    std::string answer = std::get<2>(state());
    // Cuts the header fields out and keeps the status line and the body. A status line, "A: b", a
    // blank line and "text" become the status line followed by "text". An empty answer has no
    // blank line and is left alone.
    if (const auto fields = answer.find("\r\n"), body = answer.find("\r\n\r\n");
        body != std::string::npos) {
      answer.erase(fields + 2, body + 4 - (fields + 2));
    }
    EXPECT_EQ(answer, c.answer);
  }
  for (const auto& r : origin->Requests()) EXPECT_EQ(r.body, "") << "an origin got a body";
}

TEST_F(FrontEnds, AbortAnswerEndsThePlainRequestWithoutAnswerOrBody) {
  Start({.http = true, .http_abort = true});
  std::uint16_t port = 0;
  ASSERT_TRUE(StartOrigin("127.0.0.1:0", &port));
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  const auto r = Curl(
      {"-x", "http://" + HttpAddr(), "--data-binary", "never sent", "http://" + addr + "/echo"});
  // curl's exit code 52 means that the connection was closed without a single byte of answer.
  EXPECT_EQ(r.exit, 52) << "expected an empty reply: " << r.err;  // closed without an answer
  EXPECT_TRUE(r.out.empty());
  const std::string id = WaitEst(addr);
  ASSERT_TRUE(WaitStatus(addr, false, ProxyTypeHttp));
  Drain();
  const auto sent = SentFor(id);
  ASSERT_EQ(sent.size(), 1u) << "no body, no end of body, no finish after the abort";
  EXPECT_EQ(sent[0].type, "est");
}

TEST_F(FrontEnds, ServerFinishBeforeTheGoAheadEndsThePlainRequest) {
  Start();
  // A port nobody listens on: the server cannot connect and finishes at once.
  const std::string addr = "127.0.0.1:" + std::to_string(UnusedPort());

  const auto r = Curl({"-x", "http://" + HttpAddr(), "http://" + addr + "/"});
  EXPECT_EQ(r.exit, 52) << r.err;
  const std::string id = WaitEst(addr);
  ASSERT_TRUE(WaitStatus(addr, false, ProxyTypeHttp));
  EXPECT_TRUE(WaitFor([&] { return ProxyCount() == 0; }));
  Drain();
  const auto sent = SentFor(id);
  // The stream was already ended by the server, so the client owes it neither the end of the body
  // nor a finish.
  ASSERT_EQ(sent.size(), 1u) << "neither end of body nor a finish back";
  EXPECT_EQ(sent[0].type, "est");
}

// ---- SOCKS5 and CONNECT byte by byte --------------------------------------------------------

TEST_F(FrontEnds, Socks5HandshakesInAnyPiecesReachTheTarget) {
  Start();
  testing::EchoServer echo(server_loop_.executor());
  const std::uint16_t e = echo.Port();
  const std::string req = Ipv4Request(e);
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string addr;
    std::string first_data;       // bytes the application sent with its request
    std::size_t reply_after = 0;  // the write that completes the greeting: 05 00 comes then
  } cases[] = {
      {"greeting, then request", {Greeting(), req}, echo.Address(), ""},
      {"greeting and request in one write", {Greeting() + req}, echo.Address(), ""},
      {"request split over two writes",
       {Greeting() + req.substr(0, 5), req.substr(5)},
       echo.Address(),
       ""},
      {"request and data in one write", {Greeting(), req + "hello"}, echo.Address(), "hello"},
      {"greeting, request and data in one write",
       {Greeting() + req + "early"},
       echo.Address(),
       "early"},
      {"domain name",
       {Greeting(), DomainRequest("localhost", e)},
       "localhost:" + std::to_string(e),
       ""},
      {"only user/password offered", {Greeting("\x02"), req}, echo.Address(), ""},
      {"three methods offered",
       {Greeting(std::string("\x02\x01\x00", 3)), req},
       echo.Address(),
       ""},
      {"BIND is relayed like CONNECT", {Greeting(), Ipv4Request(e, '\x02')}, echo.Address(), ""},
      {"greeting methods in a later write",
       {std::string("\x05\x02\x00", 3), "\x01" + req},
       echo.Address(),
       "",
       1},
  };
  std::size_t nth = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn app(SocksPort());
    ASSERT_TRUE(app.ok());
    // Reading the greeting's answer at the right write matters: in the last case the first write
    // is 05 02 00, one method short, so the answer can come only after the second write.
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      app.Send(c.writes[i]);
      if (i == c.reply_after) {
        ASSERT_EQ(app.Read(2), std::string("\x05\x00", 2));
      }
    }
    EXPECT_EQ(app.Read(kSocksOk.size()), kSocksOk);
    // With no first data this asks for zero bytes and returns at once.
    EXPECT_EQ(app.Read(c.first_data.size()), c.first_data);
    // nth counts the streams to the echo server's numeric address. The domain case goes out under
    // localhost, where it is the first and only one, so it uses 0 and does not advance the
    // counter.
    ExpectRelayedAndFinished(app, c.addr, c.addr == echo.Address() ? nth++ : 0, ProxyTypeSocks5,
                             c.first_data);
  }
}

TEST_F(FrontEnds, ConnectRequestsAreNamedAndTheirTrailingBytesRelayed) {
  Start();
  testing::EchoServer echo(server_loop_.executor());
  const std::string e = std::to_string(echo.Port());
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string addr;
    std::string first_data;
  } cases[] = {
      {"data after the header block",
       {"CONNECT 127.0.0.1:" + e + " HTTP/1.1\r\nHost: x\r\n\r\nhello"},
       echo.Address(),
       "hello"},
      {"header lines ignored, host lower-cased",
       {"CONNECT LocalHost:" + e +
        " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic eDp5\r\nUser-Agent: t\r\n\r\n"},
       "localhost:" + e,
       ""},
      {"header block in two writes",
       {"CONNECT 127.0.0.1:" + e + " HTTP/1.1\r\n", "Host: x\r\n\r\n"},
       echo.Address(),
       ""},
      {"bare line feeds", {"CONNECT 127.0.0.1:" + e + " HTTP/1.0\n\n"}, echo.Address(), ""},
  };
  // The HTTP proxy port serves CONNECT just as the SOCKS5 port does.
  std::size_t nth = 0;
  std::size_t nth_localhost = 0;
  for (const std::uint16_t port : {SocksPort(), HttpPort()}) {
    for (const auto& c : cases) {
      // The HTTP server takes request heads with CR LF line ends only.
      if (port == HttpPort() && std::string_view(c.name) == "bare line feeds") continue;
      SCOPED_TRACE(std::string(c.name) + (port == SocksPort() ? " (socks5 port)" : " (http port)"));
      RawConn app(port);
      ASSERT_TRUE(app.ok());
      for (const auto& w : c.writes) app.Send(w);
      EXPECT_EQ(app.Read(kConnectOk.size()), kConnectOk);
      EXPECT_EQ(app.Read(c.first_data.size()), c.first_data);
      ExpectRelayedAndFinished(app, c.addr, c.addr == echo.Address() ? nth++ : nth_localhost++,
                               ProxyTypeHttps, c.first_data);
      EXPECT_TRUE(WaitStatus(c.addr, false, ProxyTypeHttps)) << "counted under the target";
    }
  }
}

TEST_F(FrontEnds, ConnectToABracketedIpv6TargetIsNamedWithBrackets) {
  Start();
  std::uint16_t port = 0;
  auto origin = StartOrigin("[::1]:0", &port);
  if (!origin) GTEST_SKIP() << "no IPv6 loopback on this machine";
  const std::string addr = "[::1]:" + std::to_string(port);
  const auto r = Curl({"-p", "-x", "http://" + SocksAddr(), "http://" + addr + "/six"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "origin saw GET /six");
  const std::string id = WaitEst(addr);
  EXPECT_EQ(SentFor(id)[0].text, EstText(id, ProxyTypeHttps, addr, std::nullopt));
}

// Each is everyday noise: logged at trace level, with its reason (and never as an error).
TEST_F(FrontEnds, UnrecognisedOrBadHandshakesAreLoggedAndClosed) {
  log::SetLevel(log::Level::Trace);
  Start();
  const std::string eof = "reply error: " + Failure(asio::error::eof).text;
  const std::string greeting_answer("\x05\x00", 2);
  const std::string bad_request =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request";
  const std::string too_large =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 35\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
  struct Case {
    const char* name;
    std::string bytes;
    bool end_stream;  // the application then closes its sending side
    std::string log;  // as written to the log: bytes that are not UTF-8 escaped
    std::string answer;  // what the application reads before the close
  } cases[] = {
      {"nothing sent", "", true, eof, ""},
      {"a single 05", "\x05", false, std::string(kOnlySocksOrHttp), ""},
      {"CONNECT of seven bytes", "CONNECT", false, std::string(kOnlySocksOrHttp), ""},
      {"lower-case connect", "connect a:443 HTTP/1.1\r\n\r\n", false,
       std::string(kOnlySocksOrHttp), ""},
      {"CONNECT and one blank", "CONNECT ", false, "reply error: unexpected EOF", ""},
      {"CONNECT without a host", "CONNECT :443 HTTP/1.1\r\n\r\n", false,
       "reply error: bad CONNECT target", bad_request},
      {"CONNECT to a host that is not UTF-8", "CONNECT h\xff\xfe:443 HTTP/1.1\r\n\r\n", false,
       "reply error: bad CONNECT target \\\"h\\xff\\xfe:443\\\": host name is not valid UTF-8",
       bad_request},
      {"CONNECT header block over 64 KiB",
       "CONNECT a:443 HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n", false,
       "reply error: CONNECT request header too large", too_large},
      {"unknown address type",
       Greeting() + std::string("\x05\x01\x00\x05\x7f\x00\x00\x01\x00\x50", 10), false,
       "reply error: socks5 request with unsupported address type 0x05", greeting_answer},
      {"empty domain name", Greeting() + std::string("\x05\x01\x00\x03\x00\x00\x50", 7), false,
       "reply error: socks5 request with an empty domain name", greeting_answer},
      {"stream ends inside the request", Greeting() + std::string("\x05\x01\x00\x01\x7f", 5), true,
       "reply error: not a socks protocol", greeting_answer},
      {"stream ends after the greeting", Greeting(), true, "reply error: not a socks protocol",
       greeting_answer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = logs_->AtLevel("trace", c.log);
    RawConn app(SocksPort());
    ASSERT_TRUE(app.ok());
    if (!c.bytes.empty()) app.Send(c.bytes);
    if (c.end_stream) app.ShutdownWrite();
    EXPECT_TRUE(WaitFor([&] { return logs_->AtLevel("trace", c.log) == before + 1; }))
        << logs_->All();
    const auto rest = app.ReadToEnd();
    ASSERT_TRUE(rest) << "the connection stayed open";
    EXPECT_EQ(*rest, c.answer);
    EXPECT_FALSE(app.WasReset()) << "the answer is not cut by a reset";
  }
  EXPECT_EQ(logs_->All().find("\xff"), std::string::npos) << "raw bytes reached the log";
  EXPECT_EQ(logs_->Count(""), 0u) << logs_->All();
  Drain();
  EXPECT_EQ(EstCount(), 0u);
  EXPECT_TRUE(Statuses().empty());
}

// At the default level the noise is one line a period at most: how many, and the last one.
TEST_F(FrontEnds, ConnectionsWithoutAValidRequestAreSummedUpOncePerPeriod) {
  StackOptions o;
  o.local.junk_summary = 500ms;
  Start(o);
  const auto junk = [&](std::string_view bytes) {
    RawConn app(SocksPort());
    ASSERT_TRUE(app.ok());
    app.Send(bytes);
    EXPECT_TRUE(app.WaitClosed());
  };
  for (int i = 0; i < 3; ++i) junk("hello\r\n");
  ASSERT_TRUE(WaitFor([&] { return logs_->AtLevel("info", kJunkSummary) == 1; }))
      << logs_->All();
  EXPECT_THAT(logs_->All(),
              ::testing::HasSubstr("connections=3 last peer=\"127.0.0.1:"));
  EXPECT_THAT(logs_->All(),
              ::testing::HasSubstr("last reason=\"only socks5 or http(s) proxy\""));
  junk("\x16\x03\x01");  // a TLS hello
  ASSERT_TRUE(WaitFor([&] { return logs_->AtLevel("info", kJunkSummary) == 2; }))
      << logs_->All();
  EXPECT_THAT(logs_->All(), ::testing::HasSubstr("connections=1 "));
  // Nothing of it at error level, nor one line per connection.
  EXPECT_EQ(logs_->Count(""), 0u) << logs_->All();
  EXPECT_EQ(logs_->AtLevel("info", "reply error"), 0u) << logs_->All();
}

TEST_F(FrontEnds, HalfOpenLocalConnectionsAreClosedAfterTheHandshakeLimit) {
  log::SetLevel(log::Level::Trace);
  StackOptions o;
  o.local.handshake_limit = 300ms;
  Start(o);
  testing::EchoServer echo(server_loop_.executor());
  // A relay that made its request in time is not touched by the limit.
  auto relay = SocksTo(echo.Port());
  const std::string timeout = "reply error: proxy request not completed in time";
  struct Case {
    const char* name;
    bool http_port;
    std::string bytes;
    std::string answered;  // what the front end wrote before giving up
  } cases[] = {
      {"nothing sent to the SOCKS5 port", false, "", ""},
      {"SOCKS5 greeting cut", false, "\x05\x02\x00", ""},
      {"SOCKS5 greeting without its request", false, Greeting(), std::string("\x05\x00", 2)},
      {"SOCKS5 request cut", false, Greeting() + std::string("\x05\x01\x00\x01\x7f", 5),
       std::string("\x05\x00", 2)},
      {"CONNECT header block cut", false, "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n",
       ""},
      {"nothing sent to the HTTP port", true, "", ""},
      {"HTTP request head cut", true, "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = logs_->AtLevel("trace", timeout);
    RawConn app(c.http_port ? HttpPort() : SocksPort());
    ASSERT_TRUE(app.ok());
    if (!c.bytes.empty()) app.Send(c.bytes);
    const auto rest = app.ReadToEnd();
    ASSERT_TRUE(rest) << "the half-open connection stayed open";
    EXPECT_EQ(*rest, c.answered);
    if (!c.http_port) {
      EXPECT_TRUE(WaitFor([&] { return logs_->AtLevel("trace", timeout) == before + 1; }))
          << logs_->All();
      EXPECT_THAT(logs_->All(), ::testing::HasSubstr("peer=\"127.0.0.1:"));
    }
  }
  relay->Send("still here");
  EXPECT_EQ(relay->Read(10), "still here");
  Drain();
  EXPECT_EQ(EstCount(), 1u) << "only the relay's request reached the server";
}

// ---- how relays end -------------------------------------------------------------------------

TEST_F(FrontEnds, ApplicationCloseSendsOneFinishServerFinishSendsNone) {
  Start();
  testing::EchoServer echo(server_loop_.executor());
  const std::uint16_t bye = StartByeOrigin();
  const std::string bye_addr = "127.0.0.1:" + std::to_string(bye);

  auto app = SocksTo(echo.Port());
  app->Send("ping");
  EXPECT_EQ(app->Read(4), "ping");
  app->Close();
  const std::string closed_by_app = WaitEst(echo.Address());
  // The wait ends at the first finish. The count is taken again after Drain, when a second one
  // would have arrived too.
  ASSERT_TRUE(WaitFor([&] { return FinishCount(closed_by_app) == 1; }));

  auto finished = SocksTo(bye);
  const auto rest = finished->ReadToEnd();
  ASSERT_TRUE(rest) << "a server finish closes the local connection";
  EXPECT_EQ(*rest, "bye");
  const std::string closed_by_server = WaitEst(bye_addr);
  ASSERT_TRUE(WaitStatus(bye_addr, false, ProxyTypeSocks5));

  Drain();
  EXPECT_EQ(FinishCount(closed_by_app), 1u);
  // The server finished this stream itself, so a finish from the client would be an answer to an
  // end that is already known.
  EXPECT_EQ(FinishCount(closed_by_server), 0u);
  EXPECT_EQ(ProxyCount(), 0u);
}

TEST_F(FrontEnds, ATargetTheServerCannotReachIsLoggedOnceAtInfoLevel) {
  Start();
  constexpr std::string_view kFailed = "the server could not connect to the target.";
  testing::EchoServer echo(server_loop_.executor());
  // A target that can be reached goes first, so that the later count of three also shows that a
  // normal relay does not write the message.
  auto reached = SocksTo(echo.Port());
  reached->Send("ping");
  EXPECT_EQ(reached->Read(4), "ping");
  reached->Close();

  const std::uint16_t closed = UnusedPort();
  const std::string target = "127.0.0.1:" + std::to_string(closed);
  RawConn socks(SocksPort());
  socks.Send(Greeting());
  EXPECT_EQ(socks.Read(2), std::string("\x05\x00", 2));
  socks.Send(Ipv4Request(closed));
  // Reply code 5 is a refused connection. Comparing with ReadToEnd also demands the close, as a
  // connection left open gives nullopt, which equals no string.
  EXPECT_EQ(socks.ReadToEnd(), std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10))
      << "the server's failure reply";
  RawConn connect(SocksPort());
  connect.Send("CONNECT " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(connect.ReadToEnd(), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  EXPECT_EQ(Curl({"-x", "http://" + HttpAddr(), "http://" + target + "/"}).exit, 52);

  ASSERT_TRUE(WaitFor([&] { return logs_->AtLevel("info", kFailed) == 3; })) << logs_->All();
  Drain();
  // Checked again after Drain because the wait above stops as soon as the count is three and would
  // miss a fourth record that came later.
  EXPECT_EQ(logs_->AtLevel("info", kFailed), 3u) << "once per failed target, never for one reached";
  const std::string all = logs_->All();
  std::size_t named = 0;
  // Counts the records that name the target. Each search starts one character after the last hit,
  // so the loop moves on and ends at npos.
  for (auto at = all.find("target=\"" + target + "\""); at != std::string::npos;
       at = all.find("target=\"" + target + "\"", at + 1)) {
    ++named;
  }
  EXPECT_EQ(named, 3u) << all;
}

TEST_F(FrontEnds, TunnelClosedByTheServerEndsIdleRelaysAndClosesTheirConnections) {
  Start();
  testing::EchoServer echo(server_loop_.executor());
  auto origin = StartStubbornOrigin();
  const std::string origin_addr = "127.0.0.1:" + std::to_string(origin->Port());

  auto socks = SocksTo(echo.Port());
  socks->Send("ping");
  EXPECT_EQ(socks->Read(4), "ping");
  RawConn plain(HttpPort());  // answered, then idle: the keep-alive origin never finishes
  plain.Send("GET http://" + origin_addr + "/idle HTTP/1.1\r\nHost: " + origin_addr + "\r\n\r\n");
  EXPECT_NE(plain.ReadUntil("origin saw GET /idle").find("origin saw GET /idle"),
            std::string::npos);
  WaitEst(origin_addr);  // the idle request's: the next one is the stalled request's
  // A request whose application stops halfway through its body.
  RawConn stalled(HttpPort());
  stalled.Send("POST http://" + origin_addr + "/echo HTTP/1.1\r\nHost: " + origin_addr +
               "\r\nContent-Length: 10\r\n\r\nabc");
  // The second establish for this address, because the idle request before it went to the same
  // origin.
  const std::string stalled_id = WaitEst(origin_addr, 1);
  ASSERT_TRUE(WaitFor([&] {  // past the go-ahead: its first body bytes went out
    for (const auto& m : SentFor(stalled_id)) {
      if (m.type == "data" && Payload(m) == "abc") return true;
    }
    return false;
  }));
  // Three relays are now waiting in different places: for either side of an idle SOCKS5
  // connection, for an origin that stays silent, and for the rest of an application's body. The
  // lost tunnel has to wake all three.
  ASSERT_EQ(ProxyCount(), 3u);

  server_->CloseTunnels();
  EXPECT_TRUE(socks->WaitClosed());
  EXPECT_TRUE(plain.WaitClosed());
  EXPECT_TRUE(stalled.WaitClosed()) << "a relay waiting for its application's body";
  EXPECT_TRUE(WaitStatus(echo.Address(), false, ProxyTypeSocks5));
  EXPECT_TRUE(WaitFor([&] {
    std::size_t ended = 0;
    for (const auto& st : Statuses()) ended += st.Address == origin_addr && !st.IsNew;
    // Two of the three went to the stubborn origin, so two ends are expected for its address.
    return ended == 2;
  }));
  EXPECT_TRUE(WaitFor([&] { return ProxyCount() == 0; }));
}

// ---- the scripted tunnel server: go-ahead edge cases ----------------------------------------

class ScriptedTunnel : public FrontEnds {
 protected:
  void StartScripted(testing::ScriptedWsServer::Script script, StackOptions o = {}) {
    peer_ = std::make_unique<testing::ScriptedWsServer>(server_loop_.executor(), std::move(script));
    StartClient(peer_->Url(), o);
  }
  void TearDown() override {
    StopClient();
    peer_.reset();
    FrontEnds::TearDown();
  }

  static asio::awaitable<std::string> Handshake(testing::ServerWs& ws) {
    // The script has to follow the client's order: versions both ways, then the establish message.
    // Returns the stream's id, which the script needs to address its messages, or an empty string
    // when the text was no envelope.
    co_await testing::SendText(
        ws, R"({"version":"0.5.0-rc.3","comp_version":0,"version_code":4,"status_page":false})"
            "\n");
    co_await testing::ReadText(ws);  // the client's record
    auto est = co_await testing::ReadText(ws);
    auto msg = DecodeEnvelope(est);
    co_return msg ? msg->Id : std::string();
  }
  static std::string Data(const std::string& id, std::int64_t tag, std::string_view bytes) {
    return DataText(id, static_cast<int>(tag), bytes);
  }

  std::unique_ptr<testing::ScriptedWsServer> peer_;
};

constexpr std::string_view kPlainRequest =
    "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n";
constexpr std::string_view kResponse = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST_F(ScriptedTunnel, ExtraGoAheadsNeverHoldUpTheReader) {
  std::promise<std::vector<std::string>> seen;
  StartScripted([&](testing::ServerWs& ws) -> asio::awaitable<void> {
    const std::string id = co_await Handshake(ws);
    co_await testing::SendText(ws, Data(id, TagContinue, ""));
    co_await testing::SendText(ws, Data(id, TagContinue, ""));  // a second go-ahead
    std::vector<std::string> got;
    got.push_back(co_await testing::ReadText(ws));           // the end of the body
    co_await testing::SendText(ws, Data(id, TagAbort, ""));  // after the wait is over
    co_await testing::SendText(ws, Data(id, TagData, kResponse));
    co_await testing::SendText(ws, "{\"id\":\"" + id + "\",\"type\":\"finish\",\"data\":null}\n");
    // The last use of anything the test body owns. The script then waits for the close, which
    // comes in TearDown, after the test's locals are gone.
    seen.set_value(got);
    co_await testing::WaitForClose(ws);
  });
  RawConn app(HttpPort());
  app.Send(kPlainRequest);
  const auto answer = app.ReadToEnd();
  ASSERT_TRUE(answer) << "the server's finish closes the connection";
  EXPECT_EQ(*answer, kResponse);
  auto got = seen.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  const auto messages = Decode(got.get());
  // The second go-ahead and the late abort brought out no message of their own: the end of the
  // body was the only thing sent before them or between them.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(Tag(messages[0]), TagBodyEnd);
}

// Once the client has begun to close the tunnel nothing more can be sent: a
// plain request whose "est" fails then is settled and its connection closed at
// once, with no download to wait for.
TEST_F(ScriptedTunnel, APlainRequestWhoseEstCannotBeSentIsClosed) {
  StartScripted([&](testing::ServerWs& ws) -> asio::awaitable<void> {
    co_await testing::SendText(
        ws, R"({"version":"0.5.0-rc.3","comp_version":0,"version_code":4,"status_page":false})"
            "\n");
    co_await testing::ReadText(ws);  // the client's record
    // Reads no more: the client's close waits for an answer that does not come.
    asio::steady_timer quiet(ws.get_executor(), 3s);
    co_await quiet.async_wait(kUseTuple);
  });
  RunOn<void>(client_loop_, [&]() -> asio::awaitable<void> {
    Spawn(
        client_loop_.executor(),
        [](std::shared_ptr<TunnelMux> mux) -> asio::awaitable<void> { co_await mux->Close(); }(mux_),
        "tunnel close");
    co_return;
  });
  RawConn app(HttpPort());
  app.Send(kPlainRequest);
  EXPECT_TRUE(app.WaitClosed(2s)) << logs_->All();
  EXPECT_GE(logs_->Count("write header error:"), 1u) << logs_->All();
}

// The server's finish is taken while the handler still reads the application's
// body (it came before the body was sent); it ends the request once the body is out.
TEST_F(ScriptedTunnel, FinishWhileTheBodyIsReadEndsTheRequestAfterIt) {
  std::promise<std::vector<std::string>> seen;
  StartScripted([&](testing::ServerWs& ws) -> asio::awaitable<void> {
    const std::string id = co_await Handshake(ws);
    co_await testing::SendText(ws, Data(id, TagContinue, ""));
    // Sent right behind the go-ahead, while the application still holds back its four body bytes.
    co_await testing::SendText(ws, "{\"id\":\"" + id + "\",\"type\":\"finish\",\"data\":null}\n");
    co_await testing::SendText(ws, Data(id, TagData, kResponse));  // still delivered
    std::vector<std::string> got;
    got.push_back(co_await testing::ReadText(ws));  // the body
    got.push_back(co_await testing::ReadText(ws));  // the end of the body
    seen.set_value(got);
    co_await testing::WaitForClose(ws);
  });
  RawConn app(HttpPort());
  app.Send("POST http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\nContent-Length: 4\r\n\r\n");
  // Messages are handled in order: the finish has been taken once the response is here.
  EXPECT_EQ(app.Read(kResponse.size()), kResponse);
  // The body is sent only now, so the server's finish was handled in the middle of the request and
  // has to be remembered until the body is out.
  app.Send("body");
  const auto rest = app.ReadToEnd();
  ASSERT_TRUE(rest) << "the finish was lost: the request never ended";
  EXPECT_EQ(*rest, "");
  auto got = seen.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  const auto messages = Decode(got.get());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text, DataText(messages[0].id, TagData, "body"));
  EXPECT_EQ(messages[1].text, DataText(messages[1].id, TagBodyEnd, ""));
  EXPECT_TRUE(WaitFor([&] { return ProxyCount() == 0; }));
}

TEST_F(ScriptedTunnel, ServerErrorBeforeTheGoAheadEndsTheRequestAndTellsTheServer) {
  std::promise<std::string> after;
  StartScripted([&](testing::ServerWs& ws) -> asio::awaitable<void> {
    const std::string id = co_await Handshake(ws);
    // The characters !! are not valid base64, so the message cannot be decoded, yet its id still
    // says which stream it is for.
    co_await testing::SendText(
        ws, "{\"id\":\"" + id + "\",\"type\":\"data\",\"data\":{\"tag\":0,\"base64\":\"!!\"}}");
    after.set_value(co_await testing::ReadText(ws));
    co_await testing::WaitForClose(ws);
  });
  RawConn app(HttpPort());
  app.Send(kPlainRequest);
  const auto answer = app.ReadToEnd();
  ASSERT_TRUE(answer) << "the wait for the go-ahead did not end";
  EXPECT_EQ(*answer, "");
  auto next = after.get_future();
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  const auto messages = Decode({next.get()});
  ASSERT_EQ(messages.size(), 1u);
  // Unlike after a finish or an abort, the server does not know here that the stream is over, so
  // the client has to say so.
  EXPECT_EQ(messages[0].type, "finish");
  EXPECT_TRUE(WaitFor([&] { return ProxyCount() == 0; }));
}

// CONNECT on the SOCKS5 port, and on the HTTP proxy port.
enum class Front { socks5, connect, http_connect, http };

// ---- early reply: the client answers, the server's answer is checked --------------------------

constexpr std::string_view kSocksRefused("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
// A success reply naming a domain address: its size comes from the length byte.
constexpr std::string_view kSocksOkByName("\x05\x00\x00\x03\x04host\x01\xbb", 11);

// What the server sends for the stream once it has the client's "est" (and the
// application's early bytes, when any).
struct ServerStep {
  enum Kind { data, abort, finish } kind;
  std::string bytes;
};

enum class AppView { bytes_then_end, bytes_then_reset };

struct EarlyCase {
  const char* name;
  Front front;  // socks5, connect (SOCKS5 port) or http_connect (HTTP proxy port)
  bool app_sends_first;  // "early" right after the request, before the server answers
  std::vector<ServerStep> server;
  std::string app_reads;  // after the client's own answer
  AppView view;
  bool target_failed;  // the failed-target line, once
  std::size_t finishes;  // "finish" messages the client sends
};

class EarlyReply : public ScriptedTunnel, public ::testing::WithParamInterface<EarlyCase> {};

TEST_P(EarlyReply, AnswersAtOnceAndTakesTheServersAnswer) {
  const EarlyCase& c = GetParam();
  const bool socks = c.front == Front::socks5;
  std::mutex mu;
  std::vector<std::string> received;  // what the client sent after "est"
  std::promise<void> est_seen;
  StartScripted(
      [&](testing::ServerWs& ws) -> asio::awaitable<void> {
        const std::string id = co_await Handshake(ws);
        est_seen.set_value();
        if (c.app_sends_first) {
          const std::string early = co_await testing::ReadText(ws);
          std::lock_guard lock(mu);
          received.push_back(early);
        }
        for (const auto& step : c.server) {
          if (step.kind == ServerStep::finish) {
            co_await testing::SendText(
                ws, "{\"id\":\"" + id + "\",\"type\":\"finish\",\"data\":null}\n");
          } else {
            co_await testing::SendText(
                ws, Data(id, step.kind == ServerStep::abort ? TagAbort : TagData, step.bytes));
          }
        }
        while (true) {
          std::string text = co_await testing::ReadText(ws);
          if (text.empty()) break;
          std::lock_guard lock(mu);
          received.push_back(std::move(text));
        }
      },
      StackOptions{.early_reply = true});

  RawConn app(c.front == Front::http_connect ? HttpPort() : SocksPort());
  ASSERT_TRUE(app.ok());
  if (socks) {
    app.Send(Greeting());
    ASSERT_EQ(app.Read(2), std::string("\x05\x00", 2));
    app.Send(Ipv4Request(9));
    EXPECT_EQ(app.Read(kSocksOk.size()), kSocksOk) << "answered before the server did";
  } else {
    app.Send("CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n");
    EXPECT_EQ(app.Read(kConnectOk.size()), kConnectOk) << "answered before the server did";
  }
  ASSERT_EQ(est_seen.get_future().wait_for(10s), std::future_status::ready);
  if (c.app_sends_first) app.Send("early");
  const auto rest = app.ReadToEnd();
  ASSERT_TRUE(rest) << "the application's connection stayed open";
  EXPECT_EQ(*rest, c.app_reads) << "the server's answer never reaches the application";
  EXPECT_EQ(app.WasReset(), c.view == AppView::bytes_then_reset);

  EXPECT_TRUE(WaitFor([&] { return ProxyCount() == 0; }));
  // A marker behind whatever the client sent for the stream.
  const std::string marker =
      RunOn<std::string>(client_loop_, [&]() -> asio::awaitable<std::string> {
        const ConnId id = NewConnId().value();
        EXPECT_FALSE(mux_->SendData(id, TagData, Bytes("marker")));
        co_return id.String();
      });
  std::vector<Sent> sent;
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    sent = Decode(received);
    return !sent.empty() && sent.back().id == marker;
  }));
  sent.pop_back();
  std::size_t finishes = 0;
  std::vector<std::string> data;
  for (const auto& m : sent) {
    if (m.type == "finish") ++finishes;
    if (m.type == "data") data.push_back(Payload(m));
  }
  EXPECT_EQ(finishes, c.finishes);
  const std::vector<std::string> early_bytes{"early"};
  EXPECT_EQ(data, c.app_sends_first ? early_bytes : std::vector<std::string>{})
      << "the application's bytes go after \"est\", in order";
  constexpr std::string_view kFailed = "the server could not connect to the target.";
  EXPECT_EQ(logs_->AtLevel("info", kFailed), c.target_failed ? 1u : 0u) << logs_->All();
  if (c.target_failed) {
    EXPECT_NE(logs_->All().find("target=\"127.0.0.1:9\""), std::string::npos) << logs_->All();
  }
}

const std::string kConnectAnswerOk(kConnectOk);
using S = ServerStep;

INSTANTIATE_TEST_SUITE_P(
    Answers, EarlyReply,
    ::testing::Values(
        EarlyCase{"Socks5Success", Front::socks5, false,
                  {{S::data, std::string(kSocksOk)}, {S::data, "hello"}, {S::finish, ""}},
                  "hello", AppView::bytes_then_end, false, 0},
        EarlyCase{"Socks5SuccessInPiecesWithBytesAfterIt", Front::socks5, false,
                  {{S::data, std::string(kSocksOkByName.substr(0, 3))},
                   {S::data, std::string(kSocksOkByName.substr(3)) + "hel"},
                   {S::data, "lo"},
                   {S::finish, ""}},
                  "hello", AppView::bytes_then_end, false, 0},
        // What follows a refusal is dropped, and the target is logged once.
        EarlyCase{"Socks5Refusal", Front::socks5, false,
                  {{S::data, std::string(kSocksRefused)}, {S::data, "more"}, {S::data, "more"}},
                  "", AppView::bytes_then_reset, true, 1},
        EarlyCase{"Socks5Abort", Front::socks5, false, {{S::abort, ""}}, "",
                  AppView::bytes_then_reset, true, 1},
        EarlyCase{"Socks5FinishFirst", Front::socks5, false, {{S::finish, ""}}, "",
                  AppView::bytes_then_reset, true, 0},
        EarlyCase{"Socks5DataBeforeTheAnswer", Front::socks5, true,
                  {{S::data, std::string(kSocksOk) + "reply"}, {S::finish, ""}}, "reply",
                  AppView::bytes_then_end, false, 0},
        EarlyCase{"ConnectSuccess", Front::connect, false,
                  {{S::data, "HTTP/1.1 200 OK\r\nVia: x\r\n\r\n"}, {S::data, "hello"},
                   {S::finish, ""}},
                  "hello", AppView::bytes_then_end, false, 0},
        EarlyCase{"ConnectRefusal", Front::connect, false,
                  {{S::data, "HTTP/1.1 502 Bad Gateway\r\n\r\n"}, {S::data, "body"},
                   {S::finish, ""}},
                  "", AppView::bytes_then_reset, true, 1},
        EarlyCase{"ConnectAbort", Front::connect, false, {{S::abort, ""}}, "",
                  AppView::bytes_then_reset, true, 1},
        EarlyCase{"ConnectFinishFirst", Front::connect, false, {{S::finish, ""}}, "",
                  AppView::bytes_then_reset, true, 0},
        EarlyCase{"ConnectNotHttp", Front::connect, false, {{S::data, "hello"}}, "",
                  AppView::bytes_then_reset, true, 1},
        EarlyCase{"ConnectDataBeforeTheAnswer", Front::connect, true,
                  {{S::data, kConnectAnswerOk}, {S::data, "reply"}, {S::finish, ""}}, "reply",
                  AppView::bytes_then_end, false, 0},
        EarlyCase{"HttpPortConnectSuccess", Front::http_connect, false,
                  {{S::data, kConnectAnswerOk + "hello"}, {S::finish, ""}}, "hello",
                  AppView::bytes_then_end, false, 0},
        EarlyCase{"HttpPortConnectRefusal", Front::http_connect, false,
                  {{S::data, "HTTP/1.1 403 Forbidden\r\n\r\n"}}, "",
                  AppView::bytes_then_reset, true, 1}),
    [](const ::testing::TestParamInfo<EarlyCase>& row) { return std::string(row.param.name); });

// A "data" message for a stream that does not decode ends that stream alone:
// its application gets the bytes so far and then a reset (never a clean end
// that would pass for a complete answer), the server gets "finish", and
// another stream of the tunnel goes on.
TEST_F(ScriptedTunnel, ABadDataMessageResetsItsApplicationAndTheOthersGoOn) {
  struct Row {
    const char* name;
    std::string payload;  // the "data" value, raw JSON
  };
  const std::vector<Row> rows = {
      {"tag out of range as a float", R"({"tag":1e400,"base64":"eA=="})"},
      {"tag past 64 bits", R"({"tag":100000000000000000000000,"base64":"eA=="})"},
      {"tag as a string", R"({"tag":"0","base64":"eA=="})"},
      {"payload a string", R"("zzz")"},
      {"base64 of a bad length", R"({"tag":0,"base64":"zzz"})"},
      {"base64 with a bad character", R"({"tag":0,"base64":"eA!="})"},
  };
  const std::string socks_ok(kSocksOk);
  std::promise<std::vector<std::string>> answers;  // what the client sent after each bad message
  std::promise<std::string> healthy_after;
  StartScripted([&](testing::ServerWs& ws) -> asio::awaitable<void> {
    const std::string healthy = co_await Handshake(ws);
    co_await testing::SendText(ws, Data(healthy, TagData, socks_ok));
    std::vector<std::string> got;
    for (const Row& row : rows) {
      const auto est = DecodeEnvelope(co_await testing::ReadText(ws));
      if (!est) break;
      co_await testing::SendText(ws, Data(est->Id, TagData, socks_ok + "so far"));
      co_await testing::SendText(
          ws, "{\"id\":\"" + est->Id + "\",\"type\":\"data\",\"data\":" + row.payload + "}\n");
      got.push_back(co_await testing::ReadText(ws));
    }
    answers.set_value(got);
    co_await testing::SendText(ws, Data(healthy, TagData, "still here"));
    healthy_after.set_value(co_await testing::ReadText(ws));
    co_await testing::WaitForClose(ws);
  });
  auto healthy = SocksTo(9);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto app = SocksTo(9);
    const auto rest = app->ReadToEnd();
    ASSERT_TRUE(rest) << "the stream did not end";
    EXPECT_EQ(*rest, "so far");
    EXPECT_TRUE(app->WasReset()) << "a cut stream must not look complete";
  }
  auto got = answers.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  const auto messages = Decode(got.get());
  ASSERT_EQ(messages.size(), rows.size());
  for (const auto& m : messages) EXPECT_EQ(m.type, "finish") << m.text;
  EXPECT_EQ(healthy->Read(10), "still here");
  healthy->Send("ping");
  auto after = healthy_after.get_future();
  ASSERT_EQ(after.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(Payload(Decode({after.get()}).at(0)), "ping");
}

// A long "data" message reaches its application piece by piece as it arrives:
// intact when it is well formed, and when it turns out bad part way, the
// application keeps the bytes so far and sees a reset; the server gets its
// finish and the tunnel goes on.
TEST_F(ScriptedTunnel, ALongDataMessageReachesItsApplicationAsItArrives) {
  constexpr std::size_t kBody = 3u << 20;
  std::string body(kBody, '\0');
  for (std::size_t i = 0; i < kBody; ++i) body[i] = static_cast<char>(PatternByte(i));
  const std::string socks_ok(kSocksOk);
  const std::string b64 = base64::Encode(socks_ok + body);
  struct Row {
    const char* name;
    std::string tail;  // the base64 text and the closing
    bool intact;
  };
  const std::vector<Row> rows = {
      {"well formed", b64 + "\"}}\n", true},
      {"a bad character deep inside", b64.substr(0, 3000000) + "!" + b64.substr(3000001) + "\"}}",
       false},
      {"no closing", b64 + "\"}", false},
  };
  std::promise<std::vector<std::string>> answers;  // what the client sent after each message
  StartScripted([&](testing::ServerWs& ws) -> asio::awaitable<void> {
    std::string id = co_await Handshake(ws);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The finish of the application before comes first.
      for (std::optional<WebSocketMessage> est; i > 0 && (!est || est->Type != TypeEst);) {
        est = DecodeEnvelope(co_await testing::ReadText(ws));
        if (est) id = est->Id;
      }
      co_await testing::SendText(ws, "{\"id\":\"" + id +
                                         "\",\"type\":\"data\",\"data\":{\"tag\":0,\"base64\":\"" +
                                         rows[i].tail);
      co_await testing::SendText(ws, Data(id, TagData, "+after"));
      if (!rows[i].intact) got.push_back(co_await testing::ReadText(ws));
    }
    answers.set_value(got);
    co_await testing::WaitForClose(ws);
  });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto app = SocksTo(9);
    if (row.intact) {
      EXPECT_TRUE(app->Read(kBody + 6, 30s) == body + "+after") << "every byte, in order";
      continue;
    }
    const auto got = app->ReadToEnd(30s);
    ASSERT_TRUE(got) << "the stream did not end";
    EXPECT_LT(got->size(), kBody + 6);
    EXPECT_TRUE(body.starts_with(*got)) << "what arrived is the message's start";
    EXPECT_TRUE(app->WasReset()) << "a cut stream must not look complete";
  }
  auto sent = answers.get_future();
  ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
  for (const auto& m : Decode(sent.get())) EXPECT_EQ(m.type, "finish") << m.text;
}

// Without a spill, a long message for an application that does not read is
// held to its stream's bound: the reader waits between its pieces, the idle
// stream in its way is ended part way, and the rest of the message is read past.
TEST_F(ScriptedTunnel, ALongDataMessageForAnApplicationThatDoesNotReadIsEndedPartWay) {
  constexpr std::size_t kBody = 48u << 20;  // compresses to little on the wire
  const std::string socks_ok(kSocksOk);
  std::promise<void> sent_all;
  std::promise<std::string> healthy_after;
  StackOptions o;
  o.mux.flow.stall_limit = 1s;
  o.mux.flow.spill = 0;
  StartScripted(
      [&](testing::ServerWs& ws) -> asio::awaitable<void> {
        const std::string stalled = co_await Handshake(ws);
        co_await testing::SendText(ws, Data(stalled, TagData, socks_ok + std::string(kBody, 'z')));
        sent_all.set_value();
        std::optional<WebSocketMessage> est;  // the second one's, after the first one's finish
        while (!est || est->Type != TypeEst) {
          est = DecodeEnvelope(co_await testing::ReadText(ws));
          if (!est && !ws.is_open()) co_return;
        }
        co_await testing::SendText(ws, Data(est->Id, TagData, socks_ok + "still here"));
        healthy_after.set_value(co_await testing::ReadText(ws));
        co_await testing::WaitForClose(ws);
      },
      o);
  auto stalled = SocksTo(9);  // reads nothing from here on
  ASSERT_TRUE(WaitFor([&] { return logs_->Warnings(kIdleEnded) >= 1; })) << logs_->All();
  EXPECT_TRUE(stalled->WaitClosed());
  EXPECT_TRUE(stalled->WasReset());
  EXPECT_LE(RunOn<std::size_t>(client_loop_, [&]() -> asio::awaitable<std::size_t> {
              co_return mux_->PeakBuffered();
            }),
            kUnspilledStreamBytes)
      << "the message was held to the stream's bound, not taken whole";
  ASSERT_EQ(sent_all.get_future().wait_for(30s), std::future_status::ready)
      << "the rest of the message is read past";
  auto healthy = SocksTo(9);
  EXPECT_EQ(healthy->Read(10), "still here");
  healthy->Send("ping");
  auto after = healthy_after.get_future();
  ASSERT_EQ(after.wait_for(10s), std::future_status::ready);
  const auto messages = Decode({after.get()});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(Payload(messages[0]), "ping");
}

// ---- descriptor exhaustion ------------------------------------------------------------------

int HighestOpenFd() {
  // Standard input, output and error are taken as open, so 2 is the least answer. The entries .
  // and .. convert to 0 and change nothing.
  int highest = 2;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(dir)) highest = std::max(highest, std::atoi(e->d_name));
    ::closedir(dir);
  }
  return highest;
}

TEST(TemporaryAcceptError, NamesTheFailuresWorthARetry) {
  const struct {
    int code;
    bool temporary;
  } cases[] = {
      {EMFILE, true}, {ENFILE, true},  {ENOBUFS, true},  {ENOMEM, true},   {ECONNABORTED, true},
      {EBADF, false}, {EINVAL, false}, {ENOTSOCK, false}, {ECANCELED, false},
  };
  for (const auto& c : cases) {
    // The system category is the one real accept failures carry; the same number in another
    // category would mean something else.
    const boost::system::error_code ec(c.code, boost::system::system_category());
    EXPECT_EQ(net::TemporaryAcceptError(ec), c.temporary) << ec.message();
  }
}

// Uses up the process's descriptors under a lowered limit, all but `spare`;
// gives them back and restores the limit when released or destroyed.
class DescriptorExhaustion {
 public:
  explicit DescriptorExhaustion(int spare) {
    // Each early return leaves lowered_ false, so active() is false and the destructor has no
    // limit to restore.
    if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
    rlimit low = old_;
    // The limit is one above the highest descriptor number allowed. With 20 as the highest open
    // one it becomes 36, leaving numbers up to 35 plus any gaps, so a few opens use everything up.
    low.rlim_cur = static_cast<rlim_t>(HighestOpenFd() + 16);
    if (low.rlim_cur > old_.rlim_cur || ::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    lowered_ = true;
    // Opens until the limit refuses, which also fills gaps between the descriptors that were
    // already open.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    // Gives back the requested number of descriptors, so the test itself can still open that many.
    for (; spare > 0 && !fillers_.empty(); --spare) {
      ::close(fillers_.back());
      fillers_.pop_back();
    }
  }
  DescriptorExhaustion(const DescriptorExhaustion&) = delete;
  DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;
  ~DescriptorExhaustion() { Release(); }

  bool active() const { return lowered_ && !fillers_.empty(); }
  // Can be called more than once: the list is emptied and lowered_ cleared, so the destructor does
  // nothing after an explicit release.
  void Release() {
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &old_);
    lowered_ = false;
  }

 private:
  rlimit old_{};
  bool lowered_ = false;
  std::vector<int> fillers_;
};

TEST_F(FrontEnds, ListenerOutOfDescriptorsKeepsServingOnceTheyAreFree) {
  Start();
  DescriptorExhaustion exhausted(1);  // room for the application's socket, none for the accept
  ASSERT_TRUE(exhausted.active());
  // The connect succeeds although nobody can accept yet, because the kernel completes it in the
  // listener's queue.
  RawConn app(SocksPort());
  const bool logged =  // failed, waited, failed again
      logs_->WaitCount(std::string("tcp accept error: ") + std::strerror(EMFILE), 2);
  // Released before the outcome is asserted, so that reporting a failure and the rest of the test
  // have descriptors again. That is why the wait's result is kept in a variable.
  exhausted.Release();
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(logged) << logs_->All();

  app.Send(Greeting());
  EXPECT_EQ(app.Read(2), std::string("\x05\x00", 2)) << "the listener serves again";
  // The accept loop is still running; had it given up on the error, its done event would be set.
  EXPECT_FALSE(
      RunOn<bool>(client_loop_, [&]() -> asio::awaitable<bool> { co_return serve_done_->IsSet(); }));
}


// ---- one application must not stall the others ---------------------------------------------

// An application that stops reading fills its own queue and then its spill:
// the tunnel keeps carrying the other streams, and once the spill is full the
// idle one is ended alone (finish to the server, its connection reset, one
// warning naming its target and what it held).
TEST_F(FrontEnds, AnIdleApplicationInTheWayIsEndedAloneAndTheOthersGoOn) {
  StackOptions o;
  o.mux.flow.stall_limit = 1s;  // short, yet long enough for a busy test machine
  o.mux.flow.spill = 8u << 20;
  Start(o);
  const std::uint16_t endless = StartPatternOrigin(std::uint64_t{1} << 30);
  constexpr std::uint64_t kDownload = 8u << 20;
  const std::uint16_t finite = StartPatternOrigin(kDownload);
  const std::string endless_addr = "127.0.0.1:" + std::to_string(endless);

  auto stalled = SocksTo(endless);  // reads nothing from here on
  const std::string stalled_id = WaitEst(endless_addr);

  auto reader = SocksTo(finite);
  const std::string got = reader->Read(kDownload, 30s);
  ASSERT_EQ(got.size(), kDownload);
  std::uint64_t bad = 0;
  for (std::uint64_t i = 0; i < kDownload; ++i) bad += static_cast<std::uint8_t>(got[i]) != PatternByte(i);
  EXPECT_EQ(bad, 0u) << "every byte of the second download arrives intact";

  ASSERT_TRUE(WaitFor([&] { return logs_->Warnings(kIdleEnded) >= 1; })) << logs_->All();
  EXPECT_NE(logs_->All().find("target=\"" + endless_addr + "\""), std::string::npos) << logs_->All();
  EXPECT_NE(logs_->All().find("held bytes="), std::string::npos) << logs_->All();
  EXPECT_TRUE(stalled->WaitClosed());
  EXPECT_TRUE(stalled->WasReset());
  EXPECT_TRUE(WaitFor([&] { return FinishCount(stalled_id) == 1; }));
  EXPECT_TRUE(WaitStatus(endless_addr, false, ProxyTypeSocks5));
  EXPECT_EQ(logs_->Warnings(kIdleEnded), 1u);
  EXPECT_LE(RunOn<std::size_t>(client_loop_, [&]() -> asio::awaitable<std::size_t> {
              co_return mux_->Buffered();
            }),
            kTotalQueueBytes);
}

// An application that pauses while its bytes are not in anyone's way is never
// ended, however long the pause: its bytes wait in its queue and spill, and it
// gets every one of them, in order, once it reads again.
TEST_F(FrontEnds, AnIdleApplicationWithRoomIsNotEndedAndGetsEveryByteLater) {
  StackOptions o;
  o.mux.flow.stall_limit = 100ms;
  Start(o);
  constexpr std::uint64_t kBody = 6u << 20;  // past its queue: most of it spills
  const std::uint16_t quiet = StartPatternOrigin(kBody, true);
  const std::string quiet_addr = "127.0.0.1:" + std::to_string(quiet);
  auto paused = SocksTo(quiet);  // reads nothing for a while
  WaitEst(quiet_addr);
  ASSERT_TRUE(WaitFor([&] {
    return RunOn<std::uint64_t>(client_loop_, [&]() -> asio::awaitable<std::uint64_t> {
             co_return mux_->PeakSpilled();
           }) > 0;
  }));
  // Ten stall limits: there is nothing to wait for but the absence of an ending.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(logs_->Warnings(kIdleEnded), 0u) << logs_->All();
  const std::string got = paused->Read(kBody, 30s);
  ASSERT_EQ(got.size(), kBody);
  std::uint64_t bad = 0;
  for (std::uint64_t i = 0; i < kBody; ++i) bad += static_cast<std::uint8_t>(got[i]) != PatternByte(i);
  EXPECT_EQ(bad, 0u);
  EXPECT_FALSE(paused->WasReset());
}

// ---- how a relay ends, for every front end --------------------------------------------------

enum class Ending {
  app_closes,
  app_half_closes,
  app_resets,
  server_finishes,
  tunnel_ends,
  client_stops
};

struct TeardownCase {
  const char* name;
  Front front;
  Ending ending;
  std::size_t finishes;  // "finish" messages the client sends for the stream
};

class RelayTeardown : public FrontEnds, public ::testing::WithParamInterface<TeardownCase> {
 protected:
  // An application connected through the front end to `port`, past the proxy's answer.
  std::unique_ptr<RawConn> Connect(Front front, std::uint16_t port) {
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    if (front == Front::socks5) return SocksTo(port);
    auto app = std::make_unique<RawConn>(front == Front::connect ? SocksPort() : HttpPort());
    EXPECT_TRUE(app->ok());
    if (front == Front::connect || front == Front::http_connect) {
      app->Send("CONNECT " + addr + " HTTP/1.1\r\nHost: " + addr + "\r\n\r\n");
      EXPECT_EQ(app->Read(kConnectOk.size()), kConnectOk);
    } else {
      app->Send("GET http://" + addr + "/ HTTP/1.1\r\nHost: " + addr + "\r\n\r\n");
    }
    return app;
  }
};

TEST_P(RelayTeardown, EndsOnceWithTheRightMessagesAndClosesTheApplication) {
  const TeardownCase& c = GetParam();
  // Everyday ends are logged below the default level: let them through to see them.
  const log::Level level = log::GetLevel();
  log::SetLevel(log::Level::Trace);
  struct RestoreLevel {
    log::Level level;
    ~RestoreLevel() { log::SetLevel(level); }
  } restore{level};
  Start();
  testing::EchoServer echo(server_loop_.executor());
  const bool server_ends = c.ending == Ending::server_finishes;
  const std::uint16_t port = server_ends ? StartByeOrigin() : echo.Port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::int64_t type = c.front == Front::socks5 ? ProxyTypeSocks5
                            : c.front == Front::http ? ProxyTypeHttp
                                                     : ProxyTypeHttps;

  auto app = Connect(c.front, port);
  const std::string id = WaitEst(addr);
  if (!server_ends) {
    // The relay carries bytes both ways before it ends (a plain request is echoed back).
    if (c.front != Front::http) app->Send("ping");
    EXPECT_FALSE(app->ReadUntil(c.front == Front::http ? "\r\n\r\n" : "ping").empty());
  }
  switch (c.ending) {
    case Ending::app_closes: app->Close(); break;
    case Ending::app_half_closes: app->ShutdownWrite(); break;  // and reads on
    case Ending::app_resets: app->Reset(); break;
    case Ending::server_finishes: break;  // the origin says "bye" and closes
    case Ending::tunnel_ends: server_->CloseTunnels(); break;
    case Ending::client_stops: break;
  }
  if (c.ending == Ending::client_stops) {
    Drain();
    RunOn<void>(client_loop_, [&]() -> asio::awaitable<void> { co_await mux_->Close(); });
  }
  if (c.ending != Ending::app_closes && c.ending != Ending::app_resets) {
    const auto rest = app->ReadToEnd();
    ASSERT_TRUE(rest) << "the application's connection is closed";
    if (server_ends) {
      EXPECT_NE(rest->find("bye"), std::string::npos) << "what came before the end arrives";
    }
    // A lost tunnel or a stopped client resets the connection, so a cut
    // transfer never looks complete; every other end is orderly.
    EXPECT_EQ(app->WasReset(),
              c.ending == Ending::tunnel_ends || c.ending == Ending::client_stops);
  }
  EXPECT_TRUE(WaitStatus(addr, false, type)) << "the connection record sees the end";
  EXPECT_TRUE(WaitFor([&] { return FinishCount(id) == c.finishes; }));
  if (c.ending != Ending::tunnel_ends && c.ending != Ending::client_stops) {
    Drain();
    EXPECT_TRUE(WaitFor([&] { return ProxyCount() == 0; }));
  }
  EXPECT_EQ(FinishCount(id), c.finishes);
  EXPECT_EQ(logs_->Count("trans error: "), 0u) << logs_->All();
  if (c.ending == Ending::app_resets) {
    // The application's own reset is no error; where it is noted, the target is named.
    EXPECT_EQ(logs_->Count(""), 0u) << logs_->All();
    if (c.front != Front::http) {
      EXPECT_TRUE(WaitFor([&] { return logs_->AtLevel("trace", "write error: ") == 1; }))
          << logs_->All();
      EXPECT_THAT(logs_->All(), ::testing::HasSubstr("target=\"" + addr + "\""));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllFrontEnds, RelayTeardown,
    ::testing::Values(
        TeardownCase{"Socks5AppCloses", Front::socks5, Ending::app_closes, 1},
        TeardownCase{"Socks5AppHalfCloses", Front::socks5, Ending::app_half_closes, 1},
        TeardownCase{"Socks5AppResets", Front::socks5, Ending::app_resets, 1},
        TeardownCase{"Socks5ServerFinishes", Front::socks5, Ending::server_finishes, 0},
        TeardownCase{"Socks5TunnelEnds", Front::socks5, Ending::tunnel_ends, 0},
        TeardownCase{"Socks5ClientStops", Front::socks5, Ending::client_stops, 0},
        TeardownCase{"ConnectAppCloses", Front::connect, Ending::app_closes, 1},
        TeardownCase{"ConnectAppHalfCloses", Front::connect, Ending::app_half_closes, 1},
        TeardownCase{"ConnectAppResets", Front::connect, Ending::app_resets, 1},
        TeardownCase{"ConnectServerFinishes", Front::connect, Ending::server_finishes, 0},
        TeardownCase{"ConnectTunnelEnds", Front::connect, Ending::tunnel_ends, 0},
        TeardownCase{"ConnectClientStops", Front::connect, Ending::client_stops, 0},
        TeardownCase{"HttpConnectAppCloses", Front::http_connect, Ending::app_closes, 1},
        TeardownCase{"HttpConnectAppHalfCloses", Front::http_connect, Ending::app_half_closes, 1},
        TeardownCase{"HttpConnectAppResets", Front::http_connect, Ending::app_resets, 1},
        TeardownCase{"HttpConnectServerFinishes", Front::http_connect, Ending::server_finishes, 0},
        TeardownCase{"HttpConnectTunnelEnds", Front::http_connect, Ending::tunnel_ends, 0},
        TeardownCase{"HttpConnectClientStops", Front::http_connect, Ending::client_stops, 0},
        TeardownCase{"HttpAppCloses", Front::http, Ending::app_closes, 1},
        TeardownCase{"HttpAppHalfCloses", Front::http, Ending::app_half_closes, 1},
        TeardownCase{"HttpAppResets", Front::http, Ending::app_resets, 1},
        TeardownCase{"HttpServerFinishes", Front::http, Ending::server_finishes, 0},
        TeardownCase{"HttpTunnelEnds", Front::http, Ending::tunnel_ends, 0},
        TeardownCase{"HttpClientStops", Front::http, Ending::client_stops, 0}),
    [](const ::testing::TestParamInfo<TeardownCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vantrel::proxy

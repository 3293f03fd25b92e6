// The programs under test as child processes, and blocking socket helpers.
#include "program_fixtures.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#ifndef VANTREL_E2E_PROGRAM
#error "VANTREL_E2E_PROGRAM must name the vantrel program"
#endif
#ifndef VANTREL_E2E_LOOPBACK
#error "VANTREL_E2E_LOOPBACK must name the loopback server program"
#endif

namespace vantrel::e2e {

namespace {

constexpr Millis kStartLimit{10000};
constexpr Millis kEventPoll{5};

// Splits the limit into seconds and microseconds: 2500 ms becomes 2 s and 500000 us. A limit of 0
// would mean no timeout at all, so reads could block forever. When time runs out, send and recv
// fail with -1.
void SetTimeouts(int fd, Millis limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::vector<std::string> ClientArgv(std::vector<std::string> flags) {
  std::vector<std::string> argv{VantrelProgram(), "client"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return argv;
}

}  // namespace

std::string VantrelProgram() { return VANTREL_E2E_PROGRAM; }
std::string LoopbackProgram() { return VANTREL_E2E_LOOPBACK; }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-e2e-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer, and
  // pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Returns only once the child has printed its port on stderr, so Url() and Port() are usable
// straight away; otherwise it throws with the child's output.
LoopbackProcess::LoopbackProcess(std::vector<std::string> args, bool log_events) {
  std::vector<std::string> argv{LoopbackProgram(), "--listen", "127.0.0.1:0"};
  if (log_events) {
    log_ = dir_.Path() / "events.jsonl";
    argv.insert(argv.end(), {"--log-messages", log_.string()});
  }
  // The caller's arguments come last, so a test can add its own --listen after the default one.
  argv.insert(argv.end(), args.begin(), args.end());
  proc_ = ChildProcess::Start(std::move(argv));
  static const std::regex kPort(R"( port=(\d+))");
  std::smatch match;
  const bool up = proc_->WaitForOutput(
      ChildProcess::Stream::kErr,
      [&](std::string_view text) {
        const std::string copy(text);
        return std::regex_search(copy, kPort);
      },
      kStartLimit);
  // match keeps iterators into this string, so it must be a named copy that outlives the use of
  // match below.
  const std::string err = proc_->Err();
  if (!up || !std::regex_search(err, match, kPort)) {
    throw std::runtime_error("the loopback server did not start: " + err);
  }
  port_ = static_cast<std::uint16_t>(std::stoi(match[1].str()));
}

LoopbackProcess::~LoopbackProcess() {
  proc_->Signal(SIGTERM);
  proc_->WaitExit(Millis(5000));  // then the destructor kills it if it is still there
}

std::string LoopbackProcess::Url(std::string_view scheme, std::string_view path) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<boost::json::object> LoopbackProcess::Events() const {
  std::vector<boost::json::object> events;
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) {
    boost::system::error_code ec;
    auto value = boost::json::parse(line, ec);
    if (ec || !value.is_object()) break;  // a line still being written
    events.push_back(value.as_object());
  }
  return events;
}

std::vector<LoopbackProcess::Establish> LoopbackProcess::Established(std::size_t from) const {
  std::vector<Establish> out;
  const auto events = Events();
  for (std::size_t i = from; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.at("event").as_string() != "message") continue;
    boost::system::error_code ec;
    const auto msg = boost::json::parse(e.at("data").as_string(), ec);
    if (ec || !msg.is_object() || !msg.as_object().contains("type")) continue;
    if (msg.at("type") != "est") continue;
    const auto& data = msg.at("data");
    out.push_back({data.at("proxy_type").as_int64(), std::string(data.at("addr").as_string())});
  }
  return out;
}

std::optional<boost::json::object> LoopbackProcess::WaitForEvent(std::string_view kind,
                                                                 Millis limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Scans from the start of the log, so an event logged before the call counts too. The scan
    // comes before the deadline check, so a limit of 0 still looks once.
    for (auto& event : Events()) {
      if (const auto* e = event.if_contains("event"); e && e->is_string() && e->as_string() == kind) {
        return event;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(kEventPoll);
  }
}

std::unique_ptr<ChildProcess> StartClient(std::vector<std::string> flags,
                                          std::vector<std::string> extra_env) {
  return ChildProcess::Start(ClientArgv(std::move(flags)), std::move(extra_env));
}

std::unique_ptr<ChildProcess> StartClientOnTerminal(std::vector<std::string> flags,
                                                    ChildProcess::TerminalSize size) {
  return ChildProcess::StartOnTerminal(ClientArgv(std::move(flags)), size);
}

std::vector<std::uint16_t> WaitListening(ChildProcess& client, Millis limit,
                                         ChildProcess::Stream stream) {
  if (!client.WaitForText(stream, kListeningText, limit)) return {};
  // The line is written once the listener is bound, so its socket is there now.
  return ListeningPorts(client.Pid());
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed first or it would leak. Without the self check, assigning a
    // socket to itself would close it and then take over -1.
    Close();
    fd_ = other.Release();
  }
  return *this;
}

Socket::~Socket() { Close(); }

int Socket::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Without the reset a second Close could hit a descriptor number that has since been given to
  // another file.
  fd_ = -1;
}

void Socket::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool Socket::WriteAll(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // A broken connection gives an error here; without MSG_NOSIGNAL, SIGPIPE would end the test
    // program. send may take only part, e.g. 65536 of 70000 bytes, and the loop goes on with the
    // other 4464.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool Socket::WriteAll(std::string_view text) {
  return WriteAll({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

bool Socket::ReadExactly(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends to out and keeps what came before a failure. True means the peer ended the stream in
// order; false means a reset, a timeout or another error, with errno telling which.
bool Socket::ReadToEnd(std::string& out) {
  char buf[16384];
  while (true) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Socket ConnectLoopback(std::uint16_t port, Millis io_limit) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.Valid()) return s;
  // Set before connecting, because on Linux the send timeout also limits connect.
  SetTimeouts(s.Fd(), io_limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r;
  do {
    r = ::connect(s.Fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Socket();
  // Small writes such as the 3-byte greeting go out at once instead of waiting for earlier data to
  // be acknowledged.
  const int one = 1;
  setsockopt(s.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

std::vector<std::uint8_t> Socks5Greeting() { return {0x05, 0x01, 0x00}; }

std::vector<std::uint8_t> Socks5ConnectRequest(std::uint16_t target_port) {
  return {0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, static_cast<std::uint8_t>(target_port >> 8),
          static_cast<std::uint8_t>(target_port & 0xff)};
}

std::uint16_t Socks5PortOf(const std::vector<std::uint16_t>& ports) {
  for (auto port : ports) {
    Socket s = ConnectLoopback(port, Millis(2000));
    std::uint8_t answer[2] = {0, 0};
    if (s.Valid() && s.WriteAll(Socks5Greeting()) && s.ReadExactly(answer) && answer[0] == 0x05 &&
        answer[1] == 0x00) {
      return port;
    }
  }
  return 0;
}

// Each failure returns early with error set and result.socket still empty, and s closes its
// descriptor on the way out. Callers therefore test the socket and print error.
Socks5Result Socks5Connect(std::uint16_t proxy_port, std::uint16_t target_port, Millis io_limit) {
  Socks5Result result;
  Socket s = ConnectLoopback(proxy_port, io_limit);
  if (!s.Valid()) {
    result.error = "connect to the proxy: " + std::string(std::strerror(errno));
    return result;
  }
  std::uint8_t method[2];
  if (!s.WriteAll(Socks5Greeting()) || !s.ReadExactly(method)) {
    result.error = "greeting: " + std::string(std::strerror(errno));
    return result;
  }
  if (method[0] != 0x05 || method[1] != 0x00) {
    result.error = "the proxy refused the method";
    return result;
  }
  // A reply with an IPv4 address has ten bytes: four of header, four of address, two of port.
  // Reading exactly these leaves relayed data for the caller. The reply stays in the result even
  // when the proxy refuses.
  result.reply.resize(10);
  if (!s.WriteAll(Socks5ConnectRequest(target_port)) || !s.ReadExactly(result.reply)) {
    result.error = "request: " + std::string(std::strerror(errno));
    return result;
  }
  if (result.reply[0] != 0x05 || result.reply[1] != 0x00) {
    result.error = "the proxy refused the connection";
    return result;
  }
  result.socket = std::move(s);
  return result;
}

}  // namespace vantrel::e2e

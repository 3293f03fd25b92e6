// How the running `vantrel client` ends: when the server closes the WebSocket,
// when its SOCKS5 address is taken, when one tunnel of a pool is lost, and on
// the stop signals (the first waits for live relays, the second ends the
// program at once), and what its live connections see then.
#include "program_fixtures.hpp"
#include "support/support.hpp"

#include "common/event_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <sstream>

namespace vantrel::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Stream = ChildProcess::Stream;

constexpr Millis kLimit{10000};
constexpr std::string_view kForceExitNotice = "msg=\"press CTRL+C to force exit\"";

bool Echoes(Socket& s, std::string_view text) {
  std::string back(text.size(), '\0');
  return s.WriteAll(text) &&
         s.ReadExactly({reinterpret_cast<std::uint8_t*>(back.data()), back.size()}) && back == text;
}

// A download: every connection gets bytes as fast as it takes them, `size` of
// them and then the end of the stream, or without end.
class DownloadSource {
 public:
  explicit DownloadSource(boost::asio::any_io_executor ex,
                          std::optional<std::size_t> size = std::nullopt,
                          const char* address = "127.0.0.1")
      : acceptor_(ex) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address_v4(address), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ex, Serve(acceptor_, size), asio::detached);
  }
  ~DownloadSource() {
    testing::RunThere(acceptor_.get_executor(), [this] { acceptor_.close(); });
  }
  std::uint16_t Port() const { return port_; }

 private:
  static boost::asio::awaitable<void> Serve(boost::asio::ip::tcp::acceptor& acceptor,
                                            std::optional<std::size_t> size) {
    namespace asio = boost::asio;
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(
          acceptor.get_executor(),
          [](asio::ip::tcp::socket s, std::optional<std::size_t> left) -> asio::awaitable<void> {
            const std::string chunk(65536, 'x');
            while (!left || *left > 0) {
              const std::size_t n = left ? std::min(*left, chunk.size()) : chunk.size();
              auto [wec, written] = co_await asio::async_write(
                  s, asio::buffer(chunk, n), asio::as_tuple(asio::use_awaitable));
              if (wec) co_return;
              if (left) *left -= n;
            }
            boost::system::error_code ignored;
            s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            // The rest is the application's to read: closing now could reset it.
            char sink[256];
            co_await s.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
          }(std::move(socket), size),
          asio::detached);
    }
  }
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
};

// Carries each connection to the loopback server. Cut resets the first one
// toward the client and silences every other one: from then on nothing passes
// either way and nothing is closed, as a server that answers no close frame.
class CuttablePath {
 public:
  CuttablePath(boost::asio::any_io_executor ex, std::uint16_t server_port)
      : state_(std::make_shared<State>(ex, server_port)) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    state_->acceptor.open(tcp::v4());
    state_->acceptor.bind({asio::ip::address_v4::loopback(), 0});
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
    asio::co_spawn(ex, Serve(state_), asio::detached);
  }
  ~CuttablePath() {
    // The tasks hold the state: one that resumes after this finds it still there.
    testing::RunThere(state_->acceptor.get_executor(), [st = state_] {
      boost::system::error_code ignored;
      st->acceptor.close(ignored);
      for (auto& link : st->links) {
        link->client.close(ignored);
        link->server.close(ignored);
      }
    });
  }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Bytes carried toward the client so far, per connection in the order accepted.
  std::vector<std::uint64_t> CarriedDown() {
    std::vector<std::uint64_t> down;
    testing::RunThere(state_->acceptor.get_executor(), [&] {
      for (const auto& link : state_->links) down.push_back(link->down);
    });
    return down;
  }
  void Cut() {
    testing::RunThere(state_->acceptor.get_executor(), [st = state_] {
      st->silent = true;
      if (st->links.empty()) return;
      boost::system::error_code ignored;
      st->links.front()->client.set_option(boost::asio::socket_base::linger(true, 0), ignored);
      st->links.front()->client.close(ignored);
      st->links.front()->server.close(ignored);
    });
  }

 private:
  struct Link {
    explicit Link(const boost::asio::any_io_executor& ex) : client(ex), server(ex) {}
    boost::asio::ip::tcp::socket client;
    boost::asio::ip::tcp::socket server;
    std::uint64_t down = 0;
  };
  // What the path's tasks share; used on its loop only.
  struct State {
    State(const boost::asio::any_io_executor& ex, std::uint16_t port)
        : acceptor(ex), server_port(port) {}
    boost::asio::ip::tcp::acceptor acceptor;
    std::uint16_t server_port;
    bool silent = false;
    std::vector<std::shared_ptr<Link>> links;
  };

  static boost::asio::awaitable<void> Serve(std::shared_ptr<State> st) {
    namespace asio = boost::asio;
    constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
    while (true) {
      auto link = std::make_shared<Link>(st->acceptor.get_executor());
      auto [ec] = co_await st->acceptor.async_accept(link->client, kTuple);
      if (ec) co_return;
      auto [cec] = co_await link->server.async_connect(
          {asio::ip::address_v4::loopback(), st->server_port}, kTuple);
      if (cec) co_return;
      st->links.push_back(link);
      asio::co_spawn(st->acceptor.get_executor(),
                     Pipe(st, link, link->client, link->server, nullptr), asio::detached);
      asio::co_spawn(st->acceptor.get_executor(),
                     Pipe(st, link, link->server, link->client, &link->down), asio::detached);
    }
  }
  // The link, held by the frame, keeps `from` and `to` alive.
  static boost::asio::awaitable<void> Pipe(std::shared_ptr<State> st,
                                           std::shared_ptr<Link> /*link*/,
                                           boost::asio::ip::tcp::socket& from,
                                           boost::asio::ip::tcp::socket& to,
                                           std::uint64_t* count) {
    namespace asio = boost::asio;
    constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
    std::vector<char> buf(65536);
    while (true) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
      if (st->silent) continue;  // read and dropped: the other side hears nothing
      auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
      if (wec) co_return;
      if (count) *count += n;
    }
  }

  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// Through the SOCKS5 proxy on `proxy_port` to 127.0.0.2:`target_port`, the
// address the client is told to reach directly.
Socks5Result Socks5ConnectDirect(std::uint16_t proxy_port, std::uint16_t target_port) {
  Socks5Result result;
  result.socket = ConnectLoopback(proxy_port, kLimit);
  std::vector<std::uint8_t> request = Socks5ConnectRequest(target_port);
  request[7] = 2;  // 127.0.0.1 -> 127.0.0.2
  std::uint8_t method[2];
  result.reply.resize(10);
  if (!result.socket.WriteAll(Socks5Greeting()) || !result.socket.ReadExactly(method) ||
      !result.socket.WriteAll(request) || !result.socket.ReadExactly(result.reply) ||
      result.reply[1] != 0) {
    result.error = "direct SOCKS5 connect failed";
    result.socket.Close();
  }
  return result;
}

// How a download ended for its application.
struct DownloadEnd {
  std::uint64_t bytes = 0;  // read in all
  bool clean = false;       // an end of stream rather than an error
  int error = 0;            // the errno of the error
  std::chrono::steady_clock::time_point at;
};

// Reads (and drops) everything until the download ends.
DownloadEnd ReadDownload(Socket& s) {
  DownloadEnd end;
  std::vector<char> buf(1 << 20);
  while (true) {
    const ssize_t n = ::recv(s.Fd(), buf.data(), buf.size(), 0);
    if (n > 0) {
      end.bytes += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    end.clean = n == 0;
    end.error = n < 0 ? errno : 0;
    end.at = std::chrono::steady_clock::now();
    return end;
  }
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    echo_ = std::make_unique<testing::EchoServer>(loop_.executor());
    server_ = std::make_unique<LoopbackProcess>();
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    echo_.reset();
    loop_.Halt();
  }

  // Starts the client and waits for its SOCKS5 port.
  std::uint16_t StartRunningClient() {
    const auto ports = StartRunningClientWith({});
    return ports.size() == 1 ? ports[0] : 0;
  }

  // Starts the client with `flags` added and waits until it listens; its ports.
  std::vector<std::uint16_t> StartRunningClientWith(std::vector<std::string> flags) {
    std::vector<std::string> all{"--addr", "127.0.0.1:0", "--remote", server_->Url()};
    all.insert(all.end(), flags.begin(), flags.end());
    client_ = StartClient(all);
    const auto ports = WaitListening(*client_, kLimit);
    if (ports.empty()) ADD_FAILURE() << "the client did not come up: " << client_->Err();
    return ports;
  }

  EventLoop loop_;
  std::unique_ptr<testing::EchoServer> echo_;
  std::unique_ptr<LoopbackProcess> server_;
  std::unique_ptr<ChildProcess> client_;
};

// The program ends only once every task has ended, so its exit shows that the
// reader, the heartbeat, the listener and the HTTP proxy all stopped.
class ServerCloses : public LifecycleTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ServerCloses, EndsTheProgram) {
  const bool http = GetParam();
  const auto ports =
      StartRunningClientWith(http ? std::vector<std::string>{"--http", "--http-addr", "127.0.0.1:0"}
                                  : std::vector<std::string>{});
  ASSERT_EQ(ports.size(), http ? 2u : 1u);
  // The SOCKS5 listener opened first.
  auto relay = Socks5Connect(ports[0], echo_->Port(), kLimit);
  ASSERT_TRUE(relay.socket.Valid()) << relay.error;
  ASSERT_TRUE(Echoes(relay.socket, "before"));

  server_->Process().Signal(SIGUSR1);  // the server closes every tunnel with a close frame

  // A supervisor must be able to tell a lost tunnel from a stop.
  ASSERT_EQ(client_->WaitExit(kLimit), 1) << client_->Err();
  const std::string err = client_->Err();
  // A close frame is the server's way of ending the tunnel: told, but no error.
  EXPECT_THAT(err, HasSubstr("level=info msg=\"the server closed the tunnel.\""));
  EXPECT_THAT(err, Not(HasSubstr("level=error")));
  // The listeners it closed say nothing.
  EXPECT_THAT(err, Not(HasSubstr("tcp accept error")));
  EXPECT_THAT(err, Not(HasSubstr("http: Server closed")));
  // The heartbeat was stopped, not failed.
  EXPECT_THAT(err, Not(HasSubstr("heartbeat ending")));
  // Its relay went with it, reset: a cut transfer must not look complete.
  std::string rest;
  const bool clean_end = relay.socket.ReadToEnd(rest);
  const int why = errno;
  EXPECT_FALSE(clean_end);
  EXPECT_EQ(why, ECONNRESET) << std::strerror(why);
}

INSTANTIATE_TEST_SUITE_P(Http, ServerCloses, ::testing::Bool(),
                         [](const auto& param_info) {
                           return std::string(param_info.param ? "WithHttp" : "WithoutHttp");
                         });

TEST_F(LifecycleTest, ServerKilledMidDownloadResetsTheApplicationAndExits1) {
  DownloadSource source(loop_.executor());
  const std::uint16_t port = StartRunningClient();
  ASSERT_NE(port, 0);
  auto download = Socks5Connect(port, source.Port(), kLimit);
  ASSERT_TRUE(download.socket.Valid()) << download.error;
  std::vector<std::uint8_t> part(1 << 20);
  ASSERT_TRUE(download.socket.ReadExactly(part));

  server_->Process().Signal(SIGKILL);
  std::string rest;
  const bool clean_end = download.socket.ReadToEnd(rest);
  const int why = errno;
  EXPECT_FALSE(clean_end) << "a cut download must not look complete";
  EXPECT_EQ(why, ECONNRESET) << std::strerror(why);
  EXPECT_EQ(client_->WaitExit(kLimit), 1) << client_->Err();
  EXPECT_THAT(client_->Err(), HasSubstr("level=error msg=\"error websocket read:"));
}

TEST_F(LifecycleTest, ReconnectKeepsTheProxyAcrossAServerRestartAndEndsOnAKeyRejection) {
  server_ = std::make_unique<LoopbackProcess>(std::vector<std::string>{"--key", "k1"});
  const std::string listen = "127.0.0.1:" + std::to_string(server_->Port());
  const auto ports = StartRunningClientWith({"-reconnect", "--key", "k1"});
  ASSERT_EQ(ports.size(), 1u);
  auto before = Socks5Connect(ports[0], echo_->Port(), kLimit);
  ASSERT_TRUE(before.socket.Valid()) << before.error;
  ASSERT_TRUE(Echoes(before.socket, "before"));

  const auto restart = [&](std::string key) {
    server_->Process().Signal(SIGKILL);
    server_->Process().WaitExit(kLimit);
    ASSERT_TRUE(
        client_->WaitForText(Stream::kErr, "msg=\"reconnecting to vantrel server.\"", kLimit))
        << client_->Err();
    server_ = std::make_unique<LoopbackProcess>(
        std::vector<std::string>{"--listen", listen, "--key", std::move(key)});
  };
  restart("k1");
  std::string rest;
  EXPECT_FALSE(before.socket.ReadToEnd(rest)) << "the cut relay is reset";
  ASSERT_TRUE(client_->WaitForOutput(
      Stream::kErr,
      [](std::string_view err) {
        constexpr std::string_view kConnected = "msg=\"connected to vantrel server.\"";
        const auto first = err.find(kConnected);
        return first != std::string_view::npos &&
               err.find(kConnected, first + 1) != std::string_view::npos;
      },
      kLimit))
      << client_->Err();
  // The same port, never closed, relays again.
  auto after = Socks5Connect(ports[0], echo_->Port(), kLimit);
  ASSERT_TRUE(after.socket.Valid()) << after.error << client_->Err();
  EXPECT_TRUE(Echoes(after.socket, "after"));

  restart("another key");
  EXPECT_EQ(client_->WaitExit(Millis(20000)), 1) << client_->Err();
  EXPECT_THAT(client_->Err(), HasSubstr("level=error msg=\"establishing connection error: "
                                        "websocket handshake failed: the server refused the "
                                        "connection key (HTTP 401 Unauthorized); the key came "
                                        "from -key"));
}

TEST_F(LifecycleTest, ReconnectFromTheFirstDialButAKeyRejectionAtStartEndsWith1) {
  server_ = std::make_unique<LoopbackProcess>(std::vector<std::string>{"--key", "k1"});
  client_ = StartClient({"--addr", "127.0.0.1:0", "--remote", server_->Url(), "-reconnect",
                         "--key", "wrong", "-tunnels", "2"});
  EXPECT_EQ(client_->WaitExit(kLimit), 1) << client_->Err();
  EXPECT_THAT(client_->Err(), HasSubstr("establishing connection error: "
                                        "websocket handshake failed: the server refused the "
                                        "connection key (HTTP 401 Unauthorized); the key came "
                                        "from -key"));
  EXPECT_THAT(client_->Err(), Not(HasSubstr("listening on local address")));
}

// A listening socket on an ephemeral loopback port, held for the test.
Socket TakenPort(std::uint16_t& port) {
  Socket taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(taken.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(taken.Fd(), 1) != 0 ||
      ::getsockname(taken.Fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Socket();
  }
  port = ntohs(addr.sin_port);
  return taken;
}

TEST_F(LifecycleTest, ReconnectBindsThePortsWhenTheServerIsNotUpYetAndServesOnceItIs) {
  std::uint16_t port = 0;
  TakenPort(port).Close();  // a port nobody listens on now
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  client_ = StartClient({"--addr", "127.0.0.1:0", "--remote", "ws://" + listen, "-reconnect"});
  const auto ports = WaitListening(*client_, kLimit);
  ASSERT_EQ(ports.size(), 1u) << client_->Err();
  EXPECT_THAT(client_->Err(), HasSubstr("level=error msg=\"establishing connection error: "));
  ASSERT_TRUE(client_->WaitForText(Stream::kErr, "msg=\"reconnecting to vantrel server.\"", kLimit));

  server_ = std::make_unique<LoopbackProcess>(std::vector<std::string>{"--listen", listen});
  ASSERT_TRUE(client_->WaitForText(Stream::kErr, "msg=\"connected to vantrel server.\"",
                                   Millis(20000)))
      << client_->Err();
  auto relay = Socks5Connect(ports[0], echo_->Port(), kLimit);
  ASSERT_TRUE(relay.socket.Valid()) << relay.error;
  EXPECT_TRUE(Echoes(relay.socket, "once the server is up"));
  EXPECT_TRUE(client_->Running());
}

// A local address that cannot be had ends the start before anything is dialled: the error is
// printed once and names the flag, and the server never sees a connection.
TEST_F(LifecycleTest, LocalAddressThatCannotBeHadFailsTheStartBeforeAnyDial) {
  std::uint16_t port = 0;
  Socket taken = TakenPort(port);
  ASSERT_TRUE(taken.Valid());
  const std::string busy = "127.0.0.1:" + std::to_string(port);
  // The server: a socket that listens and never accepts, so a dial would wait in its queue.
  std::uint16_t server_port = 0;
  Socket server = TakenPort(server_port);
  ASSERT_TRUE(server.Valid());
  const std::string remote = "ws://127.0.0.1:" + std::to_string(server_port) + "/";
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string error;  // how the last line begins
  };
  const Case cases[] = {
      {"SOCKS5 port busy", {"--addr", busy}, "-addr: listen tcp " + busy + ": bind: "},
      {"HTTP port busy",
       {"--addr", "127.0.0.1:0", "--http", "--http-addr", busy},
       "-http-addr: listen tcp " + busy + ": bind: "},
      {"status port busy",
       {"--addr", "127.0.0.1:0", "--status-addr", busy},
       "-status-addr: listen tcp " + busy + ": bind: "},
      {"no port", {"--addr", "1080"}, "-addr: listen tcp 1080: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto flags = c.flags;
    flags.insert(flags.end(), {"--remote", remote});
    client_ = StartClient(flags);
    const auto status = client_->WaitExit(kLimit);
    ASSERT_TRUE(status) << "still running: " << client_->Err();
    EXPECT_EQ(*status, 1);
    const std::string err = client_->Err();
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), ::testing::StartsWith(c.error));
    if (c.error.ends_with("bind: ")) {
      EXPECT_THAT(lines.back(), HasSubstr("ddress already in use"));
    }
    EXPECT_EQ(err.find(c.error), err.rfind(c.error)) << "said more than once: " << err;
    EXPECT_THAT(err, Not(HasSubstr("connecting to vantrel server.")));
    EXPECT_THAT(err, Not(HasSubstr(kListeningText)));
    pollfd queued{server.Fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&queued, 1, 0), 0) << "the server was dialled";
  }
}

// Every way the client ends, each with applications in the middle of a
// download: one that never ends, one of a known size and one that never ends
// on a direct route (on a pool, two endless ones, one on each tunnel).
// Whatever is live when the client gives up
// on it is reset; a download may end cleanly only when it is complete.
enum class Ending { kSigterm, kSighup, kSecondSigint, kLostTunnelOfAPool };

struct EndingCase {
  const char* name;
  Ending how;
  int status;   // the exit status
  bool drains;  // the ports close at once and live connections may finish for the drain limit
};

const EndingCase kEndings[] = {
    {"Sigterm", Ending::kSigterm, 0, true},
    {"Sighup", Ending::kSighup, 0, true},
    {"SecondSigint", Ending::kSecondSigint, 0, false},
    {"LostTunnelOfAPool", Ending::kLostTunnelOfAPool, 1, false},
};

class EndingMidDownload : public LifecycleTest, public ::testing::WithParamInterface<EndingCase> {
};

TEST_P(EndingMidDownload, ResetsWhatIsLiveAndNeverEndsADownloadShort) {
  using namespace std::chrono_literals;
  const EndingCase& c = GetParam();
  const bool pool = c.how == Ending::kLostTunnelOfAPool;
  constexpr std::size_t kBody = 8 << 20;
  constexpr std::size_t kFirstPart = 1 << 20;
  DownloadSource endless(loop_.executor());
  DownloadSource sized(loop_.executor(), kBody);
  DownloadSource direct(loop_.executor(), std::nullopt, "127.0.0.2");
  std::unique_ptr<CuttablePath> path;
  std::vector<std::uint16_t> ports;
  if (pool) {
    path = std::make_unique<CuttablePath>(loop_.executor(), server_->Port());
    client_ = StartClient({"--addr", "127.0.0.1:0", "--remote", path->Url(), "-tunnels", "2"});
    ports = WaitListening(*client_, kLimit);
    ASSERT_EQ(ports.size(), 1u) << client_->Err();
  } else {
    ports = StartRunningClientWith({"--http", "--http-addr", "127.0.0.1:0", "--status-addr",
                                    "127.0.0.1:0", "-bypass", "127.0.0.2"});
    ASSERT_EQ(ports.size(), 3u) << client_->Err();  // SOCKS5, HTTP, status
  }
  std::vector<Socks5Result> apps;
  apps.push_back(Socks5Connect(ports[0], endless.Port(), kLimit));
  apps.push_back(Socks5Connect(ports[0], pool ? endless.Port() : sized.Port(), kLimit));
  if (!pool) apps.push_back(Socks5ConnectDirect(ports[0], direct.Port()));
  const auto has_end = [&](std::size_t i) { return !pool && i == 1; };
  for (auto& app : apps) {
    ASSERT_TRUE(app.socket.Valid()) << app.error;
    std::vector<std::uint8_t> part(kFirstPart);
    ASSERT_TRUE(app.socket.ReadExactly(part));
  }
  if (pool) {
    // One download on each tunnel.
    const auto down = path->CarriedDown();
    ASSERT_EQ(down.size(), 2u);
    for (const auto bytes : down) EXPECT_GE(bytes, kFirstPart);
  }

  std::vector<std::future<DownloadEnd>> ends;
  for (auto& app : apps) {
    ends.push_back(std::async(std::launch::async, [&app] { return ReadDownload(app.socket); }));
  }
  switch (c.how) {
    case Ending::kSigterm:
      client_->Signal(SIGTERM);
      break;
    case Ending::kSighup:
      client_->Signal(SIGHUP);
      break;
    case Ending::kSecondSigint:
      client_->Signal(SIGINT);
      ASSERT_TRUE(client_->WaitForText(Stream::kErr, kForceExitNotice, kLimit)) << client_->Err();
      client_->Signal(SIGINT);
      break;
    case Ending::kLostTunnelOfAPool:
      path->Cut();
      break;
  }
  const auto ending = std::chrono::steady_clock::now();
  if (c.drains) {
    ASSERT_TRUE(client_->WaitForText(Stream::kErr, kForceExitNotice, kLimit)) << client_->Err();
    for (const auto port : ports) {
      EXPECT_TRUE(testing::WaitFor([&] { return !ConnectLoopback(port, kLimit).Valid(); }, 2000ms))
          << "port " << port << " still accepts";
    }
  }
  std::vector<DownloadEnd> got;
  for (auto& end : ends) got.push_back(end.get());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("download " + std::to_string(i));
    const DownloadEnd& end = got[i];
    if (end.clean) {
      EXPECT_TRUE(has_end(i)) << "an endless download ended cleanly after " << end.bytes;
      EXPECT_EQ(end.bytes, kBody - kFirstPart) << "a short clean end";
    } else {
      EXPECT_EQ(end.error, ECONNRESET) << std::strerror(end.error);
    }
    if (c.drains) {
      // The drain lets the one that ends finish, and holds the other until its limit.
      if (has_end(i)) {
        EXPECT_TRUE(end.clean)
            << "ended by " << std::strerror(end.error) << " after " << end.bytes << " of "
            << kBody - kFirstPart << " bytes, "
            << std::chrono::duration_cast<std::chrono::milliseconds>(end.at - ending).count()
            << " ms into the drain, while the endless one on the same tunnel "
            << "took " << got[0].bytes << " bytes";
      }
      if (!has_end(i)) {
        EXPECT_GE(end.at - ending, 4s);
      }
    } else if (!end.clean) {
      // At once: neither after a drain nor after the other tunnel's close wait (5 s).
      EXPECT_LT(end.at - ending, 3s);
    }
  }
  EXPECT_EQ(client_->WaitExit(kLimit), c.status) << client_->Err();
}

INSTANTIATE_TEST_SUITE_P(Ways, EndingMidDownload, ::testing::ValuesIn(kEndings),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// With one tunnel and with four (a relay on each): the same stop.
class Interrupt : public LifecycleTest, public ::testing::WithParamInterface<int> {
 protected:
  // With the HTTP proxy and the status page on: every port must close.
  std::uint16_t StartWithRelays(std::vector<Socks5Result>& relays) {
    ports_ = StartRunningClientWith({"-tunnels", std::to_string(GetParam()), "--http",
                                     "--http-addr", "127.0.0.1:0", "--status-addr",
                                     "127.0.0.1:0"});
    if (ports_.size() != 3) return 0;
    const auto& ports = ports_;  // SOCKS5 opened first
    for (int i = 0; i < GetParam(); ++i) {
      relays.push_back(Socks5Connect(ports[0], echo_->Port(), kLimit));
      if (!relays.back().socket.Valid()) ADD_FAILURE() << relays.back().error;
    }
    return ports[0];
  }
  std::vector<std::uint16_t> ports_;
};

TEST_P(Interrupt, FirstStopsAfterTheLiveRelaysEnd) {
  std::vector<Socks5Result> relays;
  const std::uint16_t port = StartWithRelays(relays);
  ASSERT_NE(port, 0);
  for (auto& relay : relays) ASSERT_TRUE(Echoes(relay.socket, "before"));

  client_->Signal(SIGINT);
  ASSERT_TRUE(client_->WaitForText(Stream::kErr, kForceExitNotice, kLimit)) << client_->Err();

  // Every port closes (the notice is logged just before the stop begins),
  // but the live relays still carry bytes both ways.
  ASSERT_EQ(ports_[0], port);
  for (const auto open : ports_) {
    EXPECT_TRUE(testing::WaitFor([&] { return !ConnectLoopback(open, kLimit).Valid(); }, kLimit))
        << "port " << open << " still accepts";
  }
  for (auto& relay : relays) EXPECT_TRUE(Echoes(relay.socket, "after the interrupt"));
  EXPECT_TRUE(client_->Running());

  for (auto& relay : relays) {
    EXPECT_TRUE(client_->Running()) << "a relay is still live";
    relay.socket.Close();
  }
  EXPECT_EQ(client_->WaitExit(kLimit), 0) << client_->Err();
  // A stop asked for is no failure. (A probe above that was accepted just
  // before the listener closed ends without a request, and says so.)
  std::istringstream err(client_->Err());
  for (std::string line; std::getline(err, line);) {
    if (line.find("reply error: End of file") != std::string::npos) continue;
    EXPECT_THAT(line, Not(HasSubstr("level=error")));
  }
}

TEST_P(Interrupt, SecondExitsAtOnce) {
  std::vector<Socks5Result> relays;
  ASSERT_NE(StartWithRelays(relays), 0);
  for (auto& relay : relays) ASSERT_TRUE(Echoes(relay.socket, "held"));

  client_->Signal(SIGINT);
  ASSERT_TRUE(client_->WaitForText(Stream::kErr, kForceExitNotice, kLimit)) << client_->Err();
  for (auto& relay : relays) EXPECT_TRUE(Echoes(relay.socket, "still held"));
  client_->Signal(SIGINT);

  EXPECT_EQ(client_->WaitExit(kLimit), 0) << client_->Err();
  // The relays we still hold open were cut by the exit.
  for (auto& relay : relays) {
    std::string rest;
    relay.socket.ReadToEnd(rest);
    EXPECT_EQ(rest, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Tunnels, Interrupt, ::testing::Values(1, 4),
                         [](const auto& param_info) {
                           return std::to_string(param_info.param) + "Tunnels";
                         });

}  // namespace
}  // namespace vantrel::e2e

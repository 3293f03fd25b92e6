// A client with several tunnels against the loopback server serving each
// WebSocket on a loop of its own: connections spread over the tunnels and
// relay in parallel, and a lost tunnel costs only its own connections.
#include "client/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/change_signal.hpp"
#include "support/support.hpp"
#include "tools/loopback/loopback_server.hpp"

#include <boost/url/parse.hpp>

#include <array>
#include <poll.h>
#include <cerrno>
#include <random>
#include <thread>

namespace vantrel::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr e2e::Millis kLimit{10000};
constexpr std::size_t kChunk = 64 * 1024;

using Capture = testing::LogCapture;

// Bytes that differ per connection and per round, so a byte of another
// connection or a reordered chunk shows.
std::vector<std::uint8_t> Pattern(std::uint32_t seed, std::size_t n) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// One round: a chunk out, the same chunk back.
bool EchoRound(e2e::Socket& s, std::uint32_t seed) {
  const auto sent = Pattern(seed, kChunk);
  std::vector<std::uint8_t> got(kChunk);
  return s.WriteAll(sent) && s.ReadExactly(got) && got == sent;
}

class PoolTest : public ::testing::Test {
 protected:
  static constexpr int kTunnels = 4;

  void SetUp() override {
    previous_ = log::SetOutput(capture_);
    tools::loopback::LoopbackOptions options;
    options.listen = "127.0.0.1:0";
    for (auto& loop : server_loops_) options.session_loops.push_back(loop.executor());
    server_ = std::make_unique<tools::loopback::LoopbackServer>(server_loop_.executor(), options);
    testing::RunOn<void>(server_loop_, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(server_->Listen());
      Spawn(server_loop_.executor(), server_->Serve(), "loopback");
      co_return;
    });
  }
  void TearDown() override {
    if (instance_) instance_->Stop(false);
    instance_.reset();
    server_->Stop();
    log::SetOutput(previous_);
  }

  void StartClient(bool reconnect, bool http = false) {
    Periods periods;
    periods.first_retry = 20ms;
    periods.max_retry = 50ms;
    Options o;
    o.remote = "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/ws";
    o.local_socks5_addr = "127.0.0.1:0";
    o.tunnels = kTunnels;
    o.http_enabled = http;
    o.local_http_addr = "127.0.0.1:0";
    instance_ = std::make_shared<ClientInstance>(periods);
    if (reconnect) instance_->EnableReconnect();
    instance_->OnEnded([ended = ended_] { ended->Notify(); });
    const auto soon = std::chrono::steady_clock::now() + 10s;
    ASSERT_TRUE(instance_->Connect(o, soon));
    ASSERT_TRUE(instance_->NegotiateVersion(soon, o.remote));
    ASSERT_TRUE(instance_->Start(o));
    auto ports = e2e::ListeningPorts(::getpid());
    std::erase(ports, server_->Port());
    std::erase(ports, echo_.Port());
    socks_port_ = e2e::Socks5PortOf(ports);
    ASSERT_NE(socks_port_, 0);
    if (http) {
      std::erase(ports, socks_port_);
      ASSERT_EQ(ports.size(), 1u);
      http_port_ = ports.front();
    }
  }

  // A CONNECT through the HTTP port to the echo server, its answer read.
  e2e::Socket HttpConnect() {
    auto s = e2e::ConnectLoopback(http_port_, kLimit);
    const std::string target = "127.0.0.1:" + std::to_string(echo_.Port());
    EXPECT_TRUE(s.WriteAll("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    EXPECT_EQ(ReadHead(s), "HTTP/1.1 200 Connection established\r\n\r\n");
    return s;
  }

  // A plain request to the echo server with a body of `size` bytes, its head
  // sent (to the HTTP port, or to `port`); the echo server sends back the head
  // as forwarded, then the body.
  e2e::Socket HttpPost(std::size_t size, std::uint16_t port = 0) {
    auto s = e2e::ConnectLoopback(port != 0 ? port : http_port_, kLimit);
    const std::string host = "127.0.0.1:" + std::to_string(echo_.Port());
    EXPECT_TRUE(s.WriteAll("POST http://" + host + "/up HTTP/1.1\r\nHost: " + host +
                           "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"));
    const std::string echoed = ReadHead(s);
    EXPECT_THAT(echoed, ::testing::StartsWith("POST /up HTTP/1.1\r\n"));
    return s;
  }

  // Everything up to and with the first empty line.
  static std::string ReadHead(e2e::Socket& s) {
    std::string head;
    std::array<std::uint8_t, 1> byte{};
    while (!head.ends_with("\r\n\r\n") && s.ReadExactly(byte)) head += static_cast<char>(byte[0]);
    return head;
  }

  // `n` relays, opened one after the other.
  std::vector<e2e::Socket> OpenRelays(int n) {
    std::vector<e2e::Socket> relays;
    for (int i = 0; i < n; ++i) {
      auto r = e2e::Socks5Connect(socks_port_, echo_.Port(), kLimit);
      EXPECT_TRUE(r.socket.Valid()) << r.error;
      relays.push_back(std::move(r.socket));
    }
    return relays;
  }

  std::vector<std::uint64_t> StreamsPerTunnel() {
    std::vector<std::uint64_t> streams;
    for (const auto& load : instance_->Loads()) streams.push_back(load.streams);
    return streams;
  }

  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  // Bumped when the client has ended; shared with the client's end hook.
  std::shared_ptr<testing::ChangeSignal> ended_ = std::make_shared<testing::ChangeSignal>();
  std::shared_ptr<log::Output> previous_;
  EventLoop echo_loop_;
  testing::EchoServer echo_{echo_loop_.executor()};
  // The accepting loop goes first: it accepts onto the others.
  std::array<EventLoop, kTunnels> server_loops_;
  EventLoop server_loop_;
  std::unique_ptr<tools::loopback::LoopbackServer> server_;
  std::shared_ptr<ClientInstance> instance_;
  std::uint16_t socks_port_ = 0;
  std::uint16_t http_port_ = 0;
};

TEST_F(PoolTest, ConnectionsSpreadOverTheTunnelsAndRelayInParallelByteForByte) {
  StartClient(false);
  EXPECT_EQ(server_->Handshakes().size(), std::size_t{kTunnels}) << "one WebSocket per tunnel";
  auto relays = OpenRelays(2 * kTunnels);
  // Each was placed on a tunnel with the fewest streams: two each.
  EXPECT_EQ(StreamsPerTunnel(), std::vector<std::uint64_t>(kTunnels, 2));

  constexpr int kRounds = 16;  // 1 MiB each way per connection
  std::vector<int> rounds_done(relays.size(), 0);
  std::vector<std::thread> apps;
  for (std::size_t i = 0; i < relays.size(); ++i) {
    apps.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        if (!EchoRound(relays[i], static_cast<std::uint32_t>(i * 1000 + r))) return;
        ++rounds_done[i];
      }
    });
  }
  for (auto& t : apps) t.join();
  EXPECT_EQ(rounds_done, std::vector<int>(relays.size(), kRounds));

  relays.clear();
  // The tunnels' stream counts change without an event to wait on: a bounded check.
  ASSERT_TRUE(testing::WaitFor([&] {
    return StreamsPerTunnel() == std::vector<std::uint64_t>(kTunnels, 0);
  })) << "every ended connection leaves its tunnel's count";
}

TEST_F(PoolTest, WithReconnectALostTunnelResetsOnlyItsConnectionsAndComesBack) {
  StartClient(true);
  auto relays = OpenRelays(kTunnels);
  ASSERT_EQ(StreamsPerTunnel(), std::vector<std::uint64_t>(kTunnels, 1));
  for (std::size_t i = 0; i < relays.size(); ++i) {
    ASSERT_TRUE(EchoRound(relays[i], static_cast<std::uint32_t>(i)));
  }

  ASSERT_TRUE(server_->CloseTunnel(2));
  // The one connection on that tunnel ends; the others go on with every byte right.
  std::size_t cut = 0, alive = 0;
  for (std::size_t i = 0; i < relays.size(); ++i) {
    if (EchoRound(relays[i], static_cast<std::uint32_t>(100 + i)) &&
        EchoRound(relays[i], static_cast<std::uint32_t>(200 + i))) {
      ++alive;
    } else {
      ++cut;
    }
  }
  EXPECT_EQ(cut, 1u);
  EXPECT_EQ(alive, std::size_t{kTunnels - 1});

  // It dials again on its own and serves again; the client never ended.
  ASSERT_TRUE(capture_->WaitUntil([&] { return capture_->Count("connected to vantrel server.") >= 1; }))
      << capture_->Text();
  EXPECT_EQ(server_->Handshakes().size(), std::size_t{kTunnels + 1});
  const std::string logs = capture_->Text();
  EXPECT_NE(logs.find(" of 4\""), std::string::npos) << "log lines name the tunnel\n" << logs;
  // A tunnel's live flag changes without an event to wait on: a bounded check.
  ASSERT_TRUE(testing::WaitFor([&] {
    const auto loads = instance_->Loads();
    return std::all_of(loads.begin(), loads.end(), [](const TunnelLoad& l) { return l.live; });
  }));
  auto again = OpenRelays(1);
  ASSERT_TRUE(again[0].Valid());
  EXPECT_TRUE(EchoRound(again[0], 7));
  EXPECT_FALSE(instance_->Ended());
  EXPECT_FALSE(instance_->Failed());
}

TEST_F(PoolTest, WithoutReconnectOneLostTunnelEndsTheClientAndResetsEveryRelay) {
  StartClient(false);
  auto relays = OpenRelays(kTunnels);
  for (std::size_t i = 0; i < relays.size(); ++i) {
    ASSERT_TRUE(EchoRound(relays[i], static_cast<std::uint32_t>(i)));
  }
  ASSERT_TRUE(server_->CloseTunnel(1));
  ASSERT_TRUE(ended_->WaitUntil([&] { return instance_->Ended(); })) << capture_->Text();
  EXPECT_TRUE(instance_->Failed());
  for (auto& relay : relays) {
    std::string rest;
    relay.ReadToEnd(rest);
    EXPECT_TRUE(rest.empty());
  }
  // The reason once: the other tunnels were closed by the client, not lost.
  EXPECT_EQ(capture_->Count("the server closed the tunnel."), 1u) << capture_->Text();
  // Tunnels dial at once, so which one the server accepted second is not fixed.
  EXPECT_THAT(capture_->Text(),
              ::testing::ContainsRegex("closed the tunnel.\" tunnel=\"[1-4] of 4\"\n"));
}

TEST_F(PoolTest, HttpPortRequestsSpreadOverTheTunnelsAndRelayInParallelByteForByte) {
  StartClient(false, true);
  constexpr int kEach = 2 * kTunnels;
  constexpr int kRounds = 8;
  std::vector<e2e::Socket> tunnelled, posted;
  for (int i = 0; i < kEach; ++i) tunnelled.push_back(HttpConnect());
  // Each body is a run of echo rounds; its head came back already. Every other one goes to the
  // SOCKS5 port, which passes plain requests to the HTTP proxy from whichever tunnel's loop
  // accepted them.
  for (int i = 0; i < kEach; ++i) {
    posted.push_back(HttpPost(kRounds * kChunk, i % 2 == 0 ? http_port_ : socks_port_));
  }
  // Each was placed on a tunnel with the fewest streams: four each.
  EXPECT_EQ(StreamsPerTunnel(), std::vector<std::uint64_t>(kTunnels, 4));

  std::vector<int> rounds_done(2 * kEach, 0);
  std::vector<std::thread> apps;
  for (int i = 0; i < 2 * kEach; ++i) {
    e2e::Socket& s = i < kEach ? tunnelled[i] : posted[i - kEach];
    apps.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        if (!EchoRound(s, static_cast<std::uint32_t>(i * 1000 + r))) return;
        ++rounds_done[i];
      }
    });
  }
  for (auto& t : apps) t.join();
  EXPECT_EQ(rounds_done, std::vector<int>(2 * kEach, kRounds));

  tunnelled.clear();
  posted.clear();
  // The tunnels' stream counts change without an event to wait on: a bounded check.
  ASSERT_TRUE(testing::WaitFor([&] {
    return StreamsPerTunnel() == std::vector<std::uint64_t>(kTunnels, 0);
  })) << "every ended connection leaves its tunnel's count";
}

TEST_F(PoolTest, WithReconnectALostTunnelResetsOnlyItsHttpPortConnections) {
  StartClient(true, true);
  // One CONNECT and then one plain request per tunnel, each plain one in the
  // middle of its body.
  std::vector<e2e::Socket> tunnelled, posted;
  for (int i = 0; i < kTunnels; ++i) tunnelled.push_back(HttpConnect());
  for (int i = 0; i < kTunnels; ++i) posted.push_back(HttpPost(3 * kChunk));
  ASSERT_EQ(StreamsPerTunnel(), std::vector<std::uint64_t>(kTunnels, 2));
  for (int i = 0; i < kTunnels; ++i) {
    ASSERT_TRUE(EchoRound(tunnelled[i], static_cast<std::uint32_t>(i)));
    ASSERT_TRUE(EchoRound(posted[i], static_cast<std::uint32_t>(10 + i)));
  }

  ASSERT_TRUE(server_->CloseTunnel(2));
  // The two connections on that tunnel end; the others go on with every byte right.
  const auto alive = [](std::vector<e2e::Socket>& conns, std::uint32_t seed) {
    std::vector<bool> on;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      on.push_back(EchoRound(conns[i], seed + static_cast<std::uint32_t>(i)) &&
                   EchoRound(conns[i], seed + 50 + static_cast<std::uint32_t>(i)));
    }
    return on;
  };
  const std::vector<bool> connects = alive(tunnelled, 100), posts = alive(posted, 200);
  EXPECT_EQ(std::count(connects.begin(), connects.end(), false), 1);
  EXPECT_EQ(std::count(posts.begin(), posts.end(), false), 1);
  EXPECT_FALSE(instance_->Ended());
}

TEST_F(PoolTest, StopEndsHttpPortConnectionsOnEveryTunnel) {
  StartClient(false, true);
  std::vector<e2e::Socket> conns;
  for (int i = 0; i < kTunnels; ++i) conns.push_back(HttpConnect());
  for (int i = 0; i < kTunnels; ++i) conns.push_back(HttpPost(2 * kChunk));
  ASSERT_EQ(StreamsPerTunnel(), std::vector<std::uint64_t>(kTunnels, 2));
  for (std::size_t i = 0; i < conns.size(); ++i) {
    ASSERT_TRUE(EchoRound(conns[i], static_cast<std::uint32_t>(i)));
  }
  instance_->Stop(false);
  EXPECT_TRUE(instance_->Ended());
  for (auto& c : conns) {
    // Ended by the stop, not left open: the next read sees the end at once.
    pollfd p{c.Fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(kLimit.count())), 1);
    std::string rest;
    c.ReadToEnd(rest);
    EXPECT_TRUE(rest.empty());
  }
}

}  // namespace
}  // namespace vantrel::client

// Every way a running client is stopped leaves nothing behind: once it has
// ended, every task it started has ended (the process's count of live tasks is
// back where it was) and every socket it opened is closed (the process holds
// as many as before), the loopback server's side of its tunnels included.
// Each case has a relay live when the stop comes, and checks how it ends: a
// drain lets it finish, anything else resets it at once.
//
// The C API case registers the process-wide plug-ins, so it runs last.
#include "client/client.hpp"

#include <gtest/gtest.h>

#include "capi/background.hpp"
#include "program_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"
#include "tools/loopback/loopback_server.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace vantrel::client {
namespace {

using testing::FreePort;

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kLimit = 10s;
constexpr std::string_view kForceExit = "press CTRL+C to force exit";

// The sockets this process holds open.
std::size_t OpenSockets() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

bool Echoes(e2e::Socket& s, std::string_view text) {
  if (!s.WriteAll(text)) return false;
  std::string back(text.size(), '\0');
  return s.ReadExactly({reinterpret_cast<std::uint8_t*>(back.data()), back.size()}) &&
         back == text;
}

// How a live relay ends: true for a clean end of file, false for a reset.
bool EndsCleanly(e2e::Socket& s) {
  std::string rest;
  return s.ReadToEnd(rest);
}

class StopPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = log::SetOutput(capture_);
    tools::loopback::LoopbackOptions options;
    options.listen = "127.0.0.1:0";
    options.record = false;
    server_ = std::make_unique<tools::loopback::LoopbackServer>(loop_.executor(), options);
    ASSERT_TRUE(RunSync<Outcome<void>>(loop_, [&]() -> asio::awaitable<Outcome<void>> {
      co_return server_->Listen();
    }));
    Spawn(loop_.executor(), server_->Serve(), "loopback");
    echo_ = std::make_unique<testing::EchoServer>(loop_.executor());
    tasks_before_ = LiveTasks();
    sockets_before_ = OpenSockets();
  }
  void TearDown() override {
    RunSync<void>(loop_, [&]() -> asio::awaitable<void> {
      server_->Stop();
      co_return;
    });
    log::SetOutput(previous_);
  }

  // A client with SOCKS5 on a free port and `tunnels` tunnels, started.
  std::unique_ptr<ClientInstance> StartClient(int tunnels = 1) {
    Options o;
    o.remote = "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/ws";
    socks_port_ = FreePort();
    o.local_socks5_addr = "127.0.0.1:" + std::to_string(socks_port_);
    o.tunnels = tunnels;
    auto client = std::make_unique<ClientInstance>();
    const Deadline soon = std::chrono::steady_clock::now() + kLimit;
    EXPECT_TRUE(client->Connect(o, soon));
    EXPECT_TRUE(client->NegotiateVersion(soon, "loopback"));
    EXPECT_TRUE(client->Start(o));
    return client;
  }
  e2e::Socket Relay() {
    auto relay = e2e::Socks5Connect(socks_port_, echo_->Port(), kLimit);
    EXPECT_TRUE(relay.socket.Valid()) << relay.error;
    EXPECT_TRUE(Echoes(relay.socket, "before the stop"));
    return std::move(relay.socket);
  }
  // Once the client has ended, while its loops still run: no task and no socket is left of it.
  void ExpectNothingLeft() {
    EXPECT_TRUE(WaitLiveTasks([&](std::size_t n) { return n == tasks_before_; }, kLimit))
        << LiveTasks() << " tasks live, " << tasks_before_ << " before the client started";
    EXPECT_EQ(OpenSockets(), sockets_before_);
    EXPECT_FALSE(e2e::ConnectLoopback(socks_port_, kLimit).Valid()) << "the port still accepts";
  }

  EventLoop loop_;
  std::unique_ptr<tools::loopback::LoopbackServer> server_;
  std::unique_ptr<testing::EchoServer> echo_;
  std::shared_ptr<testing::LogCapture> capture_ = std::make_shared<testing::LogCapture>();
  std::shared_ptr<log::Output> previous_;
  std::size_t tasks_before_ = 0;
  std::size_t sockets_before_ = 0;
  std::uint16_t socks_port_ = 0;
};

// Ctrl-C: the port closes, the live relay still carries bytes and ends as the
// application ends it; then the client is over.
TEST_F(StopPaths, InterruptDrainsTheLiveRelayThenEnds) {
  {
    auto client = StartClient();
    client->CatchInterrupt();
    e2e::Socket relay = Relay();
    auto waited = std::async(std::launch::async, [&] { client->Wait(); });
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(capture_->WaitUntil([&] { return capture_->Count(kForceExit) > 0; })) << capture_->Text();
    EXPECT_TRUE(Echoes(relay, "during the drain"));
    EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout) << "ended under a live relay";
    relay.Close();
    ASSERT_EQ(waited.wait_for(kLimit), std::future_status::ready);
    EXPECT_FALSE(client->Failed());
    ExpectNothingLeft();
  }
}

// A second stop during the drain (the second Ctrl-C posts the same stop, then
// ends the process) resets the live relay at once.
TEST_F(StopPaths, SecondStopDuringTheDrainResetsTheLiveRelay) {
  {
    auto client = StartClient();
    client->CatchInterrupt();
    e2e::Socket relay = Relay();
    auto waited = std::async(std::launch::async, [&] { client->Wait(); });
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(capture_->WaitUntil([&] { return capture_->Count(kForceExit) > 0; })) << capture_->Text();
    EXPECT_TRUE(Echoes(relay, "during the drain"));
    const auto stopped = std::chrono::steady_clock::now();
    client->Stop(false);
    EXPECT_FALSE(EndsCleanly(relay));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s) << "not at once";
    relay.Close();
    ASSERT_EQ(waited.wait_for(kLimit), std::future_status::ready);
    ExpectNothingLeft();
  }
}

// One tunnel of a pool is lost (without reconnecting): the client ends as
// failed, and the relay on the other tunnel is reset at once.
TEST_F(StopPaths, LostTunnelOfAPoolResetsTheOtherTunnelsRelays) {
  {
    auto client = StartClient(2);
    ASSERT_EQ(client->TunnelCount(), 2u);
    // The least busy tunnel takes each: one relay on each tunnel.
    e2e::Socket first = Relay();
    e2e::Socket second = Relay();
    for (const TunnelLoad& load : client->Loads()) EXPECT_EQ(load.streams, 1u);
    const auto lost = std::chrono::steady_clock::now();
    ASSERT_TRUE(server_->CloseTunnel(0));
    EXPECT_FALSE(EndsCleanly(first));
    EXPECT_FALSE(EndsCleanly(second));
    EXPECT_LT(std::chrono::steady_clock::now() - lost, 3s) << "not at once";
    first.Close();
    second.Close();
    client->Wait();
    EXPECT_TRUE(client->Failed());
    ExpectNothingLeft();
  }
}

// The C API's stop (StopClientWrapper, which the desktop's Stop button calls
// too) resets the live relay at once and returns once the client has ended.
TEST_F(StopPaths, CApiStopResetsTheLiveRelayAndEnds) {
  socks_port_ = FreePort();
  const std::string config = "{\"remote\": \"ws://127.0.0.1:" + std::to_string(server_->Port()) +
                             "/ws\", \"addr\": \"127.0.0.1:" + std::to_string(socks_port_) +
                             "\", \"http\": false}";
  auto options = capi::OptionsFromConfig(config);
  ASSERT_TRUE(options) << options.error().text;
  {
    capi::TaskHandles task;
    const auto started = task.Start(*options, plugins::vpn::GatewayPlugin());
    ASSERT_TRUE(started) << started.error().text;
    e2e::Socket relay = Relay();
    task.Stop();
    EXPECT_FALSE(EndsCleanly(relay));
    relay.Close();
    EXPECT_EQ(task.StatusJson(), "{\"state\":\"stopped\"}");
    ExpectNothingLeft();
  }
}

}  // namespace
}  // namespace vantrel::client

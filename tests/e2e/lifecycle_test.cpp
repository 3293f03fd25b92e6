// How the running `vantrel client` ends: when the server closes the WebSocket,
// when its SOCKS5 address is taken, and on the interrupt signal (the first
// waits for live relays, the second ends the program at once).
#include "program_fixtures.hpp"
#include "support/support.hpp"

#include "common/async.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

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
    client_ = StartClient({"--addr", "127.0.0.1:0", "--remote", server_->Url()});
    const auto ports = WaitListening(*client_, kLimit);
    if (ports.size() != 1) {
      ADD_FAILURE() << "the client did not come up: " << client_->Err();
      return 0;
    }
    return ports[0];
  }

  EventLoop loop_;
  std::unique_ptr<testing::EchoServer> echo_;
  std::unique_ptr<LoopbackProcess> server_;
  std::unique_ptr<ChildProcess> client_;
};

TEST_F(LifecycleTest, ServerClosingTheWebSocketEndsTheProgram) {
  const std::uint16_t port = StartRunningClient();
  ASSERT_NE(port, 0);
  auto relay = Socks5Connect(port, echo_->Port(), kLimit);
  ASSERT_TRUE(relay.socket.Valid()) << relay.error;

  server_->Process().Signal(SIGUSR1);  // the server closes every tunnel with a close frame

  ASSERT_EQ(client_->WaitExit(kLimit), 0) << client_->Err();
  EXPECT_THAT(client_->Err(), HasSubstr("level=error msg=\"error websocket read:"));
  // Its relay went with it.
  std::string rest;
  EXPECT_TRUE(relay.socket.ReadToEnd(rest));
  EXPECT_EQ(rest, "");
}

TEST_F(LifecycleTest, Socks5AddressInUseEndsTheClientWithTheBindError) {
  // Hold a listening socket on an ephemeral port.
  Socket taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(taken.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken.Fd(), 1), 0);
  ASSERT_EQ(::getsockname(taken.Fd(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  client_ = StartClient({"--addr", address, "--remote", server_->Url()});
  const auto status = client_->WaitExit(kLimit);
  ASSERT_TRUE(status) << "still running: " << client_->Err();
  EXPECT_NE(*status, 0);
  const std::string err = client_->Err();
  EXPECT_THAT(err, HasSubstr("level=error msg="));
  EXPECT_THAT(err, HasSubstr("ddress already in use"));
  EXPECT_THAT(err, Not(HasSubstr(kListeningText)));
  // The WebSocket was closed, not just dropped.
  const auto closed = server_->WaitForEvent("closed", kLimit);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("code").as_int64(), 1000);
}

TEST_F(LifecycleTest, FirstInterruptStopsAfterTheLiveRelayEnds) {
  const std::uint16_t port = StartRunningClient();
  ASSERT_NE(port, 0);
  auto relay = Socks5Connect(port, echo_->Port(), kLimit);
  ASSERT_TRUE(relay.socket.Valid()) << relay.error;
  ASSERT_TRUE(Echoes(relay.socket, "before"));

  client_->Signal(SIGINT);
  ASSERT_TRUE(client_->WaitForText(Stream::kErr, kForceExitNotice, kLimit)) << client_->Err();

  // The listener closes (the notice is logged just before the stop begins),
  // but the live relay still carries bytes both ways.
  EXPECT_TRUE(testing::WaitFor([&] { return !ConnectLoopback(port, kLimit).Valid(); }, kLimit));
  EXPECT_TRUE(Echoes(relay.socket, "after the interrupt"));
  EXPECT_TRUE(client_->Running());

  relay.socket.Close();
  EXPECT_EQ(client_->WaitExit(kLimit), 0) << client_->Err();
}

TEST_F(LifecycleTest, SecondInterruptExitsAtOnce) {
  const std::uint16_t port = StartRunningClient();
  ASSERT_NE(port, 0);
  auto relay = Socks5Connect(port, echo_->Port(), kLimit);
  ASSERT_TRUE(relay.socket.Valid()) << relay.error;
  ASSERT_TRUE(Echoes(relay.socket, "held"));

  client_->Signal(SIGINT);
  ASSERT_TRUE(client_->WaitForText(Stream::kErr, kForceExitNotice, kLimit)) << client_->Err();
  EXPECT_TRUE(Echoes(relay.socket, "still held"));
  client_->Signal(SIGINT);

  EXPECT_EQ(client_->WaitExit(kLimit), 0) << client_->Err();
  // The relay we still hold open was cut by the exit.
  std::string rest;
  relay.socket.ReadToEnd(rest);
  EXPECT_EQ(rest, "");
}

}  // namespace
}  // namespace vantrel::e2e

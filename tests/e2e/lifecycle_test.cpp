// How the running `vantrel client` ends: when the server closes the WebSocket,
// when its SOCKS5 address is taken, and on the interrupt signal (the first
// waits for live relays, the second ends the program at once).
#include "program_fixtures.hpp"
#include "support/support.hpp"

#include "common/event_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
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
  EXPECT_THAT(err, HasSubstr("level=error msg=\"error websocket read:"));
  if (http) {
    EXPECT_THAT(err, HasSubstr("level=error msg=\"http: Server closed\""));
  }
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

class AddressInUse : public LifecycleTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AddressInUse, EndsTheClientWithTheBindError) {
  const bool http_taken = GetParam();
  std::uint16_t port = 0;
  Socket taken = TakenPort(port);
  ASSERT_TRUE(taken.Valid());
  const std::string address = "127.0.0.1:" + std::to_string(port);

  if (http_taken) {
    client_ = StartClient({"--addr", "127.0.0.1:0", "--http", "--http-addr", address, "--remote",
                           server_->Url()});
  } else {
    client_ = StartClient({"--addr", address, "--remote", server_->Url()});
  }
  const auto status = client_->WaitExit(kLimit);
  ASSERT_TRUE(status) << "still running: " << client_->Err();
  EXPECT_EQ(*status, 1);
  const std::string err = client_->Err();
  // Logged at error level, and the same text is the program's last line.
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  const std::string& bind_error = lines.back();
  EXPECT_THAT(bind_error, HasSubstr("ddress already in use"));
  EXPECT_THAT(bind_error, HasSubstr(address));
  EXPECT_THAT(err, HasSubstr("level=error msg=\"" + bind_error + "\""));
  EXPECT_THAT(err, Not(HasSubstr(kListeningText)));
  // The WebSocket was closed, not just dropped.
  const auto closed = server_->WaitForEvent("closed", kLimit);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("code").as_int64(), 1000);
}

INSTANTIATE_TEST_SUITE_P(Which, AddressInUse, ::testing::Bool(),
                         [](const auto& param_info) {
                           return std::string(param_info.param ? "HttpAddress" : "Socks5Address");
                         });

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

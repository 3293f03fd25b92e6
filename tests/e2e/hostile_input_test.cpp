// The running `vantrel client` against hostile local input and its start-up log: an oversized
// request head gets 431 and the process lives; targets that are not UTF-8 are refused before
// they reach the tunnel; the server URL's password never appears in the log; a listener other
// machines can reach is warned about.
#include "program_fixtures.hpp"
#include "support/support.hpp"

#include "common/event_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <csignal>

namespace vantrel::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Stream = ChildProcess::Stream;

constexpr Millis kLimit{10000};

// Searched for byte for byte in the client's log, so it has to change together with the client's
// wording.
constexpr std::string_view kReachable =
    "the local proxy is reachable from other machines without authentication; to keep it local, "
    "listen on a loopback address";

class HostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    echo_ = std::make_unique<testing::EchoServer>(loop_.executor());
    server_ = std::make_unique<LoopbackProcess>();
  }
  // The client goes before the server it is connected to, and the echo server goes before the loop
  // that gave it its executor is halted.
  void TearDown() override {
    client_.reset();
    server_.reset();
    echo_.reset();
    loop_.Halt();
  }

  // Starts the client with SOCKS5 (and CONNECT) on one port and the plain HTTP proxy on another.
  void StartBoth() {
    client_ = StartClient({"--addr", "127.0.0.1:0", "--http", "--http-addr", "127.0.0.1:0",
                           "--remote", server_->Url()});
    const auto ports = WaitListening(*client_, kLimit);
    ASSERT_EQ(ports.size(), 2u) << client_->Err();
    // The SOCKS5 port answers a greeting with 05 00.
    for (auto port : ports) {
      // The order of the ports is not relied on, so each one gets a greeting. The HTTP proxy may
      // answer nothing or something that does not start with 5; the short limit keeps a silent
      // port from stalling the test.
      Socket s = ConnectLoopback(port, Millis(2000));
      std::uint8_t answer[2] = {0, 0};
      if (s.WriteAll(Socks5Greeting()) && s.ReadExactly(answer) && answer[0] == 5) socks_ = port;
    }
    ASSERT_NE(socks_, 0);
    http_ = ports[0] == socks_ ? ports[1] : ports[0];
  }

  // A relay to the echo server through SOCKS5 that has carried one round trip.
  Socket OpenRelay() {
    auto relay = Socks5Connect(socks_, echo_->Port(), kLimit);
    EXPECT_TRUE(relay.socket.Valid()) << relay.error;
    ExpectEcho(relay.socket, "first");
    // A member of a local is not moved implicitly on return, and the socket owns its descriptor,
    // so the move is spelled out.
    return std::move(relay.socket);
  }

  static void ExpectEcho(Socket& s, std::string_view text) {
    ASSERT_TRUE(s.WriteAll(text));
    std::string back(text.size(), '\0');
    ASSERT_TRUE(s.ReadExactly({reinterpret_cast<std::uint8_t*>(back.data()), back.size()}));
    EXPECT_EQ(back, text);
  }

  int EstCount() const {
    return static_cast<int>(server_->Established().size());
  }

  EventLoop loop_;
  std::unique_ptr<testing::EchoServer> echo_;
  std::unique_ptr<LoopbackProcess> server_;
  std::unique_ptr<ChildProcess> client_;
  std::uint16_t socks_ = 0;
  std::uint16_t http_ = 0;
};

TEST_F(HostileInputTest, OversizedRequestHeadGets431AndEverythingElseGoesOn) {
  StartBoth();
  Socket relay = OpenRelay();
  // Request line, Host line, field name and line ends add 60 bytes to the first value, so the head
  // is 65,594 bytes although the value itself stays below 65,536.
  const std::pair<const char*, std::string> cases[] = {
      {"field value of 65,534 bytes",
       "GET http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(65534, 'v') +
           "\r\n\r\n"},
      {"field name of 70,000 bytes",
       "GET http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(70000, 'n') +
           ": v\r\n\r\n"},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    Socket s = ConnectLoopback(http_, kLimit);
    ASSERT_TRUE(s.WriteAll(request));
    std::string answer;
    // True only if the client closes in order after its answer; a reset would make it false.
    EXPECT_TRUE(s.ReadToEnd(answer));
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
    ASSERT_TRUE(client_->Running()) << client_->Err();
  }
  // The relay beside it, new relays and the HTTP listener all still work.
  ExpectEcho(relay, "after the big heads");
  Socket second = OpenRelay();
  Socket plain = ConnectLoopback(http_, kLimit);
  ASSERT_TRUE(plain.WriteAll("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  std::string answer;
  EXPECT_TRUE(plain.ReadToEnd(answer));
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_EQ(EstCount(), 2);
}

TEST_F(HostileInputTest, TargetsThatAreNotUtf8AreRefusedAndTheTunnelLives) {
  StartBoth();
  Socket relay = OpenRelay();

  // SOCKS5 with the domain name ff fe 2e 78 ("\xff\xfe.x"), port 80.
  Socket socks = ConnectLoopback(socks_, kLimit);
  ASSERT_TRUE(socks.WriteAll(Socks5Greeting()));
  std::uint8_t selected[2] = {};
  ASSERT_TRUE(socks.ReadExactly(selected));
  const std::vector<std::uint8_t> request = {5, 1, 0, 3, 4, 0xff, 0xfe, '.', 'x', 0, 80};
  ASSERT_TRUE(socks.WriteAll(request));
  std::string rest;
  EXPECT_TRUE(socks.ReadToEnd(rest));
  EXPECT_EQ(rest, "");  // closed without a reply: nothing was tunnelled

  // CONNECT on either port: refused as the plain HTTP proxy refuses a bad target.
  for (const std::uint16_t port : {socks_, http_}) {
    Socket connect = ConnectLoopback(port, kLimit);
    ASSERT_TRUE(connect.WriteAll("CONNECT \xc3\x28.example:443 HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(connect.ReadToEnd(rest));
    EXPECT_THAT(rest, ::testing::StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  }
  // The tunnel still carries the old relay and opens new ones.
  ExpectEcho(relay, "still here");
  Socket second = OpenRelay();
  EXPECT_EQ(EstCount(), 2);
  EXPECT_FALSE(server_->WaitForEvent("closed", Millis(0)).has_value());

  // The refused requests are no errors; the stop sums them up, the last one's reason with its
  // bytes that are not UTF-8 escaped.
  relay.Close();
  second.Close();
  client_->Signal(SIGINT);
  EXPECT_EQ(client_->WaitExit(kLimit), 0) << client_->Err();
  EXPECT_THAT(client_->Err(), HasSubstr(R"(last reason="bad CONNECT target \"\xc3(.example:443\": )"
                                        R"(host name is not valid UTF-8")"));
  EXPECT_THAT(client_->Err(), Not(HasSubstr("level=error")));
  EXPECT_THAT(client_->Err(), Not(HasSubstr("\xc3\x28")));
}

TEST_F(HostileInputTest, TheServerPasswordIsMaskedInTheLog) {
  std::string url = server_->Url();
  url.insert(url.find("//") + 2, "alice:s3cret-pw@");
  client_ = StartClient({"--addr", "127.0.0.1:0", "--remote", url});
  ASSERT_EQ(WaitListening(*client_, kLimit).size(), 1u) << client_->Err();
  client_->Signal(SIGINT);
  // Waiting for the exit first makes the checks below cover the whole run, shutdown included.
  EXPECT_EQ(client_->WaitExit(kLimit), 0) << client_->Err();
  const std::string masked = "alice:xxxxx@127.0.0.1:" + std::to_string(server_->Port());
  EXPECT_THAT(client_->Err(), HasSubstr("msg=\"connecting to vantrel server.\" remote=\"ws://" +
                                        masked));
  EXPECT_THAT(client_->Err(), HasSubstr("msg=\"connected to vantrel server.\" remote=\"ws://" +
                                        masked));
  // Looks for a part of the password, so a partly masked one fails too.
  EXPECT_THAT(client_->Err(), Not(HasSubstr("s3cret")));
}

TEST_F(HostileInputTest, ListenersReachableFromOtherMachinesAreWarnedAbout) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::string> warnings;  // the hint of each warning, in order
  };
  const Case cases[] = {
      // The hint keeps the port the user gave.
      {"every interface", {"--addr", ":0"}, {"(--addr 127.0.0.1:0)"}},
      {"both on every interface",
       {"--addr", "0.0.0.0:0", "--http", "--http-addr", ":0"},
       {"(--addr 127.0.0.1:0)", "(--http-addr 127.0.0.1:0)"}},
      {"loopback only", {"--addr", "127.0.0.1:0", "--http", "--http-addr", "127.0.0.1:0"}, {}},
      {"IPv6 loopback", {"--addr", "[::1]:0"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto flags = c.flags;
    flags.insert(flags.end(), {"--remote", server_->Url()});
    client_ = StartClient(flags);
    const auto ports = WaitListening(*client_, kLimit);
    if (ports.empty() && std::string(c.name) == "IPv6 loopback") continue;  // no IPv6 here
    ASSERT_FALSE(ports.empty()) << client_->Err();
    const std::string err = client_->Err();
    std::size_t count = 0;
    for (auto at = err.find(kReachable); at != std::string::npos;
         at = err.find(kReachable, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, c.warnings.size()) << err;
    for (const auto& hint : c.warnings) {
      EXPECT_THAT(err, HasSubstr("level=warning msg=\"" + std::string(kReachable) + " " + hint))
          << err;
    }
    client_->Signal(SIGINT);
    EXPECT_EQ(client_->WaitExit(kLimit), 0) << client_->Err();
  }
}

}  // namespace
}  // namespace vantrel::e2e

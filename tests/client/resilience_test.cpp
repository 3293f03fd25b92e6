// A running client instance under a server that freezes, dies or comes back:
// silence detection, resets of cut relays, and reconnecting with its refusals.
// The server is the loopback server program, so it can be frozen (SIGSTOP:
// its TCP connections stay open, nothing is read or answered) and killed.
#include "client/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program_fixtures.hpp"
#include "status/monitor.hpp"
#include "support/log_capture.hpp"
#include "support/change_signal.hpp"
#include "support/support.hpp"

#include <boost/url/parse.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

namespace vantrel::client {
namespace {

using testing::FreePort;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Bounds the waits on sockets, log lines and the client's end, so a hang fails the test after ten
// seconds.
constexpr e2e::Millis kLimit{10000};

using Capture = testing::LogCapture;

// Reads until the peer ends the stream: its bytes, and the errno of a failed
// read (0 for an orderly end).
struct Ending {
  std::string bytes;
  int error = 0;
};
Ending ReadToEnd(e2e::Socket& s) {
  Ending out;
  // errno is taken right after the failed read, before another call can overwrite it. This is how
  // the tests tell a reset (ECONNRESET) from an orderly end (0).
  if (!s.ReadToEnd(out.bytes)) out.error = errno;
  return out;
}

// Exactly as many bytes are read back as were sent, so the connection is left with nothing pending
// and the next call starts at its own text.
bool Echoes(e2e::Socket& s, std::string_view text) {
  std::string got(text.size(), '\0');
  return s.WriteAll(text) &&
         s.ReadExactly({reinterpret_cast<std::uint8_t*>(got.data()), got.size()}) && got == text;
}

// The server is a separate process while the client and the echo server run inside the test. The
// tests therefore act on the server by signals and watch the client through its log, its state and
// its local ports.
class Resilience : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = log::SetOutput(capture_); }
  void TearDown() override {
    // StartClient puts "secret" in the typed address as the password, so this checks after each
    // test that no log line printed it.
    EXPECT_THAT(capture_->Text(), Not(HasSubstr("secret")));
    // The stop comes before the log output is restored, so what the client logs while stopping
    // still goes to the capture. The instance is null when a test has already reset it.
    if (instance_) instance_->Stop(false);
    instance_.reset();
    log::SetOutput(previous_);
  }

  // The loopback server program on `port` (0: any), with its extra flags.
  void StartServer(std::uint16_t port, std::vector<std::string> flags = {}) {
    if (port != 0) flags.insert(flags.begin(), {"--listen", "127.0.0.1:" + std::to_string(port)});
    // The new process is created before the old object is destroyed, so a restart on the same port
    // needs KillServer first.
    server_ = std::make_unique<e2e::LoopbackProcess>(std::move(flags), false);
  }
  void KillServer() {
    server_->Process().Signal(SIGKILL);
    // Waiting for the exit makes sure the old listener is gone before a test starts another server
    // on that port.
    server_->Process().WaitExit(kLimit);
  }

  // A client against the server with the given periods, running.
  void StartClient(Periods periods, bool reconnect, std::string key = {}, int tunnels = 1) {
    // The client dials this plain URL; the typed form with the password only goes to
    // NegotiateVersion, which is how log lines come to show the masked form.
    url_ = server_->Url("ws", "/ws");
    // The address as the user typed it names the server in log lines, its password masked.
    const std::string authority = "127.0.0.1:" + std::to_string(server_->Port());
    typed_ = "ws://user:secret@" + authority + "/ws";
    shown_ = "ws://user:xxxxx@" + authority + "/ws";
    Options o;
    o.remote = url_;
    o.connection_key = std::move(key);
    // The ports are picked up front, so the tests know where to connect without searching for the
    // listeners.
    socks_port_ = FreePort();
    http_port_ = FreePort();
    o.local_socks5_addr = "127.0.0.1:" + std::to_string(socks_port_);
    o.http_enabled = true;
    o.local_http_addr = "127.0.0.1:" + std::to_string(http_port_);
    o.tunnels = tunnels;
    instance_ = std::make_shared<ClientInstance>(periods);
    if (reconnect) instance_->EnableReconnect();
    // The hook copies the shared pointer instead of capturing the fixture or the instance, so it
    // stays valid on its own and does not keep the client alive.
    instance_->OnEnded([ended = ended_] { ended->Notify(); });
    // One deadline covers both the dial and the version exchange: ten seconds together, not each.
    const auto soon = std::chrono::steady_clock::now() + 10s;
    ASSERT_TRUE(instance_->Connect(o, soon));
    ASSERT_TRUE(instance_->NegotiateVersion(soon, typed_));
    ASSERT_TRUE(instance_->Start(o));
  }
  // Waits until `text` has been logged at least `times` times.
  bool Logged(std::string_view text, std::size_t times) {
    // The capture is not cleared within a test, so the count includes lines logged in earlier
    // phases.
    return capture_->WaitUntil([&] { return capture_->Count(text) >= times; }, kLimit);
  }
  bool Ended() {
    // The signal only prompts another look; the condition asks the current instance. A
    // notification left from an earlier client in the same test therefore cannot pass for this
    // one's end.
    return ended_->WaitUntil([&] { return instance_->Ended(); }, kLimit);
  }

  e2e::Socks5Result Relay() { return e2e::Socks5Connect(socks_port_, echo_.Port(), kLimit); }

  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  std::shared_ptr<log::Output> previous_;
  EventLoop echo_loop_;
  // Declared after its loop, because it takes the loop's executor and must be destroyed before it.
  testing::EchoServer echo_{echo_loop_.executor()};
  std::unique_ptr<e2e::LoopbackProcess> server_;
  std::shared_ptr<ClientInstance> instance_;
  // Bumped when the client has ended; shared with the client's end hook.
  std::shared_ptr<testing::ChangeSignal> ended_ = std::make_shared<testing::ChangeSignal>();
  std::string url_;
  std::string typed_;
  std::string shown_;
  std::uint16_t socks_port_ = 0;
  std::uint16_t http_port_ = 0;
};

TEST_F(Resilience, IdleLiveServerIsKeptAndAFrozenOneIsGivenUpWithItsRelaysReset) {
  StartServer(0);
  Periods periods;
  // Room for a loaded machine: a pong may take most of a second.
  periods.liveness = {200ms, 1000ms};
  StartClient(periods, false);
  auto relay = Relay();
  ASSERT_TRUE(relay.socket.Valid()) << relay.error;
  ASSERT_TRUE(Echoes(relay.socket, "before"));

  // Idle for several silence limits: a live server answers the pings.
  EXPECT_FALSE(capture_->WaitUntil(
      [&] { return capture_->Count(tunnel::kStoppedAnswering) > 0; }, 2500ms))
      << capture_->Text();
  ASSERT_TRUE(Echoes(relay.socket, "still"));

  // A frozen process sends neither a close nor a reset, so silence is the only sign the client can
  // act on. Without reconnect, giving up the tunnel ends the client.
  server_->Process().Signal(SIGSTOP);
  ASSERT_TRUE(Ended()) << capture_->Text();
  // Woken only once the client has ended; any earlier, its answers could have kept the tunnel
  // alive.
  server_->Process().Signal(SIGCONT);

  const std::string logs = capture_->Text();
  EXPECT_THAT(logs, HasSubstr("level=error msg=\"vantrel server stopped answering\" remote=\"" +
                              shown_ + "\"\n"));
  // One reason, not two: the read that the abort failed says nothing more.
  EXPECT_THAT(logs, Not(HasSubstr("error websocket read:")));
  const Ending end = ReadToEnd(relay.socket);
  EXPECT_EQ(end.error, ECONNRESET) << std::strerror(end.error);
  EXPECT_TRUE(instance_->Failed());
}

TEST_F(Resilience, RequestsWhileTheTunnelIsDownWaitThenAreRefused) {
  StartServer(0);
  Periods periods;
  periods.first_retry = 20ms;
  periods.max_retry = 50ms;
  // Longer than several retries of at most 50 ms, yet no server returns in this test, so each
  // request waits its time and is then refused.
  periods.local.down_wait = 300ms;
  StartClient(periods, true);
  auto cut = Relay();
  ASSERT_TRUE(cut.socket.Valid()) << cut.error;
  KillServer();
  const Ending end = ReadToEnd(cut.socket);
  EXPECT_EQ(end.error, ECONNRESET) << "a relay the lost tunnel cut is reset";
  ASSERT_TRUE(Logged(kReconnecting, 2));
  // The status shows the tunnel down and the cut relay as lost with it.
  const status::Snapshot down = instance_->monitor()->Take();
  EXPECT_FALSE(down.tunnels.at(0).up);
  EXPECT_FALSE(down.tunnels.at(0).connected_since_ms.has_value());
  EXPECT_EQ(down.failed.tunnel_lost, 1u);

  const std::string target = "127.0.0.1:" + std::to_string(echo_.Port());
  const std::string bad_gateway = "HTTP/1.1 502 Bad Gateway\r\n";
  struct Case {
    const char* name;
    bool http_port;
    std::string request;
    // Compared as a prefix. The SOCKS5 answer is built with its length of 10, because it contains
    // zero bytes and a plain C string would end after the first two.
    std::string answer_starts;
  } cases[] = {
      {"SOCKS5", false, "", std::string("\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 10)},
      {"CONNECT", false, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n",
       bad_gateway},
      {"plain HTTP", true, "GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n",
       bad_gateway},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer;
    // An empty request selects the SOCKS5 exchange. The CONNECT case also uses the SOCKS5 port,
    // which accepts HTTP requests as well.
    if (c.request.empty()) {
      auto socks = e2e::Socks5Connect(socks_port_, echo_.Port(), kLimit);
      EXPECT_FALSE(socks.socket.Valid());
      answer.assign(socks.reply.begin(), socks.reply.end());
    } else {
      auto app = e2e::ConnectLoopback(c.http_port ? http_port_ : socks_port_, kLimit);
      ASSERT_TRUE(app.Valid()) << "the local ports stay open while the tunnel is down";
      ASSERT_TRUE(app.WriteAll(c.request));
      app.ReadToEnd(answer);
    }
    EXPECT_EQ(answer.substr(0, c.answer_starts.size()), c.answer_starts);
  }
  // One line for each of the three refused requests; the relay cut earlier adds none.
  EXPECT_EQ(capture_->Count(tunnel::kNoTunnel), 3u) << capture_->Text();
  EXPECT_THAT(capture_->Text(),
              HasSubstr("level=info msg=\"reconnecting to vantrel server.\" delay="));
  EXPECT_THAT(capture_->Text(), HasSubstr("ms remote=\"" + shown_ + "\"\n"));

  // A stop while reconnecting is a stop.
  instance_->Stop(false);
  ASSERT_TRUE(Ended());
  // Failed tells a client that ended by an error from one that was asked to stop, even with its
  // tunnel down.
  EXPECT_FALSE(instance_->Failed());
}

TEST_F(Resilience, ServerRestartedOnItsPortTheClientReconnectsAndWaitingRequestsGoThrough) {
  StartServer(0);
  // Kept aside because StartServer replaces the process object, and the client redials the same
  // address.
  const std::uint16_t port = server_->Port();
  Periods periods;
  periods.first_retry = 50ms;
  periods.max_retry = 100ms;
  StartClient(periods, true);
  auto before = Relay();
  ASSERT_TRUE(before.socket.Valid()) << before.error;
  ASSERT_TRUE(Echoes(before.socket, "one"));

  KillServer();
  EXPECT_EQ(ReadToEnd(before.socket).error, ECONNRESET);
  ASSERT_TRUE(Logged(kReconnecting, 1));
  // Made while the tunnel is down: it waits for the next one.
  auto waiting = e2e::ConnectLoopback(socks_port_, kLimit);
  ASSERT_TRUE(waiting.Valid()) << "the SOCKS5 port stays open while the tunnel is down";
  const auto greeting = e2e::Socks5Greeting();
  const auto request = e2e::Socks5ConnectRequest(echo_.Port());
  ASSERT_TRUE(waiting.WriteAll(greeting));
  std::uint8_t method[2];
  // The method answer arrives while no server runs, so the client itself answers the greeting;
  // only the connect request needs a tunnel.
  ASSERT_TRUE(waiting.ReadExactly(method));

  StartServer(port);
  ASSERT_TRUE(waiting.WriteAll(request));
  // A SOCKS5 reply with an IPv4 address takes ten bytes: four of header, four of address and two
  // of port. The second byte is the result code.
  std::uint8_t reply[10];
  ASSERT_TRUE(waiting.ReadExactly(reply)) << capture_->Text();
  EXPECT_EQ(reply[1], 0x00) << "success";
  EXPECT_TRUE(Echoes(waiting, "waited"));

  ASSERT_TRUE(Logged(kConnected, 1));
  auto after = Relay();
  ASSERT_TRUE(after.socket.Valid()) << after.error;
  EXPECT_TRUE(Echoes(after.socket, "two"));
  EXPECT_THAT(capture_->Text(),
              HasSubstr("level=info msg=\"connected to vantrel server.\" remote=\"" + shown_ +
                        "\"\n"));
  const status::Snapshot up = instance_->monitor()->Take();
  EXPECT_TRUE(up.tunnels.at(0).up);
  EXPECT_TRUE(up.tunnels.at(0).connected_since_ms.has_value());
  // The first connection is not counted, only the one made after the kill.
  EXPECT_EQ(up.tunnels.at(0).reconnects, 1u);
  // Still 1: the relay that was cut counts as lost, the request that waited and went through does
  // not.
  EXPECT_EQ(up.failed.tunnel_lost, 1u);
  EXPECT_FALSE(instance_->Ended());
}

TEST_F(Resilience, WithReconnectARefusedFirstDialKeepsThePortsAndRetriesUntilTheServerIsUp) {
  const std::uint16_t port = FreePort();
  Periods periods;
  periods.first_retry = 20ms;
  periods.max_retry = 50ms;
  periods.local.down_wait = 200ms;
  Options o;
  o.remote = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  socks_port_ = FreePort();
  o.local_socks5_addr = "127.0.0.1:" + std::to_string(socks_port_);
  o.tunnels = 2;
  // Built by hand, since StartClient asserts that the first dial succeeds.
  instance_ = std::make_shared<ClientInstance>(periods);
  instance_->EnableReconnect();
  const auto soon = std::chrono::steady_clock::now() + 10s;
  const auto connected = instance_->Connect(o, soon);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().code, boost::asio::error::connection_refused);
  // With reconnect enabled, the refused dial does not stop the start-up: both this step and Start
  // must succeed so that the ports open and the retries run.
  ASSERT_TRUE(instance_->NegotiateVersion(soon, o.remote));
  ASSERT_TRUE(instance_->Start(o));
  ASSERT_TRUE(Logged(kReconnecting, 2));

  // Meanwhile: the wait, then the refusal.
  auto refused = e2e::Socks5Connect(socks_port_, echo_.Port(), kLimit);
  EXPECT_FALSE(refused.socket.Valid());
  EXPECT_EQ(refused.reply,
            std::vector<std::uint8_t>({0x05, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));

  StartServer(port);
  // Two lines for two tunnels: each logs its own connection once the server listens.
  ASSERT_TRUE(Logged(kConnected, 2)) << capture_->Text();
  auto relay = Relay();
  ASSERT_TRUE(relay.socket.Valid()) << relay.error;
  EXPECT_TRUE(Echoes(relay.socket, "after the server came up"));
  EXPECT_FALSE(instance_->Ended());
}

TEST_F(Resilience, AKeyOrVersionRefusalOnReconnectEndsTheClient) {
  struct Case {
    const char* name;
    // The second case keeps the right key, so the handshake passes and only the version answer can
    // cause the refusal.
    std::vector<std::string> restarted_with;
    std::string logged;
  } cases[] = {
      {"key rejected", {"--key", "another-key"},
       "establishing connection error: websocket handshake failed: the server refused the "
       "connection key (HTTP 401 Unauthorized)"},
      {"version refused",
       {"--key", "the-key", "--version-answer",
        R"({"version":"0.5.0-rc.3","comp_version":5,"version_code":9})"},
       std::string(kIncompatible)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses any port, because the previous case's server still runs until the new one has been
    // created.
    StartServer(0, {"--key", "the-key"});
    const std::uint16_t port = server_->Port();
    Periods periods;
    periods.first_retry = 50ms;
    StartClient(periods, true, "the-key");
    KillServer();
    StartServer(port, c.restarted_with);
    // Reconnect is enabled, yet a refusal must end the client instead of leading to further
    // retries.
    ASSERT_TRUE(Ended()) << capture_->Text();
    EXPECT_THAT(capture_->Text(), HasSubstr("level=error msg=\"" + c.logged));
    EXPECT_TRUE(instance_->Failed());
    EXPECT_FALSE(e2e::ConnectLoopback(socks_port_, kLimit).Valid()) << "the listener closed";
    // Destroys this client before the next case builds its own; after the last case TearDown finds
    // no instance to stop.
    instance_.reset();
  }
}

}  // namespace
}  // namespace vantrel::client

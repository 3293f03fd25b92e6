// Connecting and version checks of one client instance against the loopback server.
#include "client/client.hpp"

#include <gtest/gtest.h>

#include "client/client_plugin.hpp"
#include "program_fixtures.hpp"
#include "support/change_signal.hpp"
#include "support/support.hpp"
#include "tools/loopback/loopback_server.hpp"

#include <boost/url/parse.hpp>

#include <unistd.h>

#include <algorithm>

namespace vantrel::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Keeps log records in memory for tests to search. The mutex lets records be written on one thread
// while a test reads them on another.
class Capture final : public log::Output {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(mu);
    text += record;
  }
  bool IsTerminal() const override { return false; }
  // Returns a copy made under the lock, so the caller can search it while further records are
  // being appended.
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  // Public, with the text, because the version test locks it to clear the text between its cases.
  std::mutex mu;
  std::string text;
};

class ClientTest : public ::testing::Test {
 protected:
  void Start(tools::loopback::LoopbackOptions options) {
    options.listen = "127.0.0.1:0";
    options.on_record = [signal = server_changed_] { signal->Notify(); };
    server_ = std::make_unique<tools::loopback::LoopbackServer>(loop_.executor(), options);
    testing::RunOn<void>(loop_, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(server_->Listen());
      Spawn(loop_.executor(), server_->Serve(), "loopback");
      co_return;
    });
  }
  void SetUp() override { previous_ = log::SetOutput(capture_); }
  void TearDown() override {
    log::SetOutput(previous_);
    if (server_) server_->Stop();
  }
  std::string Url(std::string_view scheme = "ws", std::string_view path = "/ws") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path);
  }
  Options OptionsFor(const std::string& url) {
    Options o;
    o.remote = url;
    return o;
  }
  static Deadline Soon() { return std::chrono::steady_clock::now() + 10s; }

  EventLoop loop_;
  std::unique_ptr<tools::loopback::LoopbackServer> server_;
  // Bumped on every handshake and message the server records; shared with the
  // server, which may outlive the fixture on its loop.
  std::shared_ptr<testing::ChangeSignal> server_changed_ = std::make_shared<testing::ChangeSignal>();
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  std::shared_ptr<log::Output> previous_;
};

TEST_F(ClientTest, KeyHeaderReplacesEarlierValuesAndIsAbsentWithoutAKey) {
  Start({});
  Options with_key = OptionsFor(Url());
  net::AddHeader(with_key.remote_headers, "key", "from-ws-header");
  with_key.connection_key = "k1";
  auto first = std::make_shared<ClientInstance>();
  ASSERT_TRUE(first->Connect(with_key, Soon()));
  Options without = OptionsFor(Url());
  auto second = std::make_shared<ClientInstance>();
  ASSERT_TRUE(second->Connect(without, Soon()));
  ASSERT_TRUE(server_changed_->WaitUntil([&] { return server_->Handshakes().size() == 2; }));
  const auto handshakes = server_->Handshakes();
  EXPECT_EQ(handshakes[0].at("Key"), std::vector<std::string>{"k1"});
  EXPECT_FALSE(handshakes[1].count("Key"));
  first->CloseTunnel();
  second->CloseTunnel();
}

TEST_F(ClientTest, DialFailureIsWrappedAndSkipVerifyOnWsLogsNothing) {
  Options o = OptionsFor("ws://127.0.0.1:1/");
  o.skip_tls_verify = true;
  auto handles = std::make_shared<ClientInstance>();
  const Outcome<void> connected = handles->Connect(o, Soon());
  ASSERT_FALSE(connected);
  const Failure& err = connected.error();
  EXPECT_EQ(err.text.rfind("establishing connection error: ", 0), 0u) << err.text;
  EXPECT_EQ(err.code, boost::asio::error::connection_refused) << "the dial's code is kept";
  EXPECT_EQ(capture_->Text().find("Warning: you have skipped"), std::string::npos);
}

TEST_F(ClientTest, BuiltInVersionRule) {
  struct Case {
    std::string answer;
    std::string want_error;
    std::string want_log;
  };
  const std::vector<Case> cases = {
      {R"({"version":"0.5.0-rc.3","comp_version":4,"version_code":4,"status_page":false})", "", ""},
      {R"({"version":"0.5.0-rc.3","comp_version":5,"version_code":9})", std::string(kIncompatible), ""},
      {R"({"version":"0.5.0-rc.3","comp_version":0,"version_code":3})", std::string(kIncompatible), ""},
      {R"({"version":"0.5.0","comp_version":0,"version_code":4})", "",
       R"(level=warning msg="different version of client and server vantrel" client vantrel version=0.5.0-rc.3 server vantrel version=0.5.0)"},
      {R"({"version":"0.5.0-rc.3","comp_version":0,"version_code":4,"status_page":true})", "",
       "endpoint=\"http://"},
  };
  for (const auto& c : cases) {
    tools::loopback::LoopbackOptions options;
    options.version_answer = c.answer + "\n";
    Start(options);
    Options o = OptionsFor(Url("ws", "/ws"));
    auto handles = std::make_shared<ClientInstance>();
    ASSERT_TRUE(handles->Connect(o, Soon())) << c.answer;
    const Outcome<void> agreed = handles->NegotiateVersion(Soon(), Url("wss", "/ws"));
    EXPECT_EQ(agreed.error().text, c.want_error) << c.answer;
    const std::string logs = capture_->Text();
    EXPECT_NE(logs.find(R"(msg="server version")"), std::string::npos) << logs;
    if (!c.want_log.empty()) {
      EXPECT_NE(logs.find(c.want_log), std::string::npos) << logs;
    }
    if (c.answer.find("status_page\":true") != std::string::npos) {
      EXPECT_NE(logs.find("endpoint=\"http://127.0.0.1:" + std::to_string(server_->Port()) + "/ws/status\""),
                std::string::npos)
          << logs;
    }
    handles->CloseTunnel();
    server_->Stop();
    server_.reset();
    std::lock_guard lock(capture_->mu);
    capture_->text.clear();
  }
}

// How a running client ends: whichever way it ends, every task finishes and
// every local port is closed, with every tunnel count.
struct RunCase {
  const char* name;
  bool http;
  bool server_closes;  // else the client is stopped from outside
  int tunnels;
};

class ClientRunTest : public ClientTest, public ::testing::WithParamInterface<RunCase> {
 protected:
  // This process's listening ports that are not the server's: the client's own.
  std::vector<std::uint16_t> ClientPorts() const {
    // The list covers the whole process, and the loopback server runs inside it, so its port has
    // to be taken out.
    auto ports = e2e::ListeningPorts(::getpid());
    std::erase(ports, server_->Port());
    return ports;
  }
  static bool Accepts(std::uint16_t port) {
    return e2e::ConnectLoopback(port, std::chrono::milliseconds(10000)).Valid();
  }
};

TEST_P(ClientRunTest, EveryTaskEndsAndEveryPortCloses) {
  const RunCase& c = GetParam();
  Start({});
  Options o = OptionsFor(Url());
  o.local_socks5_addr = "127.0.0.1:0";
  o.http_enabled = c.http;
  o.local_http_addr = "127.0.0.1:0";
  o.tunnels = c.tunnels;
  auto handles = std::make_shared<ClientInstance>();
  const auto connected = handles->Connect(o, Soon());
  ASSERT_TRUE(connected) << connected.error().text;
  ASSERT_TRUE(handles->NegotiateVersion(Soon(), Url()));
  handles->Stop(false);  // not started: nothing to stop
  EXPECT_FALSE(handles->Ended());
  auto ended = std::make_shared<testing::ChangeSignal>();
  handles->OnEnded([ended] { ended->Notify(); });
  ASSERT_TRUE(handles->Start(o));
  ASSERT_TRUE(server_changed_->WaitUntil(
      [&] { return server_->Handshakes().size() == std::size_t(c.tunnels); }));
  EXPECT_FALSE(handles->Ended());
  const auto ports = ClientPorts();
  ASSERT_EQ(ports.size(), c.http ? 2u : 1u);
  for (auto port : ports) EXPECT_TRUE(Accepts(port)) << port;

  if (c.server_closes) {
    server_->CloseTunnels();
  } else {
    handles->Stop(false);
  }
  ASSERT_TRUE(ended->WaitUntil([&] { return handles->Ended(); })) << capture_->Text();
  for (auto port : ports) EXPECT_FALSE(Accepts(port)) << port;
  EXPECT_TRUE(ClientPorts().empty());

  const std::string logs = capture_->Text();
  if (c.server_closes) {
    EXPECT_NE(logs.find("level=info msg=\"the server closed the tunnel.\""), std::string::npos)
        << logs;
    EXPECT_EQ(logs.find("level=error"), std::string::npos) << logs;
    EXPECT_TRUE(handles->Failed());
  } else {
    EXPECT_FALSE(handles->Failed());
  }
  // Listeners closed on purpose (after a lost tunnel too) say nothing.
  for (std::string_view quiet : {"tcp accept error", "http: Server closed", "listener stopped"}) {
    EXPECT_EQ(logs.find(quiet), std::string::npos) << logs;
  }
  if (!c.server_closes) {
    // A stop asked for is no failure: the tasks it ends say nothing at error level.
    EXPECT_EQ(logs.find("error websocket read"), std::string::npos) << logs;
  }
  // A heartbeat that was stopped ends without a word.
  EXPECT_EQ(logs.find("heartbeat ending"), std::string::npos) << logs;

  handles->Stop(false);  // an ended client: returns at once
  EXPECT_TRUE(handles->Ended());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientRunTest,
    ::testing::Values(RunCase{"ServerClosesWithoutHttp", false, true, 1},
                      RunCase{"ServerClosesWithHttp", true, true, 1},
                      RunCase{"StoppedWithoutHttp", false, false, 1},
                      RunCase{"StoppedWithHttp", true, false, 1},
                      RunCase{"ServerClosesFourTunnels", true, true, 4},
                      RunCase{"StoppedFourTunnels", true, false, 4}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vantrel::client

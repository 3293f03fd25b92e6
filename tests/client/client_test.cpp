// Connecting and version checks of one client instance against the loopback server.
#include "client/client.hpp"

#include <gtest/gtest.h>

#include "client/client_plugin.hpp"
#include "support/support.hpp"
#include "tools/loopback/loopback_server.hpp"

#include <boost/url/parse.hpp>

namespace vantrel::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class Capture final : public log::Output {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(mu);
    text += record;
  }
  bool IsTerminal() const override { return false; }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

class ClientTest : public ::testing::Test {
 protected:
  void Start(tools::LoopbackOptions options) {
    options.listen = "127.0.0.1:0";
    server_ = std::make_unique<tools::LoopbackServer>(loop_.executor(), options);
    testing::RunOn<void>(loop_, [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(server_->Listen());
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
    o.RemoteUrl = *boost::urls::parse_uri(url);
    return o;
  }
  static Deadline Soon() { return std::chrono::steady_clock::now() + 10s; }

  EventLoop loop_;
  std::unique_ptr<tools::LoopbackServer> server_;
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  std::shared_ptr<log::Output> previous_;
};

TEST_F(ClientTest, KeyHeaderReplacesEarlierValuesAndIsAbsentWithoutAKey) {
  Start({});
  Options with_key = OptionsFor(Url());
  net::AddHeader(with_key.RemoteHeaders, "key", "from-ws-header");
  with_key.ConnectionKey = "k1";
  auto first = NewClientHandles();
  ASSERT_FALSE(first->CreateServerConn(with_key, Soon()));
  Options without = OptionsFor(Url());
  auto second = NewClientHandles();
  ASSERT_FALSE(second->CreateServerConn(without, Soon()));
  ASSERT_TRUE(testing::WaitFor([&] { return server_->Handshakes().size() == 2; }));
  const auto handshakes = server_->Handshakes();
  EXPECT_EQ(handshakes[0].at("Key"), std::vector<std::string>{"k1"});
  EXPECT_FALSE(handshakes[1].count("Key"));
  first->WSClose();
  second->WSClose();
}

TEST_F(ClientTest, DialFailureIsWrappedAndSkipVerifyOnWsLogsNothing) {
  Options o = OptionsFor("ws://127.0.0.1:1/");
  o.SkipTLSVerify = true;
  auto handles = NewClientHandles();
  const Error err = handles->CreateServerConn(o, Soon());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("establishing connection error: ", 0), 0u) << err.Message();
  EXPECT_TRUE(err.Cause());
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
    tools::LoopbackOptions options;
    options.version_answer = c.answer + "\n";
    Start(options);
    Options o = OptionsFor(Url("ws", "/ws"));
    auto handles = NewClientHandles();
    ASSERT_FALSE(handles->CreateServerConn(o, Soon())) << c.answer;
    const Error err = handles->NegotiateVersion(Soon(), Url("wss", "/ws"));
    EXPECT_EQ(err.Message(), c.want_error) << c.answer;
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
    handles->WSClose();
    server_->Stop();
    server_.reset();
    std::lock_guard lock(capture_->mu);
    capture_->text.clear();
  }
}

}  // namespace
}  // namespace vantrel::client

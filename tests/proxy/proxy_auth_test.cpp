// Proxy authentication: the credential checks as tables, and the bytes each
// front end answers with right, wrong and missing credentials, on loopback
// sockets without a tunnel (a refused request never reaches one).
#include "proxy/proxy_auth.hpp"

#include "common/base64.hpp"
#include "common/log.hpp"
#include "net/http_server.hpp"
#include "proxy/conn_records.hpp"
#include "proxy/http_frontend.hpp"
#include "proxy/listener.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace vantrel::proxy {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
const ProxyAuth kAuth{"user", "pass:word"};

std::string Basic(std::string_view user_password) {
  return "Basic " + base64::Encode(user_password);
}

using testing::LogCapture;

TEST(ProxyAuth, CredentialsAndBasicValues) {
  EXPECT_TRUE(CredentialsMatch(kAuth, "user", "pass:word"));
  EXPECT_FALSE(CredentialsMatch(kAuth, "user", "pass:wore"));
  EXPECT_FALSE(CredentialsMatch(kAuth, "use", "pass:word"));
  EXPECT_FALSE(CredentialsMatch(kAuth, "user", "pass:word\n"));
  EXPECT_FALSE(CredentialsMatch(kAuth, "", ""));

  using enum HttpAuth;
  struct Case {
    std::vector<std::string> values;
    HttpAuth verdict;
  };
  const std::string right = base64::Encode(std::string_view("user:pass:word"));
  const Case cases[] = {
      {{"Basic " + right}, granted},
      {{"basic " + right}, granted},
      {{"  BASIC   " + right + " \t"}, granted},
      {{"Bearer " + right}, refused},
      {{right}, refused},
      {{"Basic"}, refused},
      {{Basic("user:pass")}, refused},
      {{Basic("userpass:word")}, refused},
      {{Basic("user")}, refused},
      {{"Basic !!!!"}, refused},
      {{"Basic " + right.substr(1)}, refused},
      {{}, refused},
      // Which of two counts is not for the proxy to guess, in either order.
      {{Basic("x:y"), "Basic " + right}, repeated},
      {{"Basic " + right, Basic("x:y")}, repeated},
      {{"Basic " + right, "Basic " + right}, repeated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    std::vector<std::string_view> views(c.values.begin(), c.values.end());
    EXPECT_EQ(JudgeBasic(kAuth, views), c.verdict);
  }
  const std::string connect = "CONNECT h:443 HTTP/1.1\r\nHost: h\r\n";
  EXPECT_EQ(JudgeHeaderBlock(kAuth, connect + "proxy-authorization: " + Basic("user:pass:word") +
                                        "\r\n\r\n"),
            granted);
  EXPECT_EQ(JudgeHeaderBlock(kAuth, connect + "Proxy-Authorization: " + Basic("user:pass:word") +
                                        "\r\nProxy-Authorization: " + Basic("x:y") + "\r\n\r\n"),
            repeated);
  // A request line alone, or a field whose name only starts alike, carries nothing.
  EXPECT_EQ(JudgeHeaderBlock(kAuth, "CONNECT " + Basic("user:pass:word") + "\r\n\r\n"), refused);
  EXPECT_EQ(JudgeHeaderBlock(kAuth, connect + "Proxy-Authorization-X: " +
                                        Basic("user:pass:word") + "\r\n\r\n"),
            refused);
}

TEST(ProxyAuth, UserPasswordRequests) {
  using Status = UserPasswordRequest::Status;
  struct Case {
    std::string bytes;
    Status status;
    std::string user, password;
  };
  const Case cases[] = {
      {std::string("\x01\x01u\x02pw", 6), Status::kComplete, "u", "pw"},
      {std::string("\x01\x01u\x02pwREST", 10), Status::kComplete, "u", "pw"},
      {"", Status::kIncomplete, "", ""},
      {std::string("\x01", 1), Status::kIncomplete, "", ""},
      {std::string("\x01\x04us", 4), Status::kIncomplete, "", ""},
      {std::string("\x01\x01u\x02p", 5), Status::kIncomplete, "", ""},
      {std::string("\x05\x01u\x02pw", 6), Status::kBad, "", ""},
      {std::string("\x01\x00\x02pw", 5), Status::kBad, "", ""},
      {std::string("\x01\x01u\x00", 4), Status::kBad, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                 c.bytes.size());
    const auto r = ParseUserPasswordRequest(bytes);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.user, c.user);
    EXPECT_EQ(r.password, c.password);
    if (r.status == Status::kComplete) {
      EXPECT_EQ(r.size, 3 + c.user.size() + c.password.size());
    }
  }
}

// One application connection: what it wrote, everything it got back until the
// proxy closed, and what the proxy made of it.
struct Exchange {
  std::string answer;
  bool recognised = false;
  boost::system::error_code refusal;
  std::string target;
};

class FrontEndAuth : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = log::SetOutput(logs_); }
  void TearDown() override { log::SetOutput(previous_); }

  // Writes `writes` to a connection whose other end runs the listener's
  // recognition with kAuth, and reads until that end is closed.
  Exchange Recognise(std::vector<std::string> writes) {
    return testing::RunOn<Exchange>(loop_, [&]() -> asio::awaitable<Exchange> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
      tcp::socket app(ex);
      co_await app.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      tcp::socket conn = co_await acceptor.async_accept(asio::use_awaitable);
      Exchange x;
      auto proxy = [&]() -> asio::awaitable<void> {
        Recognised out;
        const auto r = co_await Listener::Recognise(conn, true, out, &kAuth);
        x.recognised = r.has_value();
        if (!r) x.refusal = r.error().code;
        x.target = out.request.addr;
        conn.close();
      };
      co_await (proxy() && Application(app, writes, x.answer));
      co_return x;
    });
  }

  static asio::awaitable<void> Application(tcp::socket& app, const std::vector<std::string>& writes,
                                           std::string& answer) {
    for (const auto& w : writes) co_await asio::async_write(app, asio::buffer(w), kUseTuple);
    char buf[4096];
    while (true) {
      auto [ec, n] = co_await app.async_read_some(asio::buffer(buf), kUseTuple);
      answer.append(buf, n);
      if (ec) break;
    }
  }

  EventLoop loop_;
  std::shared_ptr<LogCapture> logs_ = std::make_shared<LogCapture>();
  std::shared_ptr<log::Output> previous_;
};

std::string Credentials(std::string_view user, std::string_view password) {
  return std::string{'\x01', static_cast<char>(user.size())} + std::string(user) +
         static_cast<char>(password.size()) + std::string(password);
}
const std::string kRequest("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10);  // 127.0.0.1:80

TEST_F(FrontEndAuth, Socks5RequiresTheUserPasswordMethodAndTheRightCredentials) {
  const std::string selected("\x05\x02", 2);
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string answer;
    bool recognised;
  };
  const std::vector<Case> cases = {
      {"right", {std::string("\x05\x01\x02", 3), Credentials("user", "pass:word"), kRequest},
       selected + std::string("\x01\x00", 2), true},
      {"right, all in one write, among other methods",
       {std::string("\x05\x02\x00\x02", 4) + Credentials("user", "pass:word") + kRequest},
       selected + std::string("\x01\x00", 2), true},
      {"right, credentials in pieces",
       {std::string("\x05\x01\x02\x01\x04us", 7), "er\x09pass", ":word" + kRequest},
       selected + std::string("\x01\x00", 2), true},
      {"wrong password", {std::string("\x05\x01\x02", 3), Credentials("user", "pass:wore")},
       selected + std::string("\x01\x01", 2), false},
      {"wrong user", {std::string("\x05\x01\x02", 3), Credentials("usr", "pass:word")},
       selected + std::string("\x01\x01", 2), false},
      {"empty password",
       {std::string("\x05\x01\x02", 3), std::string("\x01\x04user\x00", 7)},
       selected + std::string("\x01\x01", 2), false},
      {"not RFC 1929", {std::string("\x05\x01\x02", 3), std::string("\x05\x01\x00", 3)},
       selected + std::string("\x01\x01", 2), false},
      {"method list without 0x02", {std::string("\x05\x01\x00", 3)},
       std::string("\x05\xff", 2), false},
      {"method list without 0x02, several", {std::string("\x05\x03\x00\x01\x03", 5)},
       std::string("\x05\xff", 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange x = Recognise(c.writes);
    EXPECT_EQ(x.answer, c.answer);
    EXPECT_EQ(x.recognised, c.recognised);
    if (c.recognised) {
      EXPECT_EQ(x.target, "127.0.0.1:80");
    } else {
      EXPECT_EQ(x.refusal, Errc::auth_refused);
    }
  }
  const std::string logged = logs_->Text();
  EXPECT_NE(logged.find("level=info msg=\"proxy authentication refused\" peer=\"127.0.0.1:"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("pass"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("usr"), std::string::npos) << logged;
}

TEST_F(FrontEndAuth, ConnectOnTheSocks5PortRequiresBasicCredentials) {
  const std::string line = "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n";
  struct Case {
    const char* name;
    std::string request;
    bool recognised;
  };
  const Case cases[] = {
      {"right", line + "Proxy-Authorization: " + Basic("user:pass:word") + "\r\n\r\n", true},
      {"right, other case",
       line + "proxy-authorization: basic " + base64::Encode(std::string_view("user:pass:word")) +
           "\r\n\r\n",
       true},
      {"wrong", line + "Proxy-Authorization: " + Basic("user:pass") + "\r\n\r\n", false},
      {"missing", line + "\r\n", false},
      {"another scheme", line + "Proxy-Authorization: Digest user=\"user\"\r\n\r\n", false},
      {"twice", line + "Proxy-Authorization: " + Basic("x:y") + "\r\nProxy-Authorization: " +
                    Basic("user:pass:word") + "\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange x = Recognise({c.request});
    EXPECT_EQ(x.recognised, c.recognised);
    const bool twice = std::string_view(c.name) == "twice";
    EXPECT_EQ(x.answer, c.recognised ? ""
                        : twice      ? net::ErrorAnswer(net::kBadRequest)
                                     : std::string(kProxyAuthRequired));
    if (c.recognised) {
      EXPECT_EQ(x.target, "example.com:443");
    }
  }
}

TEST_F(FrontEndAuth, HttpProxyAnswers407UntilTheCredentialsAreRight) {
  // No tunnel: a request that passes the check waits for one briefly and gets 502.
  auto frontend = std::make_shared<HttpFrontend>(
      std::make_shared<tunnel::TunnelLink>(loop_.executor()), NewConnRecord(), 1ms);
  frontend->RequireAuth(kAuth);
  auto server = std::make_shared<net::HttpServer>(loop_.executor(), frontend, 10s);
  const std::uint16_t port =
      testing::RunOn<std::uint16_t>(loop_, [&]() -> asio::awaitable<std::uint16_t> {
        EXPECT_TRUE(server->Listen("127.0.0.1:0"));
        Spawn(
            loop_.executor(),
            [](std::shared_ptr<net::HttpServer> s) -> asio::awaitable<void> {
              co_await s->Serve();
            }(server),
            "http proxy");
        co_return server->LocalEndpoint().port();
      });
  const std::string line = "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string answer_start;
  };
  const Case cases[] = {
      {"missing", line + "\r\n", std::string(kProxyAuthRequired)},
      {"wrong", line + "Proxy-Authorization: " + Basic("user:nope") + "\r\n\r\n",
       std::string(kProxyAuthRequired)},
      {"right", line + "Proxy-Authorization: " + Basic("user:pass:word") + "\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway\r\n"},
      {"twice", line + "Proxy-Authorization: " + Basic("user:pass:word") +
                    "\r\nProxy-Authorization: " + Basic("user:nope") + "\r\n\r\n",
       net::ErrorAnswer(net::kBadRequest)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> writes{c.request};
    const std::string answer =
        testing::RunOn<std::string>(loop_, [&]() -> asio::awaitable<std::string> {
          tcp::socket app(co_await asio::this_coro::executor);
          const tcp::endpoint proxy(asio::ip::make_address("127.0.0.1"), port);
          co_await app.async_connect(proxy, asio::use_awaitable);
          std::string got;
          co_await Application(app, writes, got);
          co_return got;
        });
    EXPECT_EQ(answer.substr(0, c.answer_start.size()), c.answer_start) << answer;
  }
  testing::RunOn<void>(loop_, [&]() -> asio::awaitable<void> {
    co_await server->Shutdown();
  });
}

}  // namespace
}  // namespace vantrel::proxy

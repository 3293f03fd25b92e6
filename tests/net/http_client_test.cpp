// HttpClient: one exchange, answer reading, redirects and their policy, cookies, limits.
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>
#include <vector>

#include "net/loopback_fixtures.hpp"

namespace vantrel::net {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::HttpOrigin;
using testing::HttpRequest;
using testing::kTuple;
using testing::LoopbackServer;
using testing::RunLoop;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

Request Get(std::string url) {
  Request r;
  r.url = boost::urls::url(url);
  return r;
}

asio::awaitable<Outcome<Response>> Send(const HttpClient& client, Request req) {
  auto r = co_await client.Do(std::move(req));
  co_return r;
}

std::string Field(const HttpRequest& req, std::string_view name) {
  auto it = req.find(name);
  return it == req.end() ? "<none>" : std::string(it->value());
}

class HttpClientTest : public ::testing::Test {
 protected:
  Outcome<Response> Run(Request req) { return RunLoop(io_, Send(client_, std::move(req))); }

  testing::NoProxyEnv clean_env_;
  asio::io_context io_;
  HttpClient client_;
};

TEST_F(HttpClientTest, ExchangeSendsTheRequestAndReadsTheWholeAnswer) {
  HttpOrigin origin(io_, [](const HttpRequest&) {
    return Answer(200, "hello", {{"Set-Cookie", "a=1"}, {"X-Multi", "x"}, {"Set-Cookie", "b=2"}});
  });
  Request req = Get(origin.url() + "/path?q=1");
  req.method = "POST";
  req.headers.Add("X-A", "1");
  req.headers.Add("X-A", "2");
  req.headers.Add("Content-Type", "text/plain");
  req.body = "payload";

  auto got = Run(req);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 200u);
  EXPECT_EQ(got->reason, "OK");
  EXPECT_EQ(got->body, "hello");
  EXPECT_EQ(got->headers.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(got->url.buffer(), req.url.buffer());

  ASSERT_EQ(origin.state->seen.size(), 1u);
  const auto& seen = origin.state->seen[0];
  EXPECT_EQ(seen.method_string(), "POST");
  EXPECT_EQ(seen.target(), "/path?q=1");
  EXPECT_EQ(Field(seen, "Host"), "127.0.0.1:" + std::to_string(origin.server.port()));
  EXPECT_EQ(Field(seen, "Connection"), "close");
  EXPECT_EQ(Field(seen, "Content-Length"), "7");
  EXPECT_EQ(seen.body(), "payload");
  std::vector<std::string> xa;
  for (auto it = seen.find("X-A"); it != seen.end() && it->name_string() == "X-A"; ++it) {
    xa.emplace_back(it->value());
  }
  EXPECT_EQ(xa, (std::vector<std::string>{"1", "2"}));
}

// A server that reads one request head and answers with fixed bytes, then closes.
LoopbackServer::Handler RawAnswer(std::string bytes) {
  return [bytes](tcp::socket s) -> asio::awaitable<void> {
    std::string head;
    auto [ec, n] =
        co_await asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", kTuple);
    (void)n;
    if (ec) co_return;
    auto [wec, m] = co_await asio::async_write(s, asio::buffer(bytes), kTuple);
    (void)wec;
    (void)m;
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  };
}

TEST_F(HttpClientTest, AnswerFramings) {
  struct Case {
    std::string name, bytes;
    std::string want_body;  // or "error: ..." for a part of the error text
  };
  const std::vector<Case> cases = {
      {"interim 100 skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"body until close", "HTTP/1.1 200 OK\r\n\r\nuntil-close", "until-close"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "abc"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "error: reading answer: connection closed before the answer was complete"},
      {"not HTTP", "nonsense\r\n\r\n", "error: reading answer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(io_, RawAnswer(c.bytes));
    auto got = Run(Get(server.url("http") + "/"));
    if (c.want_body.starts_with("error: ")) {
      EXPECT_NE(got.error().text.find(c.want_body.substr(7)), std::string::npos)
          << got.error().text;
    } else {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->body, c.want_body);
    }
  }
}

// With keep_partial_body an answer whose body breaks off comes back with what arrived; an answer
// whose head never completed is still a failure.
TEST_F(HttpClientTest, PartialBodiesAreKeptWhenAsked) {
  struct Case {
    std::string name, bytes;
    std::size_t max_body;
    std::string want_body;
    std::string want_body_error;  // a part of it; "" for a complete body
    std::string want_error;       // a part of it; "" when the answer comes back
  };
  const std::vector<Case> cases = {
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", kDefaultMaxBodyBytes,
       "abc", "reading answer: connection closed before the answer was complete", ""},
      {"larger than the cap", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" +
       std::string(5000, 'x'), 1000, "", "answer body larger than 1000 bytes", ""},
      {"complete", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", kDefaultMaxBodyBytes, "ok",
       "", ""},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", kDefaultMaxBodyBytes, "", "",
       "reading answer: "},
  };
  client_.keep_partial_body = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_.max_body_bytes = c.max_body;
    LoopbackServer server(io_, RawAnswer(c.bytes));
    auto got = Run(Get(server.url("http") + "/"));
    if (!c.want_error.empty()) {
      EXPECT_NE(got.error().text.find(c.want_error), std::string::npos) << got.error().text;
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->status, 200u);
    EXPECT_EQ(got->body, c.want_body);
    if (c.want_body_error.empty()) {
      EXPECT_FALSE(got->body_error) << got->body_error->text;
    } else {
      ASSERT_TRUE(got->body_error);
      EXPECT_NE(got->body_error->text.find(c.want_body_error), std::string::npos)
          << got->body_error->text;
    }
  }
}

TEST_F(HttpClientTest, RedirectsChangeMethodAndBodyByStatus) {
  struct Case {
    unsigned status;
    std::string location;
    std::string want_target, want_method, want_body, want_content_type;
  };
  const std::vector<Case> cases = {
      {301, "next", "/a/next", "GET", "", "<none>"},
      {302, "/abs?x=1", "/abs?x=1", "GET", "", "<none>"},
      {303, "../up", "/up", "GET", "", "<none>"},
      {307, "keep", "/a/keep", "POST", "data", "text/plain"},
      {308, "http://127.0.0.1:PORT/other", "/other", "POST", "data", "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status));
    std::string location = c.location;
    HttpOrigin origin(io_, [&](const HttpRequest& req) {
      if (req.target() == "/a/start") return Answer(c.status, "", {{"Location", location}});
      return Answer(200, "landed");
    });
    if (auto at = location.find("PORT"); at != std::string::npos) {
      location.replace(at, 4, std::to_string(origin.server.port()));
    }
    Request req = Get(origin.url() + "/a/start");
    req.method = "POST";
    req.headers.Add("Content-Type", "text/plain");
    req.body = "data";

    auto got = Run(req);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->body, "landed");
    EXPECT_EQ(got->url.encoded_target(), c.want_target);
    // The decoded views of the resolved address agree with its text ("../up" too).
    EXPECT_EQ(got->url.path(), c.want_target.substr(0, c.want_target.find('?')));
    ASSERT_EQ(origin.state->seen.size(), 2u);
    const auto& second = origin.state->seen[1];
    EXPECT_EQ(second.target(), c.want_target);
    EXPECT_EQ(second.method_string(), c.want_method);
    EXPECT_EQ(second.body(), c.want_body);
    EXPECT_EQ(Field(second, "Content-Type"), c.want_content_type);
  }
}

HttpOrigin::Reply EndlessRedirects() {
  return [](const HttpRequest& req) {
    const std::string n(req.target().substr(std::string_view("/loop/").size()));
    return Answer(302, "", {{"Location", "/loop/" + std::to_string(std::stoi(n) + 1)}});
  };
}

TEST_F(HttpClientTest, DefaultPolicyStopsAfterTenRedirects) {
  HttpOrigin origin(io_, EndlessRedirects());
  auto got = Run(Get(origin.url() + "/loop/1"));
  EXPECT_EQ(got.error().text, "Get \"" + origin.url() + "/loop/11\": stopped after 10 redirects");
  EXPECT_EQ(origin.state->seen.size(), 10u);
}

TEST_F(HttpClientTest, PolicyDecidesOnEachRedirect) {
  HttpOrigin origin(io_, EndlessRedirects());
  std::vector<std::size_t> via_sizes;
  std::vector<std::string> next_targets;
  client_.check_redirect = [&](const Request& next,
                               std::span<const Request> via) -> Outcome<void> {
    via_sizes.push_back(via.size());
    next_targets.emplace_back(next.url.encoded_target());
    if (via.size() < 3) return {};
    return Failure(Errc::use_last_response);
  };
  auto got = Run(Get(origin.url() + "/loop/1"));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 302u);  // the redirect answer itself is the answer
  EXPECT_EQ(got->headers.Get("Location"), "/loop/4");
  EXPECT_EQ(got->url.encoded_target(), "/loop/3");
  EXPECT_EQ(via_sizes, (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(next_targets, (std::vector<std::string>{"/loop/2", "/loop/3", "/loop/4"}));
  EXPECT_EQ(origin.state->seen.size(), 3u);

  namespace errc = boost::system::errc;
  const Failure refusal(errc::make_error_code(errc::permission_denied), "no redirects here");
  client_.check_redirect = [&](const Request&, std::span<const Request>) -> Outcome<void> {
    return refusal;
  };
  got = Run(Get(origin.url() + "/loop/1"));
  EXPECT_EQ(got.error().code, refusal.code) << "the policy's failure is kept";
  EXPECT_EQ(got.error().text, "Get \"" + origin.url() + "/loop/2\": no redirects here");
}

TEST_F(HttpClientTest, RedirectWithoutLocationIsTheAnswer) {
  HttpOrigin origin(io_, [](const HttpRequest&) { return Answer(302, "moved?"); });
  auto got = Run(Get(origin.url() + "/"));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 302u);
  EXPECT_EQ(got->body, "moved?");
}

TEST_F(HttpClientTest, CredentialsStayWithTheFirstHost) {
  HttpOrigin origin(io_, [](const HttpRequest&) { return Answer(200); });
  HttpOrigin redirector(io_, [&](const HttpRequest& req) {
    if (req.target() == "/same") return Answer(302, "", {{"Location", "/landed"}});
    if (req.target() == "/other") {
      return Answer(302, "", {{"Location", origin.url("http", "localhost") + "/landed"}});
    }
    return Answer(200);
  });
  for (const char* path : {"/same", "/other"}) {
    SCOPED_TRACE(path);
    Request req = Get(redirector.url() + path);
    req.headers.Add("Authorization", "Bearer secret");
    req.headers.Add("Cookie", "mine=1");
    req.headers.Add("X-Keep", "yes");
    auto got = Run(req);
    ASSERT_TRUE(got) << got.error().text;
  }
  ASSERT_EQ(redirector.state->seen.size(), 3u);
  EXPECT_EQ(Field(redirector.state->seen[1], "Authorization"), "Bearer secret");
  EXPECT_EQ(Field(redirector.state->seen[1], "Cookie"), "mine=1");
  ASSERT_EQ(origin.state->seen.size(), 1u);
  const auto& elsewhere = origin.state->seen[0];
  EXPECT_EQ(Field(elsewhere, "Authorization"), "<none>");
  EXPECT_EQ(Field(elsewhere, "Cookie"), "<none>");
  EXPECT_EQ(Field(elsewhere, "X-Keep"), "yes");
}

TEST_F(HttpClientTest, CookiesFlowThroughRedirects) {
  HttpOrigin origin(io_, [](const HttpRequest& req) {
    if (req.target() == "/login") {
      return Answer(302, "",
                    {{"Set-Cookie", "sid=abc; Path=/"},
                     {"Set-Cookie", "scoped=1; Path=/admin"},
                     {"Location", "/home"}});
    }
    return Answer(200, "", {{"Set-Cookie", "seen=yes; Path=/"}});
  });
  client_.jar = std::make_shared<CookieJar>();

  Request login = Get(origin.url() + "/login");
  login.headers.Add("Cookie", "pre=1");
  auto got = Run(login);
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_EQ(origin.state->seen.size(), 2u);
  EXPECT_EQ(Field(origin.state->seen[0], "Cookie"), "pre=1");
  EXPECT_EQ(Field(origin.state->seen[1], "Cookie"), "pre=1; sid=abc");

  got = Run(Get(origin.url() + "/admin/panel"));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(Field(origin.state->seen[2], "Cookie"), "scoped=1; sid=abc; seen=yes");

  // The WebSocket handshake asks for the same cookies under ws and wss names.
  EXPECT_EQ(client_.CookieHeader(boost::urls::url(origin.url("ws") + "/")), "sid=abc; seen=yes");
  client_.StoreCookies(boost::urls::url(origin.url("ws") + "/"),
                       std::vector<std::string>{"ws=1; Path=/"});
  EXPECT_EQ(client_.CookieHeader(boost::urls::url(origin.url("http") + "/")),
            "sid=abc; seen=yes; ws=1");
}

TEST_F(HttpClientTest, TimeLimitEndsAnExchangeWithNoAnswer) {
  LoopbackServer silent(io_, [](tcp::socket s) -> asio::awaitable<void> {
    std::array<char, 1024> buf;
    for (;;) {  // reads the request and never answers
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      (void)n;
      if (ec) co_return;
    }
  });
  client_.timeout = 200ms;
  auto got = Run(Get(silent.url("http") + "/"));
  EXPECT_EQ(got.error().code, Errc::exchange_timeout);
  EXPECT_EQ(got.error().text,
            "Get \"" + silent.url("http") + "/\": exchange time limit exceeded (200ms)");
}

// The time limit passes after the head and a part of the body: with keep_partial_body the part
// comes back and the body error is the time limit; without, the exchange fails with it.
TEST_F(HttpClientTest, TimeLimitMidBodyKeepsWhatArrivedWhenAsked) {
  LoopbackServer stalling(io_, [](tcp::socket s) -> asio::awaitable<void> {
    std::string head;
    auto [ec, n] =
        co_await asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", kTuple);
    (void)n;
    if (ec) co_return;
    const std::string part = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
    auto [wec, m] = co_await asio::async_write(s, asio::buffer(part), kTuple);
    (void)m;
    if (wec) co_return;
    std::array<char, 64> buf;
    for (;;) {  // the rest never comes; waits for the client to go
      auto [rec, r] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      (void)r;
      if (rec) co_return;
    }
  });
  client_.timeout = 200ms;
  const std::string url = stalling.url("http") + "/";
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    client_.keep_partial_body = keep;
    auto got = Run(Get(url));
    if (!keep) {
      EXPECT_EQ(got.error().code, Errc::exchange_timeout);
      EXPECT_EQ(got.error().text, "Get \"" + url + "\": exchange time limit exceeded (200ms)");
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->status, 200u);
    EXPECT_EQ(got->body, "abc");
    ASSERT_TRUE(got->body_error);
    EXPECT_EQ(got->body_error->code, Errc::exchange_timeout);
    EXPECT_EQ(got->body_error->text, "exchange time limit exceeded (200ms)");
  }
}

// A caller that races an exchange against its own timer gets the exchange stopped, not left
// waiting for an answer that never comes (the client has no time limit of its own here).
TEST_F(HttpClientTest, CancellationStopsAnExchangeWaitingForItsAnswer) {
  LoopbackServer silent(io_, [](tcp::socket s) -> asio::awaitable<void> {
    std::array<char, 1024> buf;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      (void)n;
      if (ec) co_return;
    }
  });
  client_.timeout = 0ms;
  const Request req = Get(silent.url("http") + "/");
  auto winner = RunLoop(io_, [&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    auto first = co_await (client_.Do(req) || timer.async_wait(asio::use_awaitable));
    co_return first.index() == 1 ? "timer" : "exchange";
  }());
  EXPECT_EQ(winner, "timer");
}

TEST_F(HttpClientTest, BodyLargerThanTheCapFails) {
  HttpOrigin origin(io_, [](const HttpRequest&) { return Answer(200, std::string(5000, 'x')); });
  client_.max_body_bytes = 1000;
  auto got = Run(Get(origin.url() + "/"));
  EXPECT_NE(got.error().text.find("answer body larger than 1000 bytes"), std::string::npos)
      << got.error().text;
}

TEST_F(HttpClientTest, HttpsExchangeWithBodyEndingAtTheConnectionEnd) {
  const auto cert = testing::MakeSelfSignedCert();
  HttpOrigin origin(
      io_, [](const HttpRequest&) { return Answer(200, "secure body"); }, cert);
  origin.state->eof_body = true;  // and no close_notify
  client_.transport->tls.root_cas_pem = cert.cert_pem;
  auto got = Run(Get(origin.url("https", "localhost") + "/"));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->body, "secure body");

  client_.transport->tls.root_cas_pem.clear();  // the system store does not know it
  got = Run(Get(origin.url("https", "localhost") + "/"));
  EXPECT_NE(got.error().text.find("tls: failed to verify certificate of localhost"),
            std::string::npos)
      << got.error().text;
}

TEST_F(HttpClientTest, HttpTargetsGoToTheProxyInAbsoluteForm) {
  testing::ProxyFixture proxy(io_);
  const std::string proxy_url = "http://user:pw@127.0.0.1:" + std::to_string(proxy.server.port());
  testing::ScopedEnv env("HTTP_PROXY", proxy_url.c_str());
  auto got = Run(Get("http://origin.test:8080/x?y=1"));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->body, "via proxy");
  ASSERT_EQ(proxy.state->seen.size(), 1u);
  const auto& seen = proxy.state->seen[0];
  EXPECT_EQ(seen.target(), "http://origin.test:8080/x?y=1");
  EXPECT_EQ(seen[http::field::host], "origin.test:8080");
  EXPECT_EQ(seen[http::field::proxy_authorization], "Basic dXNlcjpwdw==");
}

TEST_F(HttpClientTest, BadRequestsFailBeforeAnyConnection) {
  struct Case {
    std::string url, header_name, header_value, want;
  };
  const std::vector<Case> cases = {
      {"ftp://example.test/", "", "",
       "Get \"ftp://example.test/\": unsupported protocol scheme \"ftp\""},
      {"http://example.test/", "X-Bad", "a\r\nInjected: 1",
       "Get \"http://example.test/\": invalid header field value for \"X-Bad\""},
      {"http://example.test/", "Bad Name", "v",
       "Get \"http://example.test/\": invalid header field name \"Bad Name\""},
  };
  for (const auto& c : cases) {
    Request req = Get(c.url);
    if (!c.header_name.empty()) req.headers.Add(c.header_name, c.header_value);
    EXPECT_EQ(Run(req).error().text, c.want);
  }
}

TEST_F(HttpClientTest, PasswordInTheUrlIsNotShownInErrors) {
  tcp::acceptor a(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = std::to_string(a.local_endpoint().port());
  a.close();
  auto got = Run(Get("http://user:hunter2@127.0.0.1:" + port + "/"));
  EXPECT_EQ(got.error().text, "Get \"http://user:xxxxx@127.0.0.1:" + port +
                                   "/\": dial tcp 127.0.0.1:" + port + ": connection refused");
}

}  // namespace
}  // namespace vantrel::net

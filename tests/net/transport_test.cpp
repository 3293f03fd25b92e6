// Transport: proxy choice from the environment, direct and proxied dials, fast fallback, TLS.
#include "net/transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>
#include <string>
#include <vector>

#include "net/loopback_fixtures.hpp"
#include "net/proxy_env.hpp"

namespace vantrel::net {
namespace {

using namespace std::chrono_literals;
using testing::kTuple;
using testing::LoopbackServer;
using testing::RunLoop;
using testing::ScopedEnv;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

boost::urls::url Url(std::string_view text) { return boost::urls::url(text); }

// --- proxy choice -------------------------------------------------------------------------

struct ProxyCase {
  std::string http_proxy, https_proxy, no_proxy;
  std::string target;
  std::string want;  // the proxy URL, "" for direct, or "error: <part of the text>"
};

TEST(ProxyForTest, ChoosesByTargetSchemeAndExclusions) {
  const std::vector<ProxyCase> cases = {
      {"", "", "", "http://example.com/", ""},
      {"proxy:3128", "", "", "http://example.com/", "http://proxy:3128"},
      {"10.0.0.1:3128", "", "", "ws://example.com/", "http://10.0.0.1:3128"},
      {"http://h:1", "http://s:2", "", "https://example.com/", "http://s:2"},
      {"http://h:1", "http://s:2", "", "wss://example.com/", "http://s:2"},
      {"http://h:1", "", "", "https://example.com/", ""},
      {"http://u:pw@p:8080", "", "", "http://example.com/", "http://u:pw@p:8080"},
      // localhost and loopback are never proxied, NO_PROXY or not
      {"p:1", "", "", "http://localhost:8080/", ""},
      {"p:1", "", "", "http://LocalHost/", ""},
      {"p:1", "", "", "http://127.0.0.5/", ""},
      {"p:1", "", "", "http://[::1]:8080/", ""},
      {"p:1", "", "", "http://[::ffff:127.0.0.1]/", ""},
      // NO_PROXY entries
      {"p:1", "", "*", "http://example.com/", ""},
      {"p:1", "", "example.com", "http://example.com/", ""},
      {"p:1", "", "example.com", "http://api.example.com/", ""},
      {"p:1", "", "example.com", "http://notexample.com/", "http://p:1"},
      {"p:1", "", ".example.com", "http://example.com/", "http://p:1"},
      {"p:1", "", ".example.com", "http://a.example.com/", ""},
      {"p:1", "", "*.example.com", "http://a.b.example.com/", ""},
      {"p:1", "", "example.com:8080", "http://example.com:8080/", ""},
      {"p:1", "", "example.com:8080", "http://example.com/", "http://p:1"},
      {"p:1", "", "example.com:80", "http://example.com/", ""},
      {"p:1", "", " other.org , Example.COM ", "http://EXAMPLE.com/", ""},
      {"p:1", "", "10.1.2.3", "http://10.1.2.3/", ""},
      {"p:1", "", "10.1.2.3", "http://10.1.2.4/", "http://p:1"},
      {"p:1", "", "10.0.0.0/8", "http://10.200.0.1/", ""},
      {"p:1", "", "10.0.0.0/8", "http://11.0.0.1/", "http://p:1"},
      {"p:1", "", "fd00::/8", "http://[fd12::1]/", ""},
      {"", "p:1", "[2001:db8::1]:443", "https://[2001:db8::1]/", ""},
      {"", "p:1", "[2001:db8::1]:443", "https://[2001:db8::1]:8443/", "http://p:1"},
      // values that cannot be used
      {"socks5://p:1080", "", "", "http://example.com/",
       "error: unsupported proxy scheme \"socks5\""},
      {"", "https://p:443", "", "https://example.com/",
       "error: unsupported proxy scheme \"https\""},
      {"http://[::1", "", "", "http://example.com/",
       "error: invalid proxy address \"http://[::1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("HTTP_PROXY=" + c.http_proxy + " HTTPS_PROXY=" + c.https_proxy +
                 " NO_PROXY=" + c.no_proxy + " target " + c.target);
    auto got = ProxyFor({c.http_proxy, c.https_proxy, c.no_proxy}, Url(c.target));
    if (c.want.starts_with("error: ")) {
      EXPECT_NE(got.error().text.find(c.want.substr(7)), std::string::npos) << got.error().text;
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got ? std::string((*got)->buffer()) : "", c.want);
  }
}

TEST(ProxyForTest, UnsupportedSchemeIsTheSentinel) {
  auto got = ProxyFor({"socks5h://p:1080", "", ""}, Url("http://example.com/"));
  EXPECT_EQ(got.error().code, Errc::unsupported_proxy_scheme);
}

TEST(ProxyFromEnvironmentTest, ReadsUpperCaseFirstThenLowerCaseAtEachCall) {
  testing::NoProxyEnv clean;
  const auto target = Url("http://example.com/");
  EXPECT_FALSE(ProxyFromEnvironment(target).value());

  ScopedEnv lower("http_proxy", "lower:1");
  EXPECT_EQ(ProxyFromEnvironment(target).value()->buffer(), "http://lower:1");
  {
    ScopedEnv upper("HTTP_PROXY", "upper:2");
    EXPECT_EQ(ProxyFromEnvironment(target).value()->buffer(), "http://upper:2");
  }
  ScopedEnv no_proxy_lower("no_proxy", "example.com");
  EXPECT_FALSE(ProxyFromEnvironment(target).value());
  ScopedEnv no_proxy_upper("NO_PROXY", "other.com");
  EXPECT_TRUE(ProxyFromEnvironment(target).value());
}

TEST(ProxyAuthorizationTest, BasicFromUserInfo) {
  EXPECT_EQ(ProxyAuthorization(Url("http://u:p@proxy:1")), "Basic dTpw");
  EXPECT_EQ(ProxyAuthorization(Url("http://proxy:1")), "");
}

// --- dialling -----------------------------------------------------------------------------

// Writes `text` on the stream and reads the same number of bytes back.
template <class S>
asio::awaitable<std::string> RoundTripBytes(S& stream, std::string text) {
  auto [wec, w] = co_await asio::async_write(stream, asio::buffer(text), kTuple);
  (void)w;
  if (wec) co_return "write error: " + wec.message();
  std::string back(text.size(), '\0');
  auto [rec, r] = co_await asio::async_read(stream, asio::buffer(back), kTuple);
  (void)r;
  if (rec) co_return "read error: " + rec.message();
  co_return back;
}

// Dials `target` and echoes "ping" through the connection; the error text on failure.
asio::awaitable<std::string> DialAndPing(const Transport& t, std::string target) {
  auto conn = co_await t.Dial(Url(target));
  if (!conn) co_return conn.error().text;
  std::string echoed;
  if (auto* tls = std::get_if<TlsStream>(&*conn)) {
    echoed = co_await RoundTripBytes(*tls, "ping");
  } else {
    echoed = co_await RoundTripBytes(std::get<TcpStream>(*conn), "ping");
  }
  co_return echoed;
}

std::uint16_t ClosedPort(asio::io_context& io) {
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = a.local_endpoint().port();
  a.close();
  return port;
}

class DialTest : public ::testing::Test {
 protected:
  testing::NoProxyEnv clean_env_;
  asio::io_context io_;
};

TEST_F(DialTest, DirectConnectionWithKeepAlive) {
  LoopbackServer echo(io_, testing::EchoHandler());
  Transport t;
  for (const char* scheme : {"http", "ws"}) {
    EXPECT_EQ(RunLoop(io_, DialAndPing(t, echo.url(scheme) + "/path")), "ping") << scheme;
  }
  auto keep_alive = RunLoop(io_, [&]() -> asio::awaitable<bool> {
    auto conn = co_await t.Dial(Url(echo.url("http")));
    if (!conn) co_return false;
    tcp::socket::keep_alive opt;
    std::get<TcpStream>(*conn).socket().get_option(opt);
    co_return opt.value();
  }());
  EXPECT_TRUE(keep_alive);
}

TEST_F(DialTest, ErrorsNameTheStepAndTheAddress) {
  const auto port = ClosedPort(io_);
  Transport t;
  EXPECT_EQ(RunLoop(io_, DialAndPing(t, "http://127.0.0.1:" + std::to_string(port) + "/")),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");
  EXPECT_EQ(RunLoop(io_, DialAndPing(t, "ftp://127.0.0.1/")), "dial: unsupported scheme \"ftp\"");

  t.lookup = [](std::string host,
                std::uint16_t) -> asio::awaitable<Outcome<std::vector<tcp::endpoint>>> {
    co_return Failure::Text("lookup " + host + ": no such host");
  };
  EXPECT_EQ(RunLoop(io_, DialAndPing(t, "http://nowhere.test/")),
            "lookup nowhere.test: no such host");

  // A lookup that finds no address fails as the resolver would, so a SOCKS5 reply can say so.
  t.lookup = [](std::string,
                std::uint16_t) -> asio::awaitable<Outcome<std::vector<tcp::endpoint>>> {
    co_return std::vector<tcp::endpoint>{};
  };
  const Failure none = RunLoop(io_, [&t]() -> asio::awaitable<Failure> {
    auto conn = co_await t.Dial(Url("http://nowhere.test/"));
    co_return conn ? Failure() : conn.error();
  }());
  EXPECT_EQ(none.text, "dial tcp: lookup nowhere.test: no such host");
  EXPECT_EQ(none.code, asio::error::host_not_found);
}

TEST_F(DialTest, ThroughConnectProxyFromEnvironment) {
  LoopbackServer echo(io_, testing::EchoHandler());
  testing::ProxyFixture proxy(io_);
  const std::string proxy_hostport = "127.0.0.1:" + std::to_string(proxy.server.port());
  const std::string target_hostport = "origin.test:" + std::to_string(echo.port());
  Transport t;

  {  // a value without scheme, for a ws target; the made-up name is resolved by the proxy
    ScopedEnv env("HTTP_PROXY", proxy_hostport.c_str());
    EXPECT_EQ(RunLoop(io_, DialAndPing(t, "ws://" + target_hostport + "/tunnel")), "ping");
    ASSERT_EQ(proxy.state->seen.size(), 1u);
    const auto& req = proxy.state->seen[0];
    EXPECT_EQ(req.method(), testing::http::verb::connect);
    EXPECT_EQ(req.target(), target_hostport);
    EXPECT_EQ(req[testing::http::field::host], target_hostport);
    EXPECT_EQ(req.count(testing::http::field::proxy_authorization), 0u);
  }
  {  // credentials in the proxy URL become Proxy-Authorization
    const std::string with_user = "http://user:secret@" + proxy_hostport;
    ScopedEnv env("HTTP_PROXY", with_user.c_str());
    EXPECT_EQ(RunLoop(io_, DialAndPing(t, "http://" + target_hostport + "/")), "ping");
    ASSERT_EQ(proxy.state->seen.size(), 2u);
    EXPECT_EQ(proxy.state->seen[1][testing::http::field::proxy_authorization],
              "Basic dXNlcjpzZWNyZXQ=");
  }
  {  // NO_PROXY sends the same dial straight to the (unresolvable) name instead
    ScopedEnv env("HTTP_PROXY", proxy_hostport.c_str());
    ScopedEnv no("NO_PROXY", "origin.test");
    t.lookup = [](std::string h,
                  std::uint16_t) -> asio::awaitable<Outcome<std::vector<tcp::endpoint>>> {
      co_return Failure::Text("looked up " + h);
    };
    EXPECT_EQ(RunLoop(io_, DialAndPing(t, "http://" + target_hostport + "/")),
              "looked up origin.test");
    EXPECT_EQ(proxy.state->seen.size(), 2u);
  }
}

TEST_F(DialTest, TlsThroughProxyVerifiesTheTargetName) {
  const auto cert = testing::MakeSelfSignedCert({"origin.test"}, {});
  testing::TlsEchoServer origin(io_, cert);
  testing::ProxyFixture proxy(io_);
  const std::string proxy_url = proxy.url();
  ScopedEnv env("HTTPS_PROXY", proxy_url.c_str());
  Transport t;
  t.tls.root_cas_pem = cert.cert_pem;
  EXPECT_EQ(RunLoop(io_, DialAndPing(
                             t, "wss://origin.test:" + std::to_string(origin.server.port()) + "/")),
            "ping");
  ASSERT_EQ(origin.seen->size(), 1u);
  EXPECT_EQ((*origin.seen)[0].sni, "origin.test");
}

TEST_F(DialTest, ProxyRefusalNamesTheStatus) {
  testing::ProxyFixture proxy(io_);
  proxy.state->refuse_status = 407;
  Transport t;
  t.proxy = [url = proxy.url()](boost::urls::url_view) {
    return Outcome<std::optional<boost::urls::url>>(boost::urls::url(url));
  };
  EXPECT_EQ(RunLoop(io_, DialAndPing(t, "https://origin.test:443/")),
            "proxy refused CONNECT to origin.test:443: 407 Refused By Test");

  const auto port = ClosedPort(io_);
  t.proxy = [port](boost::urls::url_view) {
    return Outcome<std::optional<boost::urls::url>>(
        boost::urls::url("http://127.0.0.1:" + std::to_string(port)));
  };
  EXPECT_EQ(RunLoop(io_, DialAndPing(t, "https://origin.test:443/")),
            "proxyconnect: dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");
}

// A listener on [::1] whose accept queue is full: connecting to it hangs without an answer.
struct SilentV6Listener {
  explicit SilentV6Listener(asio::io_context& io) : acceptor(io, tcp::v6()), filler(io) {
    acceptor.bind(tcp::endpoint(asio::ip::make_address("::1"), 0));
    acceptor.listen(0);
    filler.connect(acceptor.local_endpoint());  // takes the only place in the queue
  }
  tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
  tcp::acceptor acceptor;
  tcp::socket filler;
};

TEST_F(DialTest, FastFallbackReachesTheOtherFamily) {
  SilentV6Listener silent(io_);
  LoopbackServer echo(io_, testing::EchoHandler());
  Transport t;
  t.lookup = [&](std::string,
                 std::uint16_t) -> asio::awaitable<Outcome<std::vector<tcp::endpoint>>> {
    co_return std::vector<tcp::endpoint>{
        silent.endpoint(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), echo.port())};
  };
  // The first family never answers; the IPv4 attempt starts after the fallback delay and wins.
  EXPECT_EQ(RunLoop(io_, DialAndPing(t, "http://dual.test/")), "ping");
  EXPECT_EQ(echo.accepted(), 1);

  // Without fallback the same addresses are tried in order and the silent one uses up the time.
  t.fast_fallback = false;
  t.dial_timeout = 300ms;
  EXPECT_EQ(RunLoop(io_, DialAndPing(t, "http://dual.test/")),
            "dial tcp " + JoinHostPort("::1", silent.endpoint().port()) + ": i/o timeout");
}

TEST_F(DialTest, CallerTimeLimitAndCancellationEndASilentDial) {
  SilentV6Listener silent(io_);
  const std::string target = "http://" + JoinHostPort("::1", silent.endpoint().port()) + "/";
  Transport t;  // its own 30 s dial bound plays no part below

  auto by_limit = RunLoop(io_, [&]() -> asio::awaitable<std::string> {
    auto conn = co_await t.Dial(Url(target), 200ms);
    co_return conn.error().text;
  }());
  EXPECT_EQ(by_limit,
            "dial tcp " + JoinHostPort("::1", silent.endpoint().port()) + ": i/o timeout");

  auto by_cancel = RunLoop(io_, [&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    auto winner = co_await (t.Dial(Url(target)) || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1 ? "timer" : "dial";
  }());
  EXPECT_EQ(by_cancel, "timer");
}

// A resolver that never answers and, like getaddrinfo, cannot be interrupted: the dial still
// ends at its limit (the transport's dial bound, or the caller's), naming the lookup.
TEST_F(DialTest, ANameLookupThatNeverAnswersEndsAtTheDialLimit) {
  asio::steady_timer never(io_, asio::steady_timer::time_point::max());
  int lookups = 0;
  Transport t;
  t.lookup = [&](std::string,
                 std::uint16_t) -> asio::awaitable<Outcome<std::vector<tcp::endpoint>>> {
    ++lookups;
    // No cancellation slot: a cancelled dial cannot end this wait.
    co_await never.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), kTuple));
    co_return std::vector<tcp::endpoint>{};
  };
  struct Case {
    const char* name;
    std::chrono::milliseconds dial_timeout;
    Clock::duration caller_limit;
  } cases[] = {
      {"the transport's dial bound", 200ms, kNoTimeLimit},
      {"the caller's limit", 0ms, 200ms},
      {"a limit already passed", 30s, Clock::duration::zero()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t.dial_timeout = c.dial_timeout;
    const auto text = RunLoop(io_, [&]() -> asio::awaitable<std::string> {
      auto conn = co_await t.Dial(Url("http://silent.test/"), c.caller_limit);
      co_return conn ? std::string("connected") : conn.error().text;
    }());
    EXPECT_EQ(text, "dial tcp: lookup silent.test: i/o timeout");
  }
  EXPECT_EQ(lookups, 3);

  // Cancelled by the caller while the lookup hangs: the dial ends at once too.
  t.dial_timeout = 30s;
  auto by_cancel = RunLoop(io_, [&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    auto winner =
        co_await (t.Dial(Url("http://silent.test/")) || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1 ? "timer" : "dial";
  }(), 5s);
  EXPECT_EQ(by_cancel, "timer");
}

TEST_F(DialTest, FastFallbackStartsAtOnceWhenTheFirstFamilyFails) {
  LoopbackServer echo(io_, testing::EchoHandler());
  tcp::acceptor closed(io_, tcp::endpoint(asio::ip::make_address("::1"), 0));
  const auto refused = closed.local_endpoint();
  closed.close();
  Transport t;
  t.fallback_delay = std::chrono::hours(1);  // only the failure can start the fallback
  t.lookup = [&](std::string,
                 std::uint16_t) -> asio::awaitable<Outcome<std::vector<tcp::endpoint>>> {
    co_return std::vector<tcp::endpoint>{
        refused, tcp::endpoint(asio::ip::make_address("127.0.0.1"), echo.port())};
  };
  EXPECT_EQ(RunLoop(io_, DialAndPing(t, "http://dual.test/")), "ping");
}

// --- TLS ----------------------------------------------------------------------------------

struct TlsCase {
  std::string name;
  std::vector<std::string> cert_dns, cert_ips;
  std::string host;  // the host dialled
  int trust;         // 0: system store, 1: the test certificate, 2: skip verification
  std::string want;  // "ping" or a part of the error text
  std::string sni;   // the name the server saw
};

TEST_F(DialTest, TlsVerifiesChainAndHostAndSetsSniForNamesOnly) {
  const std::vector<TlsCase> cases = {
      {"self-signed refused by default",
       {"localhost"},
       {"127.0.0.1"},
       "localhost",
       0,
       "tls: failed to verify certificate of localhost: self-signed certificate",
       "localhost"},
      {"accepted when verification is skipped",
       {"localhost"},
       {"127.0.0.1"},
       "localhost",
       2,
       "ping",
       "localhost"},
      {"trusted root, matching name",
       {"localhost"},
       {"127.0.0.1"},
       "localhost",
       1,
       "ping",
       "localhost"},
      {"trusted root, IP literal: no SNI",
       {"localhost"},
       {"127.0.0.1"},
       "127.0.0.1",
       1,
       "ping",
       ""},
      {"trusted root, other name",
       {"other.test"},
       {},
       "localhost",
       1,
       "tls: failed to verify certificate of localhost: hostname mismatch",
       "localhost"},
      {"trusted root, IP not in certificate",
       {"localhost"},
       {},
       "127.0.0.1",
       1,
       "tls: failed to verify certificate of 127.0.0.1: IP address mismatch",
       ""},
      {"skip also accepts a wrong name", {"other.test"}, {}, "127.0.0.1", 2, "ping", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cert = testing::MakeSelfSignedCert(c.cert_dns, c.cert_ips);
    testing::TlsEchoServer server(io_, cert);
    Transport t;
    if (c.trust == 1) t.tls.root_cas_pem = cert.cert_pem;
    t.tls.insecure_skip_verify = c.trust == 2;
    const auto got = RunLoop(
        io_, DialAndPing(t, "https://" + c.host + ":" + std::to_string(server.server.port())));
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
    ASSERT_TRUE(testing::RunUntil(io_, [&] { return !server.seen->empty(); }));
    EXPECT_EQ((*server.seen)[0].sni, c.sni);
  }
}

TEST_F(DialTest, TlsHandshakeTimeout) {
  // A server that accepts and never speaks TLS.
  LoopbackServer mute(io_, [](tcp::socket s) -> asio::awaitable<void> {
    std::array<char, 1024> buf;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      (void)n;
      if (ec) co_return;
    }
  });
  Transport t;
  t.tls_handshake_timeout = 200ms;
  EXPECT_EQ(RunLoop(io_, DialAndPing(t, mute.url("https", "localhost"))),
            "tls handshake with localhost: i/o timeout");

  // With no handshake bound, the caller's time limit and the caller's cancellation end it.
  t.tls_handshake_timeout = 0ms;
  auto by_limit = RunLoop(io_, [&]() -> asio::awaitable<std::string> {
    auto conn = co_await t.Dial(Url(mute.url("https", "localhost")), 200ms);
    co_return conn.error().text;
  }());
  EXPECT_EQ(by_limit, "tls handshake with localhost: i/o timeout");
  auto by_cancel = RunLoop(io_, [&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    auto winner = co_await (t.Dial(Url(mute.url("https", "localhost"))) ||
                            timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1 ? "timer" : "dial";
  }());
  EXPECT_EQ(by_cancel, "timer");
}

}  // namespace
}  // namespace vantrel::net

// The SOCKS5 listener: what it tells clients it cannot serve, how it logs and
// closes bad or half-open handshakes, and how it survives running out of
// descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "net/listen.hpp"
#include "proxy/listener.hpp"
#include "support/curl.hpp"
#include "support/front_end_stack.hpp"
#include "tunnel/messages.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace vantrel::proxy {
namespace {

using namespace tunnel;
using namespace vantrel::testing;

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kOnlySocksOrHttp = "reply error: only socks5 or http(s) proxy";

// With the HTTP proxy off, the SOCKS5 port tells an HTTP client what to do instead of
// closing on it, and says so in the log once for each peer.
TEST_F(FrontEnds, HttpRequestsOnTheSocksPortAreAnsweredWithAHintWhenTheHttpProxyIsOff) {
  Start({.http = false});
  std::uint16_t port = 0;
  ASSERT_TRUE(StartOrigin("127.0.0.1:0", &port));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit;         // curl's
    std::string out;  // what curl prints
    std::string err;  // part of curl's complaint
  } cases[] = {
      {"plain request", {"-x", "http://" + SocksAddr(), url}, 0,
       std::string(kHttpProxyOffAnswer), ""},
      {"CONNECT", {"-p", "-x", "http://" + SocksAddr(), url}, 56, "", "405"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Curl(c.args);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_THAT(r.err, ::testing::HasSubstr(c.err));
  }
  RawConn app(SocksPort());
  ASSERT_TRUE(app.ok());
  app.Send("GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto answer = app.ReadToEnd();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << *answer;
  EXPECT_TRUE(answer->ends_with(kHttpProxyOffAnswer)) << *answer;
  // Three requests from one peer address: noted once, at info level, with the peer.
  EXPECT_EQ(logs_->AtLevel("info", kHttpProxyOffNotice), 1u) << logs_->All();
  EXPECT_THAT(logs_->All(), ::testing::HasSubstr("peer=\"127.0.0.1:"));
  EXPECT_EQ(logs_->Count(""), 0u) << logs_->All();
  Drain();
  EXPECT_EQ(EstCount(), 0u);
  EXPECT_TRUE(Statuses().empty());
}

// Each is everyday noise: logged at trace level, with its reason (and never as an error).
TEST_F(FrontEnds, UnrecognisedOrBadHandshakesAreLoggedAndClosed) {
  log::SetLevel(log::Level::Trace);
  Start();
  const std::string eof = "reply error: " + Failure(asio::error::eof).text;
  const std::string greeting_answer("\x05\x00", 2);
  const std::string bad_request =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request";
  const std::string too_large =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 35\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
  struct Case {
    const char* name;
    std::string bytes;
    bool end_stream;  // the application then closes its sending side
    std::string log;  // as written to the log: bytes that are not UTF-8 escaped
    std::string answer;  // what the application reads before the close
  } cases[] = {
      {"nothing sent", "", true, eof, ""},
      {"a single 05", "\x05", false, std::string(kOnlySocksOrHttp), ""},
      {"CONNECT of seven bytes", "CONNECT", false, std::string(kOnlySocksOrHttp), ""},
      {"lower-case connect", "connect a:443 HTTP/1.1\r\n\r\n", false,
       std::string(kOnlySocksOrHttp), ""},
      {"CONNECT and one blank", "CONNECT ", false, "reply error: unexpected EOF", ""},
      {"CONNECT without a host", "CONNECT :443 HTTP/1.1\r\n\r\n", false,
       "reply error: bad CONNECT target", bad_request},
      {"CONNECT to a host that is not UTF-8", "CONNECT h\xff\xfe:443 HTTP/1.1\r\n\r\n", false,
       "reply error: bad CONNECT target \\\"h\\xff\\xfe:443\\\": host name is not valid UTF-8",
       bad_request},
      {"CONNECT header block over 64 KiB",
       "CONNECT a:443 HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n", false,
       "reply error: CONNECT request header too large", too_large},
      {"unknown address type",
       Greeting() + std::string("\x05\x01\x00\x05\x7f\x00\x00\x01\x00\x50", 10), false,
       "reply error: socks5 request with unsupported address type 0x05", greeting_answer},
      {"empty domain name", Greeting() + std::string("\x05\x01\x00\x03\x00\x00\x50", 7), false,
       "reply error: socks5 request with an empty domain name", greeting_answer},
      {"stream ends inside the request", Greeting() + std::string("\x05\x01\x00\x01\x7f", 5), true,
       "reply error: not a socks protocol", greeting_answer},
      {"stream ends after the greeting", Greeting(), true, "reply error: not a socks protocol",
       greeting_answer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = logs_->AtLevel("trace", c.log);
    RawConn app(SocksPort());
    ASSERT_TRUE(app.ok());
    if (!c.bytes.empty()) app.Send(c.bytes);
    if (c.end_stream) app.ShutdownWrite();
    EXPECT_TRUE(logs_->WaitUntil([&] { return logs_->AtLevel("trace", c.log) == before + 1; }))
        << logs_->All();
    const auto rest = app.ReadToEnd();
    ASSERT_TRUE(rest) << "the connection stayed open";
    EXPECT_EQ(*rest, c.answer);
    EXPECT_FALSE(app.WasReset()) << "the answer is not cut by a reset";
  }
  EXPECT_EQ(logs_->All().find("\xff"), std::string::npos) << "raw bytes reached the log";
  EXPECT_EQ(logs_->Count(""), 0u) << logs_->All();
  Drain();
  EXPECT_EQ(EstCount(), 0u);
  EXPECT_TRUE(Statuses().empty());
}

// At the default level the noise is one line a period at most: how many, and the last one.
TEST_F(FrontEnds, ConnectionsWithoutAValidRequestAreSummedUpOncePerPeriod) {
  StackOptions o;
  o.local.junk_summary = 500ms;
  Start(o);
  const auto junk = [&](std::string_view bytes) {
    RawConn app(SocksPort());
    ASSERT_TRUE(app.ok());
    app.Send(bytes);
    EXPECT_TRUE(app.WaitClosed());
  };
  for (int i = 0; i < 3; ++i) junk("hello\r\n");
  ASSERT_TRUE(logs_->WaitUntil([&] { return logs_->AtLevel("info", kJunkSummary) == 1; }))
      << logs_->All();
  EXPECT_THAT(logs_->All(),
              ::testing::HasSubstr("connections=3 last peer=\"127.0.0.1:"));
  EXPECT_THAT(logs_->All(),
              ::testing::HasSubstr("last reason=\"only socks5 or http(s) proxy\""));
  junk("\x16\x03\x01");  // a TLS hello
  ASSERT_TRUE(logs_->WaitUntil([&] { return logs_->AtLevel("info", kJunkSummary) == 2; }))
      << logs_->All();
  EXPECT_THAT(logs_->All(), ::testing::HasSubstr("connections=1 "));
  // Nothing of it at error level, nor one line per connection.
  EXPECT_EQ(logs_->Count(""), 0u) << logs_->All();
  EXPECT_EQ(logs_->AtLevel("info", "reply error"), 0u) << logs_->All();
}

TEST_F(FrontEnds, HalfOpenLocalConnectionsAreClosedAfterTheHandshakeLimit) {
  log::SetLevel(log::Level::Trace);
  StackOptions o;
  o.local.handshake_limit = 300ms;
  Start(o);
  testing::EchoServer echo(server_loop_.executor());
  // A relay that made its request in time is not touched by the limit.
  auto relay = SocksTo(echo.Port());
  const std::string timeout = "reply error: proxy request not completed in time";
  struct Case {
    const char* name;
    bool http_port;
    std::string bytes;
    std::string answered;  // what the front end wrote before giving up
  } cases[] = {
      {"nothing sent to the SOCKS5 port", false, "", ""},
      {"SOCKS5 greeting cut", false, "\x05\x02\x00", ""},
      {"SOCKS5 greeting without its request", false, Greeting(), std::string("\x05\x00", 2)},
      {"SOCKS5 request cut", false, Greeting() + std::string("\x05\x01\x00\x01\x7f", 5),
       std::string("\x05\x00", 2)},
      {"CONNECT header block cut", false, "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n",
       ""},
      {"nothing sent to the HTTP port", true, "", ""},
      {"HTTP request head cut", true, "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = logs_->AtLevel("trace", timeout);
    RawConn app(c.http_port ? HttpPort() : SocksPort());
    ASSERT_TRUE(app.ok());
    if (!c.bytes.empty()) app.Send(c.bytes);
    const auto rest = app.ReadToEnd();
    ASSERT_TRUE(rest) << "the half-open connection stayed open";
    EXPECT_EQ(*rest, c.answered);
    if (!c.http_port) {
      EXPECT_TRUE(logs_->WaitUntil([&] { return logs_->AtLevel("trace", timeout) == before + 1; }))
          << logs_->All();
      EXPECT_THAT(logs_->All(), ::testing::HasSubstr("peer=\"127.0.0.1:"));
    }
  }
  relay->Send("still here");
  EXPECT_EQ(relay->Read(10), "still here");
  Drain();
  EXPECT_EQ(EstCount(), 1u) << "only the relay's request reached the server";
}

// ---- descriptor exhaustion ------------------------------------------------------------------

int HighestOpenFd() {
  int highest = 2;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(dir)) highest = std::max(highest, std::atoi(e->d_name));
    ::closedir(dir);
  }
  return highest;
}

TEST(TemporaryAcceptError, NamesTheFailuresWorthARetry) {
  const struct {
    int code;
    bool temporary;
  } cases[] = {
      {EMFILE, true}, {ENFILE, true},  {ENOBUFS, true},  {ENOMEM, true},   {ECONNABORTED, true},
      {EBADF, false}, {EINVAL, false}, {ENOTSOCK, false}, {ECANCELED, false},
  };
  for (const auto& c : cases) {
    const boost::system::error_code ec(c.code, boost::system::system_category());
    EXPECT_EQ(net::TemporaryAcceptError(ec), c.temporary) << ec.message();
  }
}

// Uses up the process's descriptors under a lowered limit, all but `spare`;
// gives them back and restores the limit when released or destroyed.
class DescriptorExhaustion {
 public:
  explicit DescriptorExhaustion(int spare) {
    if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
    rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(HighestOpenFd() + 16);
    if (low.rlim_cur > old_.rlim_cur || ::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    lowered_ = true;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    for (; spare > 0 && !fillers_.empty(); --spare) {
      ::close(fillers_.back());
      fillers_.pop_back();
    }
  }
  DescriptorExhaustion(const DescriptorExhaustion&) = delete;
  DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;
  ~DescriptorExhaustion() { Release(); }

  bool active() const { return lowered_ && !fillers_.empty(); }
  void Release() {
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &old_);
    lowered_ = false;
  }

 private:
  rlimit old_{};
  bool lowered_ = false;
  std::vector<int> fillers_;
};

TEST_F(FrontEnds, ListenerOutOfDescriptorsKeepsServingOnceTheyAreFree) {
  Start();
  DescriptorExhaustion exhausted(1);  // room for the application's socket, none for the accept
  ASSERT_TRUE(exhausted.active());
  RawConn app(SocksPort());
  const bool logged =  // failed, waited, failed again
      logs_->WaitCount(std::string("tcp accept error: ") + std::strerror(EMFILE), 2);
  exhausted.Release();
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(logged) << logs_->All();

  app.Send(Greeting());
  EXPECT_EQ(app.Read(2), std::string("\x05\x00", 2)) << "the listener serves again";
  EXPECT_FALSE(
      RunOn<bool>(client_loop_, [&]() -> asio::awaitable<bool> { co_return serve_done_->IsSet(); }));
}

}  // namespace
}  // namespace vantrel::proxy

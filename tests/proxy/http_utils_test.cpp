// Target naming for CONNECT and plain HTTP requests, and the header block of "est".
#include "proxy/http_utils.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http_server.hpp"
#include "tunnel/messages.hpp"
#include "proxy/connect_codec.hpp"
#include "proxy/errors.hpp"

namespace vantrel::proxy {
namespace {

// The view built from a literal ends at its first zero byte, so this copies neither the terminator
// nor anything after an embedded "\0".
std::vector<std::uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }

// The host arrives without brackets, and a colon anywhere in it calls for them; otherwise the port
// of "::1:443" could not be told from the address. A zone such as "%eth0" stays inside the
// brackets.
TEST(JoinHostPort, BracketsHostsWithAColon) {
  EXPECT_EQ(JoinHostPort("example.com", "80"), "example.com:80");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "8080"), "127.0.0.1:8080");
  EXPECT_EQ(JoinHostPort("::1", "443"), "[::1]:443");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "22"), "[fe80::1%eth0]:22");
}

TEST(ConnectTargetAddress, NamesEveryUsualTargetForm) {
  struct Case {
    const char* target;
    const char* addr;
  } cases[] = {
      {"example.com:443", "example.com:443"},
      {"Example.COM:443", "example.com:443"},
      {"example.com:8443", "example.com:8443"},
      {"example.com", "example.com:443"},
      {"1example.com:443", "1example.com:443"},
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"127.0.0.1", "127.0.0.1:443"},
      {"[::1]:8080", "[::1]:8080"},
      {"[2001:DB8::1]:443", "[2001:db8::1]:443"},
      {"[::1]", "[::1]:443"},
      {"//example.com:8080", "example.com:8080"},
      {"https://Example.com", "example.com:443"},
      {"https://[::1]:9000/path", "[::1]:9000"},
  };
  for (const auto& c : cases) {
    auto addr = ConnectTargetAddress(c.target);
    // ASSERT ends the test here because the next line dereferences the result. The streamed
    // error() is evaluated only on failure, when there is an error to read.
    ASSERT_TRUE(addr) << c.target << ": " << addr.error().text;
    EXPECT_EQ(*addr, c.addr) << c.target;
  }
}

// A usable port is a number from 1 to 65535, so 0, 65536 and "https" all fail, as does a colon
// with nothing after it. An IPv6 host needs both brackets and a colon before the port. The raw
// bytes are not valid UTF-8; for example, 0xe9 opens a three-byte sequence that "." cannot
// continue.
TEST(ConnectTargetAddress, RefusesTargetsWithoutAHostOrAUsablePort) {
  for (const char* target :
       {":443", "", "[]:443", "example.com:", "example.com:0", "example.com:65536",
        "example.com:https", "::1:443", "[::1", "[::1]443", "https://:443", "mailto:x@y",
        "\xff\xfe.example:443", "[\xc0\xaf]:443", "caf\xe9.example"}) {
    auto addr = ConnectTargetAddress(target);
    EXPECT_FALSE(addr) << target << " gave " << (addr ? *addr : "");
  }
}

TEST(ParseConnectLine, ScansThreeWordsAndNamesTheSecond) {
  auto ok = [](std::string_view line) {
    auto addr = ParseConnectLine(line);
    EXPECT_TRUE(addr) << line << ": " << addr.error().text;
    return addr ? *addr : std::string();
  };
  EXPECT_EQ(ok("CONNECT Example.com:443 HTTP/1.1"), "example.com:443");
  EXPECT_EQ(ok("CONNECT example.com:443 HTTP/1.1 extra words"), "example.com:443");
  EXPECT_EQ(ok("CONNECT\texample.com:80\t HTTP/1.0"), "example.com:80");
  EXPECT_EQ(ok("  CONNECT 10.0.0.1:22 HTTP/1.1"), "10.0.0.1:22");
  for (std::string_view line : {"CONNECT ", "CONNECT example.com:443", "", "   "}) {
    auto addr = ParseConnectLine(line);
    ASSERT_FALSE(addr) << "'" << line << "'";
    EXPECT_EQ(addr.error().code, Errc::line_cut_short);
    EXPECT_EQ(addr.error().text, "unexpected EOF");
  }
  // A target that names no address is another kind: it gets an answer.
  const auto bad_target = ParseConnectLine("CONNECT :443 HTTP/1.1");
  ASSERT_FALSE(bad_target);
  EXPECT_NE(bad_target.error().code, Errc::line_cut_short);
}

TEST(ConnectCodec, RecognisesUpperCaseConnectWithMoreThanSevenBytes) {
  EXPECT_FALSE(IsConnect(Text("CONNECT")));
  EXPECT_TRUE(IsConnect(Text("CONNECT ")));
  EXPECT_TRUE(IsConnect(Text("CONNECT example.com:443 HTTP/1.1\r\n\r\n")));
  EXPECT_FALSE(IsConnect(Text("connect example.com:443 HTTP/1.1\r\n\r\n")));
  EXPECT_FALSE(IsConnect(Text("GET http://example.com/ HTTP/1.1\r\n\r\n")));
}

TEST(HttpRequestLine, IsToldFromASocksGreetingByItsMethodAndBlank) {
  struct Case {
    std::string_view first;
    bool http;
  };
  const Case cases[] = {
      {"GET http://example.com/ HTTP/1.1\r\n", true},
      {"CONNECT example.com:443 HTTP/1.1\r\n", true},
      {"M-SEARCH * HTTP/1.1\r\n", true},
      {"PUT ", true},
      {"GET", false},                    // no blank yet
      {"GE /", false},                   // too short a method
      {"get http://example.com/ HTTP/1.1", false},
      {"ABCDEFGHIJKLMNOPQRSTU /", false},  // 21 letters
      {std::string_view("\x05\x01\x00", 3), false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsHttpRequest(Text(c.first)), c.http) << c.first;
  }
}

// False means only that no refusal was recognised: a truncated status line and bytes that are not
// HTTP give it just as a 2xx answer does.
TEST(ConnectCodec, AnAnswerOtherThan2xxRefusesTheTunnel) {
  EXPECT_FALSE(ConnectReplyRefuses(Text("HTTP/1.1 200 Connection established\r\n\r\n")));
  EXPECT_FALSE(ConnectReplyRefuses(Text("HTTP/1.0 204 x\r\n\r\n")));
  EXPECT_TRUE(ConnectReplyRefuses(Text("HTTP/1.1 502 Bad Gateway\r\n\r\n")));
  EXPECT_TRUE(ConnectReplyRefuses(Text("HTTP/1.1 403 Forbidden\r\n\r\n")));
  EXPECT_FALSE(ConnectReplyRefuses(Text("HTTP/1.1")));  // too short to tell
  EXPECT_FALSE(ConnectReplyRefuses(Text("\x16\x03\x01 not a status line")));
}

TEST(ConnectCodec, AnAnswerTakenWholeIsAcceptedWithItsSizeOrRefused) {
  using Kind = tunnel::AnswerVerdict::Kind;
  const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  struct Case {
    const char* name;
    std::string answer;
    Kind kind;
    std::size_t size;
  } cases[] = {
      {"200", ok, Kind::accepted, ok.size()},
      {"200 and the target's first bytes", ok + "\x16\x03", Kind::accepted, ok.size()},
      {"2xx with fields, HTTP/1.0", "HTTP/1.0 204 x\r\nVia: y\r\n\r\n", Kind::accepted, 26},
      {"bare line feeds", "HTTP/1.1 200 OK\n\n", Kind::accepted, 17},
      {"status line only so far", "HTTP/1.1 200 OK\r\n", Kind::incomplete, 0},
      {"version only so far", "HTTP/", Kind::incomplete, 0},
      {"502", "HTTP/1.1 502 Bad Gateway\r\n\r\n", Kind::refused, 0},
      {"403, cut", "HTTP/1.1 4", Kind::refused, 0},
      {"not HTTP", "\x16\x03\x01", Kind::refused, 0},
      {"HTTP/2", "HTTP/2 200\r\n\r\n", Kind::refused, 0},
      {"no end within the limit", "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxConnectAnswer, 'a'),
       Kind::refused, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verdict = ConnectAnswer(Text(c.answer));
    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_EQ(verdict.size, c.size);
  }
}

// A failed parse is recorded and an empty RequestUrl returned, so callers go on. Tests that expect
// a refusal from parseUrl therefore still need targets that parse.
net::RequestUrl Url(std::string_view target) {
  auto url = net::ParseRequestTarget("GET", target);
  EXPECT_TRUE(url) << target;
  return url ? *url : net::RequestUrl();
}

TEST(ParseUrl, NamesTheHostWithItsPortOrEighty) {
  struct Case {
    const char* target;
    const char* addr;
  } cases[] = {
      {"http://example.com/", "example.com:80"},
      {"http://example.com", "example.com:80"},
      {"http://example.com:8080/x?y", "example.com:8080"},
      {"https://example.com/", "example.com:80"},
      {"https://example.com:443/", "example.com:443"},
      {"http://user:pw@example.com:81/", "example.com:81"},
      {"http://127.0.0.1:9000/", "127.0.0.1:9000"},
      {"http://[::1]/", "[::1]:80"},
      {"http://[::1]:8080/", "[::1]:8080"},
      {"localhost:80", "localhost:80"},
      {"Localhost:80", "localhost:80"},
      {"localhost:8080", "localhost:8080"},
  };
  for (const auto& c : cases) {
    auto addr = UrlTargetAddress(Url(c.target));
    ASSERT_TRUE(addr) << c.target << ": " << addr.error().text;
    EXPECT_EQ(*addr, c.addr) << c.target;
  }
}

TEST(ParseUrl, NeverNamesAnEmptyHost) {
  for (const char* target : {"http:///path", "mailto:someone", "localhost:0", "localhost:http"}) {
    auto addr = UrlTargetAddress(Url(target));
    EXPECT_FALSE(addr) << target << " gave " << (addr ? *addr : "");
  }
}

TEST(ParseUrl, RefusesAHostNameThatIsNotUtf8) {
  net::RequestUrl url;
  url.scheme = "http";
  url.hostname = "\xff\xfe.example";
  auto addr = UrlTargetAddress(url);
  ASSERT_FALSE(addr) << *addr;
  EXPECT_EQ(addr.error().text, "bad proxy request target: host name is not valid UTF-8");
  // A raw byte never gets that far from a request: the target parser refuses it first.
  EXPECT_FALSE(net::ParseRequestTarget("GET", "http://\xff\xfe.example/"));
}

// The scheme is lower-cased, but the host's case, an explicit port, escapes and even a bare
// trailing "?" survive. User information is left out, and no default port or slash is added.
TEST(UrlText, SchemeHostAsWrittenPathAndQuery) {
  EXPECT_EQ(UrlText(Url("HTTP://Example.com:8080/a%20b?q=1&r")),
            "http://Example.com:8080/a%20b?q=1&r");
  EXPECT_EQ(UrlText(Url("http://example.com")), "http://example.com");
  EXPECT_EQ(UrlText(Url("http://example.com/p?")), "http://example.com/p?");
  EXPECT_EQ(UrlText(Url("http://[::1]:81/")), "http://[::1]:81/");
  EXPECT_EQ(UrlText(Url("http://user@example.com/")), "http://example.com/");
  EXPECT_EQ(UrlText(Url("localhost:80")), "localhost:80");
}

// Field order is kept and a value holding a comma is not split, so "b, c" stays on one line. The
// host passed as the fourth argument produces no field of its own.
TEST(HttpRequestHeader, RequestLineLowerCaseFieldsOneLinePerValueNoHost) {
  const net::ServerRequest request(
      "POST", "http://Example.com:8080/upload?id=7", "HTTP/1.1", "Example.com:8080",
      {{"User-Agent", "curl/8"}, {"X-Two", "a"}, {"X-Two", "b, c"}, {"Content-Length", "5"}});
  // Text already in the string must survive, since the block is appended rather than assigned.
  std::string block = "kept|";
  HttpRequestHeader(block, request);
  EXPECT_EQ(block,
            "kept|POST http://Example.com:8080/upload?id=7 HTTP/1.1\r\n"
            "user-agent: curl/8\r\n"
            "x-two: a\r\n"
            "x-two: b, c\r\n"
            "content-length: 5\r\n"
            "\r\n");

  // With no fields, the blank line that ends the block must still follow the request line.
  const net::ServerRequest bare("GET", "http://h/", "HTTP/1.0", "", {});
  std::string only;
  HttpRequestHeader(only, bare);
  EXPECT_EQ(only, "GET http://h/ HTTP/1.0\r\n\r\n");
}

}  // namespace
}  // namespace vantrel::proxy

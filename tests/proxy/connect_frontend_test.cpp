// CONNECT end to end, on the SOCKS5 port and on the HTTP proxy port: what the
// client names in "est" and how the bytes after the request are relayed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/curl.hpp"
#include "support/front_end_stack.hpp"
#include "tunnel/messages.hpp"

#include <string>
#include <vector>

namespace vantrel::proxy {
namespace {

using namespace tunnel;
using namespace vantrel::testing;

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---- CONNECT on the SOCKS5 port -------------------------------------------------------------

TEST_F(FrontEnds, CurlConnectOnTheSocksPortWhenTheHttpProxyIsOn) {
  Start({.http = true});
  std::uint16_t port = 0;
  auto origin = StartOrigin("127.0.0.1:0", &port);
  ASSERT_TRUE(origin);
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  const auto r = Curl({"-p", "-x", "http://" + SocksAddr(), "http://" + addr + "/tunnel"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "origin saw GET /tunnel");
  ASSERT_EQ(origin->Requests().size(), 1u);
  EXPECT_EQ(origin->Requests()[0].target, "/tunnel");  // the request went through the tunnel

  const std::string id = WaitEst(addr);
  ASSERT_TRUE(WaitStatus(addr, false, kProxyTypeHttps));
  Drain();
  const auto sent = SentFor(id);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().text, EstText(id, kProxyTypeHttps, addr, std::nullopt));
  EXPECT_EQ(FinishCount(id), 1u);
}

TEST_F(FrontEnds, ConnectRequestsAreNamedAndTheirTrailingBytesRelayed) {
  Start();
  testing::EchoServer echo(server_loop_.executor());
  const std::string e = std::to_string(echo.Port());
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string addr;
    std::string first_data;
  } cases[] = {
      {"data after the header block",
       {"CONNECT 127.0.0.1:" + e + " HTTP/1.1\r\nHost: x\r\n\r\nhello"},
       echo.Address(),
       "hello"},
      {"header lines ignored, host lower-cased",
       {"CONNECT LocalHost:" + e +
        " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic eDp5\r\nUser-Agent: t\r\n\r\n"},
       "localhost:" + e,
       ""},
      {"header block in two writes",
       {"CONNECT 127.0.0.1:" + e + " HTTP/1.1\r\n", "Host: x\r\n\r\n"},
       echo.Address(),
       ""},
      {"bare line feeds", {"CONNECT 127.0.0.1:" + e + " HTTP/1.0\n\n"}, echo.Address(), ""},
  };
  // The HTTP proxy port serves CONNECT just as the SOCKS5 port does.
  std::size_t nth = 0;
  std::size_t nth_localhost = 0;
  for (const std::uint16_t port : {SocksPort(), HttpPort()}) {
    for (const auto& c : cases) {
      // The HTTP server takes request heads with CR LF line ends only.
      if (port == HttpPort() && std::string_view(c.name) == "bare line feeds") continue;
      SCOPED_TRACE(std::string(c.name) + (port == SocksPort() ? " (socks5 port)" : " (http port)"));
      RawConn app(port);
      ASSERT_TRUE(app.ok());
      for (const auto& w : c.writes) app.Send(w);
      EXPECT_EQ(app.Read(kConnectOk.size()), kConnectOk);
      EXPECT_EQ(app.Read(c.first_data.size()), c.first_data);
      ExpectRelayedAndFinished(app, c.addr, c.addr == echo.Address() ? nth++ : nth_localhost++,
                               kProxyTypeHttps, c.first_data);
      EXPECT_TRUE(WaitStatus(c.addr, false, kProxyTypeHttps)) << "counted under the target";
    }
  }
}

TEST_F(FrontEnds, ConnectToABracketedIpv6TargetIsNamedWithBrackets) {
  Start();
  std::uint16_t port = 0;
  auto origin = StartOrigin("[::1]:0", &port);
  if (!origin) GTEST_SKIP() << "no IPv6 loopback on this machine";
  const std::string addr = "[::1]:" + std::to_string(port);
  const auto r = Curl({"-p", "-x", "http://" + SocksAddr(), "http://" + addr + "/six"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "origin saw GET /six");
  const std::string id = WaitEst(addr);
  EXPECT_EQ(SentFor(id)[0].text, EstText(id, kProxyTypeHttps, addr, std::nullopt));
}

}  // namespace
}  // namespace vantrel::proxy

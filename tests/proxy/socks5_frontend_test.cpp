// The SOCKS5 front end end to end: curl and raw sockets through the SOCKS5
// listener, over the loopback tunnel server, to origins on this machine.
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

// ---- SOCKS5 with curl -----------------------------------------------------------------------

struct CurlSocksCase {
  const char* name;
  const char* flag;         // curl's proxy flag
  const char* origin_host;  // where the origin listens
  const char* url_host;     // the host curl asks for
  const char* addr_host;    // the host the establish message names
};

class CurlThroughSocks5 : public FrontEnds, public ::testing::WithParamInterface<CurlSocksCase> {};

TEST_P(CurlThroughSocks5, FetchesFromTheOriginAndNamesTheTarget) {
  const CurlSocksCase& c = GetParam();
  Start();
  std::uint16_t port = 0;
  auto origin = StartOrigin(std::string(c.origin_host) + ":0", &port);
  if (!origin) GTEST_SKIP() << "no " << c.origin_host << " on this machine";
  const std::string addr = std::string(c.addr_host) + ":" + std::to_string(port);

  const auto r =
      Curl({c.flag, SocksAddr(),
            "http://" + std::string(c.url_host) + ":" + std::to_string(port) + "/socks"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "origin saw GET /socks");

  const std::string id = WaitEst(addr);
  ASSERT_TRUE(WaitStatus(addr, false, kProxyTypeSocks5)) << "the relay did not end";
  EXPECT_TRUE(WaitStatus(addr, true, kProxyTypeSocks5));
  Drain();
  const auto sent = SentFor(id);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().text, EstText(id, kProxyTypeSocks5, addr, std::nullopt));
  EXPECT_EQ(FinishCount(id), 1u) << "curl closing is one finish";
}

INSTANTIATE_TEST_SUITE_P(
    Targets, CurlThroughSocks5,
    ::testing::Values(CurlSocksCase{"DomainName", "--socks5-hostname", "127.0.0.1", "localhost",
                                    "localhost"},
                      CurlSocksCase{"Ipv4", "--socks5", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
                      CurlSocksCase{"Ipv6", "--socks5", "[::1]", "[::1]", "[::1]"}),
    [](const ::testing::TestParamInfo<CurlSocksCase>& param) {
      return std::string(param.param.name);
    });

// ---- SOCKS5 byte by byte ------------------------------------------------------------------

TEST_F(FrontEnds, Socks5HandshakesInAnyPiecesReachTheTarget) {
  Start();
  testing::EchoServer echo(server_loop_.executor());
  const std::uint16_t e = echo.Port();
  const std::string req = Ipv4Request(e);
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string addr;
    std::string first_data;       // bytes the application sent with its request
    std::size_t reply_after = 0;  // the write that completes the greeting: 05 00 comes then
  } cases[] = {
      {"greeting, then request", {Greeting(), req}, echo.Address(), ""},
      {"greeting and request in one write", {Greeting() + req}, echo.Address(), ""},
      {"request split over two writes",
       {Greeting() + req.substr(0, 5), req.substr(5)},
       echo.Address(),
       ""},
      {"request and data in one write", {Greeting(), req + "hello"}, echo.Address(), "hello"},
      {"greeting, request and data in one write",
       {Greeting() + req + "early"},
       echo.Address(),
       "early"},
      {"domain name",
       {Greeting(), DomainRequest("localhost", e)},
       "localhost:" + std::to_string(e),
       ""},
      {"only user/password offered", {Greeting("\x02"), req}, echo.Address(), ""},
      {"three methods offered",
       {Greeting(std::string("\x02\x01\x00", 3)), req},
       echo.Address(),
       ""},
      {"BIND is relayed like CONNECT", {Greeting(), Ipv4Request(e, '\x02')}, echo.Address(), ""},
      {"greeting methods in a later write",
       {std::string("\x05\x02\x00", 3), "\x01" + req},
       echo.Address(),
       "",
       1},
  };
  std::size_t nth = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn app(SocksPort());
    ASSERT_TRUE(app.ok());
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      app.Send(c.writes[i]);
      if (i == c.reply_after) {
        ASSERT_EQ(app.Read(2), std::string("\x05\x00", 2));
      }
    }
    EXPECT_EQ(app.Read(kSocksOk.size()), kSocksOk);
    EXPECT_EQ(app.Read(c.first_data.size()), c.first_data);
    ExpectRelayedAndFinished(app, c.addr, c.addr == echo.Address() ? nth++ : 0, kProxyTypeSocks5,
                             c.first_data);
  }
}

}  // namespace
}  // namespace vantrel::proxy

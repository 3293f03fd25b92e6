// Direct routes through the running `vantrel client`: targets on the bypass list are dialled by
// the client itself, through each front end (SOCKS5, CONNECT, plain HTTP), with the answers the
// application would get through the server, and the tunnel server never hears of them.
#include "program_fixtures.hpp"
#include "support/digest_origin.hpp"
#include "support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>

#include <fstream>
#include <regex>

#ifndef VANTREL_E2E_CURL
#error "VANTREL_E2E_CURL must name curl"
#endif

namespace vantrel::e2e {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using Stream = ChildProcess::Stream;

constexpr Millis kLimit{10000};
// What the digest origin answers to a request without a body.
constexpr std::string_view kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 0 ";

// Generous limits: the machine may be loaded and the programs built with the sanitizers.
RunResult Curl(std::vector<std::string> args) {
  std::vector<std::string> argv{VANTREL_E2E_CURL, "--silent", "--show-error", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunToEnd(argv, Millis(35000));
}

// A loopback port nothing listens on.
std::uint16_t ClosedPort(asio::io_context& io) {
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

class DirectRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_ = std::make_unique<testing::DigestOrigin>(loop_.executor());
    echo_ = std::make_unique<testing::EchoServer>(loop_.executor());
    server_ = std::make_unique<LoopbackProcess>();
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    echo_.reset();
    origin_.reset();
    loop_.Halt();
  }

  // The "est" messages the server got: their proxy types and target addresses.
  std::vector<std::string> Established() const {
    std::vector<std::string> out;
    for (const auto& est : server_->Established()) {
      out.push_back(std::to_string(est.proxy_type) + " " + est.addr);
    }
    return out;
  }

  EventLoop loop_;
  std::unique_ptr<testing::DigestOrigin> origin_;
  std::unique_ptr<testing::EchoServer> echo_;
  std::unique_ptr<LoopbackProcess> server_;
  std::unique_ptr<ChildProcess> client_;
};

TEST_F(DirectRouteTest, EachFrontEndServesListedTargetsWithoutTheServer) {
  client_ = StartClient({"--addr", "127.0.0.1:0", "--http", "--http-addr", "127.0.0.1:0",
                         "--remote", server_->Url(), "--bypass", "127.0.0.0/8, ::1"});
  const auto ports = WaitListening(*client_, kLimit);
  ASSERT_EQ(ports.size(), 2u) << client_->Err();
  const std::uint16_t socks = Socks5PortOf(ports);
  ASSERT_NE(socks, 0);
  const std::string socks_addr = "127.0.0.1:" + std::to_string(socks);
  const std::string http_proxy =
      "http://127.0.0.1:" + std::to_string(ports[0] == socks ? ports[1] : ports[0]);
  asio::io_context io;
  const std::uint16_t closed = ClosedPort(io);
  const std::string closed_url = "http://127.0.0.1:" + std::to_string(closed) + "/";

  // SOCKS5: the reply of the real connect, then bytes both ways and the end of stream passed on.
  {
    const RunResult fetched = Curl({"--socks5", socks_addr, origin_->Url("/socks")});
    EXPECT_EQ(fetched.status, 0) << fetched.err << client_->Err();
    EXPECT_EQ(fetched.out, std::string(kEmptyDigest) + "GET /socks HTTP/1.1\n");

    auto relay = Socks5Connect(socks, echo_->Port(), kLimit);
    ASSERT_TRUE(relay.socket.Valid()) << relay.error;
    EXPECT_THAT(relay.reply, ElementsAre(5, 0, 0, 1, 0, 0, 0, 0, 0, 0));
    ASSERT_TRUE(relay.socket.WriteAll("ping through a direct route"));
    relay.socket.ShutdownWrite();
    std::string echoed;
    EXPECT_TRUE(relay.socket.ReadToEnd(echoed));
    EXPECT_EQ(echoed, "ping through a direct route");

    const auto refused = Socks5Connect(socks, closed, kLimit);
    EXPECT_THAT(refused.reply, ElementsAre(5, 5, 0, 1, 0, 0, 0, 0, 0, 0));  // connection refused
  }

  // CONNECT: 200 and the relay, or 502 when the target cannot be reached.
  {
    const RunResult tunnelled =
        Curl({"--proxytunnel", "--proxy", "http://" + socks_addr, origin_->Url("/connect")});
    EXPECT_EQ(tunnelled.status, 0) << tunnelled.err << client_->Err();
    EXPECT_EQ(tunnelled.out, std::string(kEmptyDigest) + "GET /connect HTTP/1.1\n");

    Socket raw = ConnectLoopback(socks, kLimit);
    ASSERT_TRUE(raw.WriteAll("CONNECT 127.0.0.1:" + std::to_string(closed) +
                             " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string answer;
    EXPECT_TRUE(raw.ReadToEnd(answer));
    EXPECT_EQ(answer, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }

  // Plain HTTP: forwarded in origin form, a body streamed as its header frames it; 502 when the
  // origin cannot be reached.
  {
    const RunResult plain = Curl({"--proxy", http_proxy, origin_->Url("/plain?q=1")});
    EXPECT_EQ(plain.status, 0) << plain.err << client_->Err();
    EXPECT_EQ(plain.out, std::string(kEmptyDigest) + "GET /plain?q=1 HTTP/1.1\n");

    TempDir dir;
    const std::string body(3 << 20, 'b');
    std::ofstream(dir.Path() / "body.bin", std::ios::binary) << body;
    testing::Sha256 digest;
    digest.Update({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
    const std::string expected = digest.Hex() + " " + std::to_string(body.size());
    for (const bool chunked : {false, true}) {
      std::vector<std::string> args{"--proxy", http_proxy, "-H", "Expect:", "--data-binary",
                                    "@" + (dir.Path() / "body.bin").string()};
      if (chunked) args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
      args.push_back(origin_->Url("/upload"));
      const RunResult uploaded = Curl(args);
      EXPECT_EQ(uploaded.status, 0) << uploaded.err << client_->Err();
      EXPECT_EQ(uploaded.out, expected + " POST /upload HTTP/1.1\n") << "chunked: " << chunked;
    }

    const RunResult unreachable = Curl({"--proxy", http_proxy, "-o", "/dev/null", "-w",
                                        "%{http_code}", closed_url});
    EXPECT_EQ(unreachable.out, "502") << unreachable.err << client_->Err();
  }

  // A name is not looked up to match a range: localhost still goes through the server.
  const std::string by_name = "localhost:" + std::to_string(origin_->Port());
  const RunResult tunnelled =
      Curl({"--socks5-hostname", socks_addr, "http://" + by_name + "/by-name"});
  EXPECT_EQ(tunnelled.status, 0) << tunnelled.err << client_->Err();
  EXPECT_EQ(tunnelled.out, std::string(kEmptyDigest) + "GET /by-name HTTP/1.1\n");

  // The server heard of that one connection only.
  EXPECT_THAT(Established(), ElementsAre("0 " + by_name));
}

TEST_F(DirectRouteTest, TheTableCountsDirectConnectionsMarkedAsSuch) {
  client_ = StartClientOnTerminal({"--addr", "127.0.0.1:0", "--remote", server_->Url(),
                                   "--bypass", "127.0.0.1"},
                                  {24, 80});
  const auto ports = WaitListening(*client_, kLimit, Stream::kOut);
  ASSERT_EQ(ports.size(), 1u) << client_->Out();
  auto relay = Socks5Connect(ports[0], echo_->Port(), kLimit);
  ASSERT_TRUE(relay.socket.Valid()) << relay.error;
  const std::regex row(R"(127\.0\.0\.1:)" + std::to_string(echo_->Port()) +
                       R"( \(direct\) +1 +\r\nTOTAL +1 +\r\n)");
  EXPECT_TRUE(client_->WaitForOutput(
      Stream::kOut,
      [&](std::string_view text) {
        const std::string copy(text);
        return std::regex_search(copy, row);
      },
      kLimit))
      << client_->Out();
  relay.socket.Close();
  client_->Signal(SIGINT);
  EXPECT_EQ(client_->WaitExit(kLimit), 0);
  EXPECT_THAT(Established(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace vantrel::e2e

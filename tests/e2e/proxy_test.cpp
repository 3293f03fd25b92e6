// Proxying through the running `vantrel client` with curl: SOCKS5, HTTP
// CONNECT on the SOCKS5 address and on the HTTP proxy address (https to a
// local TLS origin), and the plain HTTP proxy, each reaching a local origin
// through the loopback tunnel server; and where the connection
// table goes: drawn on a terminal, never onto a standard output that is not one.
#include "program_fixtures.hpp"
#include "support/support.hpp"
#include "support/tls_cert.hpp"

#include "common/base64.hpp"
#include "common/event_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include <fstream>
#include <future>
#include <mutex>
#include <regex>

#ifndef VANTREL_E2E_CURL
#error "VANTREL_E2E_CURL must name curl"
#endif
#ifndef VANTREL_E2E_PYTHON
#error "VANTREL_E2E_PYTHON must name python3"
#endif
#ifndef VANTREL_E2E_PAGE_ORIGIN
#error "VANTREL_E2E_PAGE_ORIGIN must name page_origin.py"
#endif

namespace vantrel::e2e {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;
using Stream = ChildProcess::Stream;

constexpr Millis kLimit{10000};
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// An HTTP origin on 127.0.0.1: answers every request with "origin saw <path>\n"
// and closes. Keeps the request lines it got.
class HttpOrigin {
 public:
  explicit HttpOrigin(asio::any_io_executor ex)
      : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    Spawn(ex, Accept(), "origin accept");
  }
  ~HttpOrigin() {
    testing::RunThere(acceptor_.get_executor(), [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + std::string(path);
  }
  std::vector<std::string> RequestLines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  asio::awaitable<void> Accept() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      Spawn(acceptor_.get_executor(), Answer(std::move(socket)), "origin answer");
    }
  }

  asio::awaitable<void> Answer(tcp::socket socket) {
    std::string head;
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", kTuple);
    if (ec) co_return;
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    }
    // The target in origin form, or the path of an absolute-form one.
    std::string path = line.substr(line.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    if (const auto scheme = path.find("://"); scheme != std::string::npos) {
      path = path.substr(path.find('/', scheme + 3));
    }
    const std::string body = "origin saw " + path + "\n";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    auto [wec, m] = co_await asio::async_write(socket, asio::buffer(answer), kTuple);
    (void)wec;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Wait for the peer's end so the answer is never cut by a reset.
    char sink[256];
    while (true) {
      auto [rec, k] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
    }
  }

  tcp::acceptor acceptor_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Loop, origin, echo target and loopback server for one test.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_ = std::make_unique<HttpOrigin>(loop_.executor());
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

  // The proxy types the server was asked to open ("est" messages), in order.
  std::vector<std::int64_t> EstTypes() const {
    std::vector<std::int64_t> types;
    for (const auto& est : server_->Established()) types.push_back(est.proxy_type);
    return types;
  }

  EventLoop loop_;
  std::unique_ptr<HttpOrigin> origin_;
  std::unique_ptr<testing::EchoServer> echo_;
  std::unique_ptr<LoopbackProcess> server_;
  std::unique_ptr<ChildProcess> client_;
};

RunResult Curl(std::vector<std::string> args) {
  std::vector<std::string> argv{VANTREL_E2E_CURL, "--silent", "--show-error", "--max-time", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunToEnd(argv, Millis(15000));
}

TEST_F(ProxyTest, CurlThroughSocks5) {
  client_ = StartClient({"--addr", "127.0.0.1:0", "--remote", server_->Url()});
  const auto ports = WaitListening(*client_, kLimit);
  ASSERT_EQ(ports.size(), 1u) << client_->Err();
  const std::string proxy = "127.0.0.1:" + std::to_string(ports[0]);

  // A host name resolved by the server, and an IPv4 address resolved by curl.
  const RunResult by_name = Curl({"--socks5-hostname", proxy, origin_->Url("/by-name")});
  EXPECT_EQ(by_name.status, 0) << by_name.err;
  EXPECT_EQ(by_name.out, "origin saw /by-name\n");
  const RunResult by_address = Curl({"--socks5", proxy, origin_->Url("/by-address")});
  EXPECT_EQ(by_address.status, 0) << by_address.err;
  EXPECT_EQ(by_address.out, "origin saw /by-address\n");

  EXPECT_THAT(EstTypes(), ::testing::ElementsAre(0, 0));
  EXPECT_EQ(origin_->RequestLines().size(), 2u);
}

// Schemes are case-insensitive: "Ws://" dials plain, "WSS://" dials TLS (so the certificate
// switch and its warning apply), both relay, and the log shows the address as typed.
TEST_F(ProxyTest, UpperCaseServerSchemesConnectAndRelay) {
  TempDir dir;
  const auto cert = testing::MakeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  const auto cert_file = dir.Path() / "cert.pem";
  const auto key_file = dir.Path() / "key.pem";
  std::ofstream(cert_file) << cert.cert_pem;
  std::ofstream(key_file) << cert.key_pem;
  LoopbackProcess tls_server({"--tls-cert", cert_file.string(), "--tls-key", key_file.string()});
  const std::string warning =
      "msg=\"Warning: you have skipped verification of the server's certificate chain and host "
      "name.";

  struct Case {
    std::string remote;
    std::vector<std::string> extra;
    bool warns;
  };
  const Case cases[] = {
      {server_->Url("Ws", "/ws"), {"--skip-tls-verify"}, false},
      {tls_server.Url("WSS", "/ws"), {"--skip-tls-verify"}, true},
      {tls_server.Url("wSs", "/ws"), {"--skip-tls-verify"}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> flags{"--addr", "127.0.0.1:0", "--remote", c.remote};
    flags.insert(flags.end(), c.extra.begin(), c.extra.end());
    auto client = StartClient(flags);
    const auto ports = WaitListening(*client, kLimit);
    ASSERT_EQ(ports.size(), 1u) << c.remote << "\n" << client->Err();
    const RunResult fetched = Curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(ports[0]),
                                    origin_->Url("/scheme")});
    EXPECT_EQ(fetched.status, 0) << c.remote << ": " << fetched.err;
    EXPECT_EQ(fetched.out, "origin saw /scheme\n") << c.remote;
    const std::string err = client->Err();
    EXPECT_THAT(err,
                HasSubstr("msg=\"connecting to vantrel server.\" remote=\"" + c.remote + "\""));
    EXPECT_EQ(err.find(warning) != std::string::npos, c.warns) << c.remote << "\n" << err;
    client->Signal(SIGINT);
    EXPECT_EQ(client->WaitExit(kLimit), 0) << c.remote;
  }

  // Upper case does not skip the certificate check: without the switch the TLS server's
  // self-signed certificate is refused.
  const RunResult verified = RunToEnd({VantrelProgram(), "client", "--addr", "127.0.0.1:0",
                                       "--remote", tls_server.Url("WSS", "/ws")},
                                      kLimit);
  EXPECT_EQ(verified.status, 1);
  EXPECT_THAT(verified.err, HasSubstr("establishing connection error: "));
  EXPECT_THAT(verified.err, HasSubstr("certificate"));
}

// A private server's certificate is accepted with -skip-tls-verify, or checked against the roots
// -ca-file adds (a CA, or the self-signed certificate itself), for wss:// and https:// alike.
TEST_F(ProxyTest, PrivateTlsServersAreTrustedBySkipOrByCaFileForBothSchemes) {
  TempDir dir;
  const auto write = [&](const std::string& name, const std::string& text) {
    const auto path = dir.Path() / name;
    std::ofstream(path) << text;
    return path.string();
  };
  const auto self_signed = testing::MakeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  const auto ca = testing::MakeTestCa();
  const auto other_ca = testing::MakeTestCa("another test CA");
  const auto signed_by_ca = testing::MakeCertSignedBy(ca);
  LoopbackProcess self_server({"--tls-cert", write("self.pem", self_signed.cert_pem),
                               "--tls-key", write("self.key", self_signed.key_pem)});
  LoopbackProcess ca_server({"--tls-cert", write("leaf.pem", signed_by_ca.cert_pem),
                             "--tls-key", write("leaf.key", signed_by_ca.key_pem)});
  const std::string self_file = (dir.Path() / "self.pem").string();
  const std::string bundle = write("bundle.pem", other_ca.cert_pem + ca.cert_pem);
  const std::string other = write("other.pem", other_ca.cert_pem);

  struct Case {
    const char* name;
    const LoopbackProcess& server;
    std::vector<std::string> flags;
    bool trusted;
  };
  const Case cases[] = {
      {"self-signed, no flag", self_server, {}, false},
      {"self-signed, skipped", self_server, {"--skip-tls-verify"}, true},
      {"self-signed, its own certificate as the CA file", self_server, {"--ca-file", self_file},
       true},
      {"CA-signed, a bundle holding the CA", ca_server, {"--ca-file", bundle}, true},
      {"CA-signed, another CA", ca_server, {"--ca-file", other}, false},
      {"CA-signed, skipped", ca_server, {"--skip-tls-verify"}, true},
  };
  for (const std::string scheme : {"wss", "https"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(scheme + ": " + c.name);
      std::vector<std::string> flags{"--addr", "127.0.0.1:0", "--remote",
                                     c.server.Url(scheme, "/ws")};
      flags.insert(flags.end(), c.flags.begin(), c.flags.end());
      if (!c.trusted) {
        std::vector<std::string> argv{VantrelProgram(), "client"};
        argv.insert(argv.end(), flags.begin(), flags.end());
        const RunResult refused = RunToEnd(argv, kLimit);
        EXPECT_EQ(refused.status, 1);
        EXPECT_THAT(refused.err, HasSubstr("establishing connection error: tls: failed to verify "
                                           "certificate of 127.0.0.1: "));
        continue;
      }
      auto client = StartClient(flags);
      const auto ports = WaitListening(*client, kLimit);
      ASSERT_EQ(ports.size(), 1u) << client->Err();
      const RunResult fetched = Curl({"--socks5-hostname",
                                      "127.0.0.1:" + std::to_string(ports[0]),
                                      origin_->Url("/private")});
      EXPECT_EQ(fetched.status, 0) << fetched.err;
      EXPECT_EQ(fetched.out, "origin saw /private\n");
      client->Signal(SIGINT);
      EXPECT_EQ(client->WaitExit(kLimit), 0);
    }
  }
}

// Two tunnels, so that a request on the SOCKS5 port may be accepted on one loop and served by
// the HTTP proxy on another.
TEST_F(ProxyTest, CurlThroughConnectAndPlainHttpProxy) {
  client_ = StartClient({"--addr", "127.0.0.1:0", "--http", "--http-addr", "127.0.0.1:0", "--remote",
                         server_->Url(), "-tunnels", "2"});
  const auto ports = WaitListening(*client_, kLimit);
  ASSERT_EQ(ports.size(), 2u) << client_->Err();
  const std::uint16_t socks = Socks5PortOf(ports);
  ASSERT_NE(socks, 0);
  const std::uint16_t http = ports[0] == socks ? ports[1] : ports[0];

  // CONNECT is answered on the SOCKS5 address while the HTTP proxy is on.
  const RunResult tunnelled = Curl({"--proxytunnel", "--proxy",
                                    "http://127.0.0.1:" + std::to_string(socks),
                                    origin_->Url("/through-connect")});
  EXPECT_EQ(tunnelled.status, 0) << tunnelled.err;
  EXPECT_EQ(tunnelled.out, "origin saw /through-connect\n");

  const RunResult plain =
      Curl({"--proxy", "http://127.0.0.1:" + std::to_string(http), origin_->Url("/through-http?q=1")});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "origin saw /through-http?q=1\n");

  // One port for every kind of proxy request: plain HTTP on the SOCKS5 address too.
  for (const std::string path : {"/mixed-1", "/mixed-2"}) {
    const RunResult mixed =
        Curl({"--proxy", "http://127.0.0.1:" + std::to_string(socks), origin_->Url(path)});
    EXPECT_EQ(mixed.status, 0) << mixed.err;
    EXPECT_EQ(mixed.out, "origin saw " + path + "\n");
  }

  // SOCKS5 still works beside CONNECT.
  const RunResult socks5 =
      Curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(socks), origin_->Url("/socks")});
  EXPECT_EQ(socks5.status, 0) << socks5.err;
  EXPECT_EQ(socks5.out, "origin saw /socks\n");

  // The probe that found the SOCKS5 port sent no request, so no "est".
  EXPECT_THAT(EstTypes(), ::testing::ElementsAre(2, 1, 1, 1, 0));
}

// What users set as https_proxy: the HTTP proxy address. CONNECT there carries
// https as on the SOCKS5 address, with or without the early reply; origin-form
// requests to the proxy itself are still refused.
TEST_F(ProxyTest, CurlHttpsThroughTheHttpProxyAddress) {
  TempDir site;
  const std::string content = "hello over tls\n";
  std::ofstream(site.Path() / "hello.txt") << content;
  const auto cert = testing::MakeSelfSignedCert();
  std::ofstream(site.Path() / "cert.pem") << cert.cert_pem;
  std::ofstream(site.Path() / "key.pem") << cert.key_pem;
  auto origin = ChildProcess::Start(
      {VANTREL_E2E_PYTHON, "-u", VANTREL_E2E_PAGE_ORIGIN, "--directory", site.Path().string(),
       "--tls-cert", (site.Path() / "cert.pem").string(), "--tls-key",
       (site.Path() / "key.pem").string()});
  std::string port;
  ASSERT_TRUE(origin->WaitForOutput(
      Stream::kOut,
      [&](std::string_view text) {
        std::smatch m;
        const std::string copy(text);
        if (!std::regex_search(copy, m, std::regex(R"(^(\d+)\n)"))) return false;
        port = m[1];
        return true;
      },
      kLimit))
      << origin->Err();
  const std::string url = "https://127.0.0.1:" + port + "/hello.txt";

  for (const bool early : {false, true}) {
    SCOPED_TRACE(early ? "with -early-reply" : "without -early-reply");
    std::vector<std::string> flags{"--addr", "127.0.0.1:0", "--http", "--http-addr",
                                   "127.0.0.1:0", "--remote", server_->Url()};
    if (early) flags.push_back("--early-reply");
    client_ = StartClient(flags);
    const auto ports = WaitListening(*client_, kLimit);
    ASSERT_EQ(ports.size(), 2u) << client_->Err();
    const std::uint16_t socks = Socks5PortOf(ports);
    const std::string http = "127.0.0.1:" + std::to_string(ports[0] == socks ? ports[1] : ports[0]);

    const RunResult fetched = Curl({"-p", "-x", "http://" + http, "--cacert",
                                    (site.Path() / "cert.pem").string(), url});
    EXPECT_EQ(fetched.status, 0) << fetched.err << client_->Err();
    EXPECT_EQ(fetched.out, content);
    const RunResult refused = Curl({"-w", "|%{http_code}", "http://" + http + "/direct"});
    EXPECT_EQ(refused.out,
              "This is a proxy server. Does not respond to non-proxy requests.|403");
    client_.reset();
  }
  EXPECT_THAT(EstTypes(), ::testing::ElementsAre(2, 2));
}

// Python's stock http.server serves origin-form requests only and keeps its connections
// open for HTTP/1.1 clients that ask so: through the plain HTTP proxy it serves a file, twice
// in a row, each answer complete as soon as the file is sent.
TEST_F(ProxyTest, PlainHttpProxyToPythonsHttpServer) {
  TempDir site;
  const std::string content = "hello from python\n";
  std::ofstream(site.Path() / "hello.txt") << content;
  auto python = ChildProcess::Start({VANTREL_E2E_PYTHON, "-u", "-m", "http.server", "--bind",
                                     "127.0.0.1", "--directory", site.Path().string(), "0"});
  std::string port;
  ASSERT_TRUE(python->WaitForOutput(
      Stream::kOut,
      [&](std::string_view text) {
        std::smatch m;
        const std::string copy(text);
        if (!std::regex_search(copy, m, std::regex(R"(Serving HTTP on \S+ port (\d+))"))) {
          return false;
        }
        port = m[1];
        return true;
      },
      kLimit))
      << python->Err();

  client_ = StartClient({"--addr", "127.0.0.1:0", "--http", "--http-addr", "127.0.0.1:0",
                         "--remote", server_->Url()});
  const auto ports = WaitListening(*client_, kLimit);
  ASSERT_EQ(ports.size(), 2u) << client_->Err();
  const std::uint16_t socks = Socks5PortOf(ports);
  const std::uint16_t http = ports[0] == socks ? ports[1] : ports[0];
  for (int i = 0; i < 2; ++i) {
    const RunResult r = Curl({"--proxy", "http://127.0.0.1:" + std::to_string(http),
                              "http://127.0.0.1:" + port + "/hello.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, content);
  }
  EXPECT_THAT(EstTypes(), ::testing::ElementsAre(1, 1));
  EXPECT_TRUE(python->WaitForOutput(
      Stream::kErr,
      [](std::string_view log) {
        std::size_t n = 0;
        for (auto at = log.find("\"GET /hello.txt HTTP/1.1\" 200"); at != std::string_view::npos;
             at = log.find("\"GET /hello.txt HTTP/1.1\" 200", at + 1)) {
          ++n;
        }
        return n == 2;
      },
      kLimit))
      << python->Err();
}

// Without -http the SOCKS5 address answers HTTP proxy requests with what to do.
TEST_F(ProxyTest, ConnectOnTheSocks5AddressNeedsTheHttpSwitch) {
  client_ = StartClient({"--addr", "127.0.0.1:0", "--remote", server_->Url()});
  const auto ports = WaitListening(*client_, kLimit);
  ASSERT_EQ(ports.size(), 1u) << client_->Err();

  const RunResult refused = Curl({"--proxytunnel", "--proxy",
                                  "http://127.0.0.1:" + std::to_string(ports[0]),
                                  origin_->Url("/through-connect")});
  EXPECT_EQ(refused.status, 56);
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, HasSubstr("405"));
  const RunResult plain = Curl({"--write-out", "%{http_code}", "--proxy",
                                "http://127.0.0.1:" + std::to_string(ports[0]),
                                origin_->Url("/plain")});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_THAT(plain.out, HasSubstr("start the client with -http"));
  EXPECT_THAT(plain.out, ::testing::EndsWith("405"));
  EXPECT_TRUE(client_->WaitForText(
      Stream::kErr,
      "level=info msg=\"HTTP proxy request on the SOCKS5 port, but the HTTP proxy is off: start "
      "the client with -http to serve it.\" peer=\"127.0.0.1:",
      kLimit))
      << client_->Err();
  EXPECT_THAT(client_->Err(), Not(HasSubstr("level=error")));
  EXPECT_THAT(EstTypes(), ::testing::IsEmpty());
  EXPECT_THAT(origin_->RequestLines(), ::testing::IsEmpty());

  // The client goes on serving SOCKS5.
  const RunResult socks5 =
      Curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(ports[0]), origin_->Url("/after")});
  EXPECT_EQ(socks5.status, 0) << socks5.err;
  EXPECT_EQ(socks5.out, "origin saw /after\n");
}

TEST_F(ProxyTest, WithoutATerminalNothingIsDrawnOnStandardOutput) {
  client_ = StartClient({"--addr", "127.0.0.1:0", "--remote", server_->Url()});
  const auto ports = WaitListening(*client_, kLimit);
  ASSERT_EQ(ports.size(), 1u) << client_->Err();
  {
    auto relay = Socks5Connect(ports[0], echo_->Port(), kLimit);
    ASSERT_TRUE(relay.socket.Valid()) << relay.error;
    const RunResult r = Curl({"--socks5", "127.0.0.1:" + std::to_string(ports[0]), origin_->Url("/x")});
    EXPECT_EQ(r.out, "origin saw /x\n");
  }
  client_->Signal(SIGINT);
  ASSERT_EQ(client_->WaitExit(kLimit), 0) << client_->Err();
  EXPECT_EQ(client_->Out(), "");
  // Changes of the table are trace records, below the threshold.
  EXPECT_THAT(client_->Err(), Not(HasSubstr("TARGETs")));
  EXPECT_THAT(client_->Err(), Not(HasSubstr("proxy connection")));
}

TEST_F(ProxyTest, OnATerminalTheTableIsDrawnAndRedrawn) {
  client_ = StartClientOnTerminal({"--addr", "127.0.0.1:0", "--remote", server_->Url()}, {24, 80});
  const auto ports = WaitListening(*client_, kLimit, Stream::kOut);
  ASSERT_EQ(ports.size(), 1u) << client_->Out();

  // Log records use the terminal format: coloured level, seconds since the
  // start in four digits, the message padded to 44 characters.
  EXPECT_TRUE(std::regex_search(
      client_->Out(), std::regex(R"(\x1b\[36mINFO\x1b\[0m\[\d{4}\] http\(s\) proxy is disabled\.)"
                                 R"( {18}\r\n)")))
      << client_->Out();
  // The empty table under the last record (the terminal turns "\n" into "\r\n").
  const std::string empty_table =
      "TARGETs     CONNECTIONs     \r\nTOTAL       0               \r\n";
  ASSERT_TRUE(client_->WaitForText(Stream::kOut, empty_table, kLimit)) << client_->Out();

  const std::string target = "127.0.0.1:" + std::to_string(echo_->Port());
  const std::regex one_row(std::regex_replace(target, std::regex(R"(\.)"), R"(\.)") +
                           R"( +1 +\r\nTOTAL +1 +\r\n)");
  std::size_t drawn_at = 0;
  {
    auto relay = Socks5Connect(ports[0], echo_->Port(), kLimit);
    ASSERT_TRUE(relay.socket.Valid()) << relay.error;
    ASSERT_TRUE(client_->WaitForOutput(
        Stream::kOut,
        [&](std::string_view text) {
          const std::string copy(text);
          return std::regex_search(copy, one_row);
        },
        kLimit))
        << client_->Out();
    drawn_at = client_->Out().size();
  }
  // The relay ended: the old drawing is erased line by line and the empty table drawn again.
  const std::string clear = "\x1b[1A\x1b[2K";
  ASSERT_TRUE(client_->WaitForOutput(
      Stream::kOut,
      [&](std::string_view text) {
        return text.size() > drawn_at && text.substr(drawn_at).find(empty_table) != std::string::npos;
      },
      kLimit))
      << client_->Out();
  const std::string after = client_->Out().substr(drawn_at);
  EXPECT_THAT(after, HasSubstr(clear + clear + clear));

  client_->Signal(SIGINT);
  EXPECT_EQ(client_->WaitExit(kLimit), 0);
}

}  // namespace
}  // namespace vantrel::e2e

namespace vantrel::e2e {
namespace {

// The first bytes of every plain-HTTP "est" the server got, decoded.
std::vector<std::string> EstHeaderBlocks(const LoopbackProcess& server) {
  std::vector<std::string> blocks;
  for (const auto& e : server.Events()) {
    if (e.at("event").as_string() != "message") continue;
    boost::system::error_code ec;
    auto msg = boost::json::parse(e.at("data").as_string(), ec);
    if (ec || !msg.is_object() || msg.as_object().if_contains("type") == nullptr ||
        msg.at("type") != "est" || msg.at("data").at("proxy_type").as_int64() != 1) {
      continue;
    }
    const auto bytes = base64::Decode(msg.at("data").at("base64").as_string());
    if (bytes) blocks.emplace_back(bytes->begin(), bytes->end());
  }
  return blocks;
}

TEST_F(ProxyTest, CurlWithProxyCredentialsThroughEachFrontEnd) {
  TempDir dir;
  const auto auth_file = (dir.Path() / "auth").string();
  std::ofstream(auth_file) << "alice:s3cret pass\n";
  std::filesystem::permissions(auth_file, std::filesystem::perms::owner_read |
                                              std::filesystem::perms::owner_write);
  client_ = StartClient({"--addr", "127.0.0.1:0", "--http", "--http-addr", "127.0.0.1:0",
                         "--remote", server_->Url(), "--auth-file", auth_file});
  const auto ports = WaitListening(*client_, kLimit);
  ASSERT_EQ(ports.size(), 2u) << client_->Err();
  // The SOCKS5 listener is bound first (a probe without credentials is refused now).
  const std::uint16_t socks = ports[0];
  const std::uint16_t http = ports[1];
  const std::string socks_addr = "127.0.0.1:" + std::to_string(socks);
  const std::string http_url = "http://127.0.0.1:" + std::to_string(http);

  // Each row: curl's exit status, then "<HTTP code> <CONNECT code>" as it writes them out.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string codes;
  };
  const std::vector<Case> cases = {
      {"socks5, right", {"--socks5-hostname", "alice:s3cret%20pass@" + socks_addr}, 0, "200 000"},
      // curl: "User was rejected by the SOCKS5 server (1 1)."
      {"socks5, wrong", {"--socks5-hostname", "alice:nope@" + socks_addr}, 97, "000 000"},
      // curl: "No authentication method was acceptable."
      {"socks5, none", {"--socks5-hostname", socks_addr}, 97, "000 000"},
      {"connect on the socks5 port, right",
       {"-p", "-x", "http://" + socks_addr, "--proxy-user", "alice:s3cret pass"}, 0, "200 200"},
      {"connect on the socks5 port, none", {"-p", "-x", "http://" + socks_addr}, 56, "000 407"},
      {"plain http, right", {"-x", http_url, "--proxy-user", "alice:s3cret pass"}, 0, "200 000"},
      {"plain http, wrong", {"-x", http_url, "--proxy-user", "alice:s3cret"}, 0, "407 000"},
      {"plain http, none", {"-x", http_url}, 0, "407 000"},
      {"plain http on the socks5 port, right",
       {"-x", "http://" + socks_addr, "--proxy-user", "alice:s3cret pass"}, 0, "200 000"},
      {"plain http on the socks5 port, none", {"-x", "http://" + socks_addr}, 0, "407 000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back("--write-out");
    args.push_back("\n%{http_code} %{http_connect}");
    args.push_back(origin_->Url("/shared"));
    const RunResult r = Curl(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.codes.starts_with("200")) {
      EXPECT_EQ(r.out, "origin saw /shared\n\n" + c.codes);
    } else {
      EXPECT_EQ(r.out, "\n" + c.codes);
    }
  }
  // Four requests reached the origin; the credentials never left the client.
  EXPECT_EQ(origin_->RequestLines().size(), 4u);
  for (const auto& block : EstHeaderBlocks(*server_)) {
    EXPECT_THAT(block, Not(HasSubstr("authorization"))) << block;
  }
  EXPECT_EQ(EstHeaderBlocks(*server_).size(), 2u);
  client_->Signal(SIGINT);
  ASSERT_TRUE(client_->WaitExit(kLimit));
  EXPECT_THAT(client_->Err(), HasSubstr("level=info msg=\"proxy authentication refused\""));
  EXPECT_THAT(client_->Err(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(client_->Err(), Not(HasSubstr("nope")));
  EXPECT_THAT(client_->Err(), Not(HasSubstr("level=error")));
}

}  // namespace
}  // namespace vantrel::e2e

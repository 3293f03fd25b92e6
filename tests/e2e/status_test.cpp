// The status server of the real `vantrel client`: /status.json and /metrics against traffic of
// known size (a raw origin on loopback behind SOCKS5), failures by reason, the PAC file's
// addresses, and what the server refuses: requests naming another host, and connections past
// its cap, so that floods of it cannot take the proxy's descriptors (the client run with a
// limit of 1,024 descriptors, as many systems set by default).
#include "status_fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "support/support.hpp"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace vantrel::e2e {
namespace {

using ::testing::HasSubstr;

constexpr Millis kLimit{10000};
constexpr std::size_t kUpload = 200000;
constexpr std::size_t kDownload = 3000000;
// The SOCKS5 reply comes from the server as payload too.
constexpr std::size_t kSocks5Reply = 10;

// A loopback origin for one connection: reads kUpload bytes, answers with kDownload bytes, then
// waits for the peer to close.
class RawOrigin {
 public:
  RawOrigin() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("origin: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      Socket conn(::accept(listen_, nullptr, nullptr));
      std::vector<std::uint8_t> up(kUpload);
      if (!conn.ReadExactly(up)) return;
      const std::vector<std::uint8_t> down(kDownload, 0x5a);
      if (!conn.WriteAll(down)) return;
      std::string rest;
      conn.ReadToEnd(rest);
    });
  }
  ~RawOrigin() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

boost::json::object StatusJson(std::uint16_t port) {
  const HttpAnswer got = HttpGet(port, "/status.json");
  EXPECT_EQ(got.status, 200) << got.head;
  EXPECT_THAT(got.head, HasSubstr("Content-Type: application/json"));
  return boost::json::parse(got.body).as_object();
}

// The value of the sample `series` (name and labels exactly as written) in the exposition.
double Metric(const std::string& text, const std::string& series) {
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << series << " in\n" << text;
    return -1;
  }
  return std::stod(text.substr(at + series.size() + 2));
}

// Asks for the status until `done` holds for it; the last answer.
boost::json::object StatusWhen(std::uint16_t port,
                               const std::function<bool(const boost::json::object&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  boost::json::object st = StatusJson(port);
  while (!done(st) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(Millis(50));  // another process: nothing to await but its answer
    st = StatusJson(port);
  }
  return st;
}

class StatusServerTest : public ::testing::Test {
 protected:
  LoopbackProcess server_;
  StatusClient client_ = StartStatusClient(server_, kLimit);
};

TEST_F(StatusServerTest, JsonAndMetricsCountKnownTraffic) {
  RawOrigin origin;
  auto conn = Socks5Connect(client_.socks, origin.Port(), kLimit);
  ASSERT_TRUE(conn.socket.Valid()) << conn.error;
  ASSERT_TRUE(conn.socket.WriteAll(std::vector<std::uint8_t>(kUpload, 0xa5)));
  std::vector<std::uint8_t> down(kDownload);
  ASSERT_TRUE(conn.socket.ReadExactly(down));

  // While it is open: listed with its own bytes.
  boost::json::object st = StatusJson(client_.status);
  ASSERT_EQ(st.at("connections").as_array().size(), 1u) << st;
  const auto& c = st.at("connections").at(0).as_object();
  EXPECT_EQ(c.at("target").as_string(), "127.0.0.1:" + std::to_string(origin.Port()));
  EXPECT_EQ(c.at("front_end").as_string(), "socks5");
  EXPECT_EQ(c.at("tunnel").as_int64(), 0);
  EXPECT_EQ(c.at("bytes_up").to_number<std::uint64_t>(), kUpload);
  EXPECT_EQ(c.at("bytes_down").to_number<std::uint64_t>(), kDownload + kSocks5Reply);
  EXPECT_GE(c.at("age_seconds").to_number<double>(), 0.0);
  EXPECT_EQ(st.at("totals").at("open").at("socks5").as_int64(), 1);
  const auto& tunnel = st.at("tunnels").at(0).as_object();
  EXPECT_TRUE(tunnel.at("up").as_bool());
  EXPECT_TRUE(tunnel.at("connected_since").is_int64());
  EXPECT_EQ(tunnel.at("remote").as_string(), server_.Url());

  const HttpAnswer metrics = HttpGet(client_.status, "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_THAT(metrics.head, HasSubstr("Content-Type: text/plain; version=0.0.4"));
  EXPECT_EQ(Metric(metrics.body, R"(vantrel_bytes_total{direction="up"})"), kUpload);
  EXPECT_EQ(Metric(metrics.body, R"(vantrel_bytes_total{direction="down"})"),
            kDownload + kSocks5Reply);
  EXPECT_EQ(Metric(metrics.body, R"(vantrel_open_connections{front_end="socks5"})"), 1);
  EXPECT_EQ(Metric(metrics.body, R"(vantrel_tunnel_up{tunnel="0"})"), 1);

  // Once it ended: gone from the list, its bytes still in the totals, and the history has them.
  conn.socket.Close();
  st = StatusWhen(client_.status, [](const boost::json::object& s) {
    std::uint64_t history = 0;
    for (const auto& v : s.at("history").at("down").as_array()) {
      history += v.to_number<std::uint64_t>();
    }
    return s.at("connections").as_array().empty() && history == kDownload + kSocks5Reply;
  });
  EXPECT_TRUE(st.at("connections").as_array().empty()) << st;
  EXPECT_EQ(st.at("totals").at("connections").as_int64(), 1);
  EXPECT_EQ(st.at("totals").at("bytes_up").to_number<std::uint64_t>(), kUpload);
  EXPECT_EQ(st.at("totals").at("bytes_down").to_number<std::uint64_t>(), kDownload + kSocks5Reply);
  EXPECT_EQ(st.at("tunnels").at(0).at("bytes_down").to_number<std::uint64_t>(),
            kDownload + kSocks5Reply);
  std::uint64_t up_history = 0;
  for (const auto& v : st.at("history").at("up").as_array())
    up_history += v.to_number<std::uint64_t>();
  EXPECT_EQ(up_history, kUpload);
}

// A direct route is listed with its front end, marked direct, with its own payload bytes, and
// stays out of the tunnels' totals.
TEST(StatusDirectRoutes, AreListedMarkedDirectAndKeptOutOfTheTunnelsTotals) {
  LoopbackProcess server;
  StatusClient client = StartStatusClient(server, kLimit, {"--bypass", "127.0.0.1"});
  RawOrigin origin;
  auto conn = Socks5Connect(client.socks, origin.Port(), kLimit);
  ASSERT_TRUE(conn.socket.Valid()) << conn.error;
  ASSERT_TRUE(conn.socket.WriteAll(std::vector<std::uint8_t>(kUpload, 0xa5)));
  std::vector<std::uint8_t> down(kDownload);
  ASSERT_TRUE(conn.socket.ReadExactly(down));

  boost::json::object st = StatusJson(client.status);
  ASSERT_EQ(st.at("connections").as_array().size(), 1u) << st;
  const auto& c = st.at("connections").at(0).as_object();
  EXPECT_EQ(c.at("target").as_string(), "127.0.0.1:" + std::to_string(origin.Port()));
  EXPECT_EQ(c.at("front_end").as_string(), "socks5");
  EXPECT_TRUE(c.at("direct").as_bool());
  EXPECT_TRUE(c.at("tunnel").is_null());
  EXPECT_EQ(c.at("bytes_up").to_number<std::uint64_t>(), kUpload);
  EXPECT_EQ(c.at("bytes_down").to_number<std::uint64_t>(), kDownload);
  EXPECT_EQ(st.at("totals").at("direct").at("open").as_int64(), 1);
  EXPECT_EQ(st.at("totals").at("open").at("socks5").as_int64(), 0);
  EXPECT_EQ(st.at("totals").at("bytes_down").to_number<std::uint64_t>(), 0u);

  conn.socket.Close();
  st = StatusWhen(client.status, [](const boost::json::object& s) {
    return s.at("connections").as_array().empty();
  });
  EXPECT_TRUE(st.at("connections").as_array().empty()) << st;
  EXPECT_EQ(st.at("totals").at("direct").at("open").as_int64(), 0);
  EXPECT_EQ(st.at("totals").at("direct").at("connections").as_int64(), 1);
  EXPECT_EQ(st.at("totals").at("connections").as_int64(), 0);
}

TEST_F(StatusServerTest, UnreachableTargetCountsAsFailed) {
  std::uint16_t closed = 0;
  {
    RawOrigin gone;  // its port, closed once it is destroyed
    closed = gone.Port();
    Socket wake = ConnectLoopback(closed, kLimit);  // lets its thread end
  }
  auto conn = Socks5Connect(client_.socks, closed, kLimit);
  EXPECT_FALSE(conn.socket.Valid());
  const auto st = StatusWhen(client_.status, [](const boost::json::object& s) {
    return s.at("totals").at("failed").at("target_unreachable").as_int64() == 1;
  });
  EXPECT_EQ(st.at("totals").at("failed").at("target_unreachable").as_int64(), 1) << st;
  EXPECT_EQ(st.at("totals").at("failed").at("stalled").as_int64(), 0);
  const HttpAnswer metrics = HttpGet(client_.status, "/metrics");
  EXPECT_EQ(
      Metric(metrics.body, R"(vantrel_connections_failed_total{reason="target_unreachable"})"), 1);
}

TEST_F(StatusServerTest, PageAndPacNameTheRightPlacesAndOtherRequestsAreRefused) {
  const HttpAnswer page = HttpGet(client_.status, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.head, HasSubstr("Content-Type: text/html"));
  EXPECT_THAT(page.head, HasSubstr("Content-Security-Policy: default-src 'none'"));
  EXPECT_THAT(page.body, HasSubstr("<canvas id=\"throughput\""));
  // Self-contained: nothing that could load from elsewhere.
  EXPECT_FALSE(std::regex_search(page.body, std::regex(R"((src|href)\s*=|https?://|@import)")));

  const HttpAnswer pac = HttpGet(client_.status, "/proxy.pac?ignored=1");
  EXPECT_EQ(pac.status, 200);
  EXPECT_THAT(pac.head, HasSubstr("Content-Type: application/x-ns-proxy-autoconfig"));
  EXPECT_THAT(pac.body, HasSubstr("\"SOCKS5 127.0.0.1:" + std::to_string(client_.socks) +
                                  "; PROXY 127.0.0.1:" + std::to_string(client_.http) + "\""));
  EXPECT_THAT(pac.body, HasSubstr("function FindProxyForURL(url, host)"));

  EXPECT_EQ(HttpGet(client_.status, "/nothing-here").status, 404);
  const HttpAnswer post = HttpRequest(client_.status, "POST", "/status.json");
  EXPECT_EQ(post.status, 405);
  EXPECT_THAT(post.head, HasSubstr("Allow: GET, HEAD"));
  const HttpAnswer head = HttpRequest(client_.status, "HEAD", "/metrics");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(StatusServerTest, OnlyRequestsNamingThisServerAreAnswered) {
  const std::string port = std::to_string(client_.status);
  for (const std::string host : {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port}) {
    EXPECT_EQ(HttpRequest(client_.status, "GET", "/status.json", host).status, 200) << host;
  }
  // A rebound name, whatever the path: no status, no page.
  for (const char* path : {"/status.json", "/metrics", "/", "/proxy.pac"}) {
    const HttpAnswer refused =
        HttpRequest(client_.status, "GET", path, "rebound.example:" + port);
    EXPECT_EQ(refused.status, 421) << path;
    EXPECT_EQ(refused.body, "misdirected request\n") << path;
  }
}

// The `vantrel client` program under `nofile` ("soft:hard") descriptors.
std::unique_ptr<ChildProcess> StartLimitedClient(LoopbackProcess& server, const std::string& nofile,
                                                 std::vector<std::string> flags = {}) {
  std::vector<std::string> argv{"/usr/bin/prlimit", "--nofile=" + nofile, VantrelProgram(),
                                "client",           "--addr",            "127.0.0.1:0",
                                "--remote",         server.Url()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return ChildProcess::Start(argv);
}

// The soft limit on open files of process `pid`.
std::uint64_t SoftFileLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::uint64_t soft = 0;
    fields >> soft;
    return soft;
  }
  return 0;
}

// CPU time process `pid` has used so far.
std::chrono::milliseconds CpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // fields 3 to 13
  long user = 0, system = 0;
  fields >> user >> system;
  return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// How many descriptors process `pid` has open.
std::size_t OpenDescriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

// `count` connections to 127.0.0.1:`port`, held open.
std::vector<Socket> Flood(std::uint16_t port, int count) {
  std::vector<Socket> held;
  for (int i = 0; i < count; ++i) {
    Socket s = ConnectLoopback(port, Millis(5000));
    if (!s.Valid()) break;
    held.push_back(std::move(s));
  }
  return held;
}

class DescriptorLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    // This process holds the floods.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 4000) GTEST_SKIP() << "this process may open too few descriptors";
  }
  LoopbackProcess server_;
};

TEST_F(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOneAndALowOneIsWarnedOf) {
  struct Case {
    const char* nofile;
    std::uint64_t soft;
    bool warned;
  };
  for (const Case& c : {Case{"1024:8192", 8192, false}, Case{"1024:1024", 1024, true},
                        Case{"1024:3000", 3000, true}}) {
    auto client = StartLimitedClient(server_, c.nofile);
    ASSERT_EQ(WaitListening(*client, kLimit).size(), 1u) << client->Err();
    EXPECT_EQ(SoftFileLimit(client->Pid()), c.soft) << c.nofile;
    EXPECT_EQ(client->Err().find("the limit on open files is low") != std::string::npos, c.warned)
        << c.nofile << ": " << client->Err();
  }
}

TEST_F(DescriptorLimit, FloodsOfTheStatusAndSocksPortsLeaveTheProxyServing) {
  EventLoop loop;
  testing::EchoServer echo(loop.executor());
  auto client = StartLimitedClient(server_, "1024:1024", {"--status-addr", "127.0.0.1:0"});
  const auto ports = WaitListening(*client, kLimit);
  ASSERT_EQ(ports.size(), 2u) << client->Err();
  const std::uint16_t socks = Socks5PortOf(ports);
  const std::uint16_t status = socks == ports[0] ? ports[1] : ports[0];
  auto before = Socks5Connect(socks, echo.Port(), kLimit);
  ASSERT_TRUE(before.socket.Valid()) << before.error;
  const auto echoes = [](Socket& s, std::string_view text) {
    std::string back(text.size(), '\0');
    return s.WriteAll(text) &&
           s.ReadExactly({reinterpret_cast<std::uint8_t*>(back.data()), back.size()}) &&
           back == text;
  };
  ASSERT_TRUE(echoes(before.socket, "before"));

  {
    // More idle connections than the process has descriptors: the status
    // server takes its cap of them, and the rest wait in the listen queue.
    std::vector<Socket> idle = Flood(status, 1500);
    ASSERT_GT(idle.size(), 1024u);
    EXPECT_TRUE(testing::WaitFor([&] { return OpenDescriptors(client->Pid()) > 256; }));
    EXPECT_LT(OpenDescriptors(client->Pid()), 300u);
    auto during = Socks5Connect(socks, echo.Port(), kLimit);
    ASSERT_TRUE(during.socket.Valid()) << during.error << client->Err();
    EXPECT_TRUE(echoes(during.socket, "while the status port is flooded"));
    EXPECT_TRUE(echoes(before.socket, "still"));
  }
  EXPECT_TRUE(testing::WaitFor([&] { return HttpGet(status, "/status.json").status == 200; }));

  {
    // The SOCKS5 port itself flooded past the limit: accepting fails for want
    // of descriptors, and the listener backs off instead of spinning.
    std::vector<Socket> idle = Flood(socks, 1500);
    ASSERT_TRUE(client->WaitForText(ChildProcess::Stream::kErr, "Too many open files", kLimit))
        << client->Err();
    const auto cpu = CpuTime(client->Pid());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(echoes(before.socket, "a live relay goes on"));
    std::this_thread::sleep_for(Millis(2000));  // a stretch of time to spend no CPU in
    const auto spent = CpuTime(client->Pid()) - cpu;
    EXPECT_LT(spent * 4, std::chrono::steady_clock::now() - start) << "the accept loop spins";
  }
  // Once descriptors are free again, new connections are served.
  EXPECT_TRUE(testing::WaitFor([&] {
    auto after = Socks5Connect(socks, echo.Port(), Millis(2000));
    return after.socket.Valid() && echoes(after.socket, "after");
  })) << client->Err();
  EXPECT_TRUE(client->Running());
}

}  // namespace
}  // namespace vantrel::e2e

// The status server of the real `vantrel client`: /status.json and /metrics against traffic of
// known size (a raw origin on loopback behind SOCKS5), failures by reason, the PAC file's
// addresses, and what the server refuses.
#include "status_fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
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

}  // namespace
}  // namespace vantrel::e2e

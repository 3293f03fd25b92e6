// Direct routes in process: the listener and the plain HTTP proxy with a bypass list and no
// tunnel at all. Listed targets are served at once (IPv4 and IPv6), others wait for the tunnel
// and are refused; a request body that is cut or malformed never reaches the origin as whole.
#include "proxy/direct_route.hpp"

#include "net/http_server.hpp"
#include "proxy/bypass_list.hpp"
#include "proxy/conn_records.hpp"
#include "proxy/http_frontend.hpp"
#include "proxy/listener.hpp"
#include "support/support.hpp"
#include "tunnel/tunnel_link.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <deque>
#include <future>
#include <mutex>

namespace vantrel::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What an origin got on one connection, and how the connection ended.
struct Received {
  std::string bytes;
  boost::system::error_code end;  // eof: an orderly end
};

// An origin that says `greeting` on each connection, then keeps what it is sent. Its records
// outlive it: a connection may end after the origin is gone.
class RecordingOrigin {
 public:
  RecordingOrigin(asio::any_io_executor ex, const char* address, std::string greeting = "")
      : acceptor_(ex, {asio::ip::make_address(address), 0}) {
    Spawn(ex, Accept(acceptor_, records_, std::move(greeting)), "recording origin");
  }
  ~RecordingOrigin() {
    testing::RunThere(acceptor_.get_executor(), [this] { acceptor_.close(); });
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // The record of the next connection to end, once it has ended.
  std::future<Received> Next() {
    std::lock_guard lock(records_->mu);
    std::promise<Received> promise;
    auto future = promise.get_future();
    if (records_->ended.empty()) {
      records_->waiting.push_back(std::move(promise));
    } else {
      promise.set_value(std::move(records_->ended.front()));
      records_->ended.pop_front();
    }
    return future;
  }

 private:
  struct Records {
    std::mutex mu;
    std::deque<Received> ended;                  // not yet asked for
    std::deque<std::promise<Received>> waiting;  // asked for, not yet ended
  };

  static asio::awaitable<void> Accept(tcp::acceptor& acceptor, std::shared_ptr<Records> records,
                                      std::string greeting) {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      Spawn(acceptor.get_executor(), Record(std::move(socket), records, greeting),
            "recording origin connection");
    }
  }

  static asio::awaitable<void> Record(tcp::socket socket, std::shared_ptr<Records> records,
                                      std::string greeting) {
    if (!greeting.empty()) co_await asio::async_write(socket, asio::buffer(greeting), kTuple);
    Received got;
    char buf[4096];
    while (!got.end) {
      auto [rec, k] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
      got.bytes.append(buf, k);
      got.end = rec;
    }
    std::lock_guard lock(records->mu);
    if (records->waiting.empty()) {
      records->ended.push_back(std::move(got));
    } else {
      records->waiting.front().set_value(std::move(got));
      records->waiting.pop_front();
    }
  }

  tcp::acceptor acceptor_;
  std::shared_ptr<Records> records_ = std::make_shared<Records>();
};

bool HasIpv6Loopback() {
  asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor probe(io);
  probe.open(tcp::v6(), ec);
  if (!ec) probe.bind({asio::ip::make_address("::1"), 0}, ec);
  return !ec;
}

// A blocking application socket on 127.0.0.1:`port` whose reads give up after 10 s.
class App {
 public:
  explicit App(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    const timeval limit{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void Send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  void Send(std::initializer_list<std::uint8_t> bytes) {
    asio::write(socket_, asio::buffer(std::data(bytes), bytes.size()));
  }
  // The proxy may have reset the connection already (a malformed body is refused at once).
  void EndStream() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  std::string Read(std::size_t n) {
    std::string out(n, '\0');
    boost::system::error_code ec;
    out.resize(asio::read(socket_, asio::buffer(out), ec));
    return out;
  }
  std::string ReadToEnd() {
    std::string out;
    boost::system::error_code ec;
    asio::read(socket_, asio::dynamic_buffer(out), ec);
    return out;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

std::string Bytes(std::initializer_list<std::uint8_t> b) { return {b.begin(), b.end()}; }

// The listener (CONNECT on) and the plain HTTP proxy with `routes` and a tunnel that never comes.
class DirectRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto routes = BypassList::Parse({"127.0.0.1", "::1"});
    ASSERT_TRUE(routes);
    testing::RunOn<void>(loop_, [&]() -> asio::awaitable<void> {
      auto ex = loop_.executor();
      auto direct = std::make_shared<const BypassList>(*routes);
      link_ = std::make_shared<tunnel::TunnelLink>(ex);
      ListenerPeriods periods;
      periods.down_wait = 100ms;
      listener_ = std::make_shared<Listener>(ex, periods);
      EXPECT_TRUE(listener_->Listen("127.0.0.1:0"));
      listener_->SetDirectRoutes(direct);
      Spawn(ex, [](std::shared_ptr<Listener> l, std::shared_ptr<ConnRecord> r,
                   std::shared_ptr<tunnel::TunnelLink> k) -> asio::awaitable<void> {
        co_await l->Serve(r, k, true, nullptr);
      }(listener_, record_, link_), "listener");
      auto frontend = std::make_shared<HttpFrontend>(link_, record_, periods.down_wait);
      frontend->SetDirectRoutes(direct);
      http_ = std::make_shared<net::HttpServer>(ex, frontend);
      EXPECT_TRUE(http_->Listen("127.0.0.1:0"));
      Spawn(ex, [](std::shared_ptr<net::HttpServer> s) -> asio::awaitable<void> {
        co_await s->Serve();
      }(http_), "http proxy");
      co_return;
    });
  }
  void TearDown() override {
    testing::RunOn<void>(loop_, [&]() -> asio::awaitable<void> {
      co_await listener_->Close(false);
      co_await http_->Shutdown();
    });
    loop_.Halt();
  }

  std::uint16_t SocksPort() const { return listener_->LocalEndpoint().port(); }
  std::uint16_t HttpPort() const { return http_->LocalEndpoint().port(); }

  EventLoop loop_;
  std::shared_ptr<ConnRecord> record_ = NewConnRecord();
  std::shared_ptr<tunnel::TunnelLink> link_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<net::HttpServer> http_;
};

TEST_F(DirectRoutes, ListedTargetsNeedNoTunnelOthersWaitForItAndAreRefused) {
  RecordingOrigin origin(loop_.executor(), "127.0.0.1", "hi");
  const auto p = origin.Port();
  const auto hi = static_cast<std::uint8_t>(p >> 8), lo = static_cast<std::uint8_t>(p & 0xff);
  {
    App socks(SocksPort());
    socks.Send({5, 1, 0});
    EXPECT_EQ(socks.Read(2), Bytes({5, 0}));
    socks.Send({5, 1, 0, 1, 127, 0, 0, 1, hi, lo});
    EXPECT_EQ(socks.Read(10), Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(socks.Read(2), "hi");
  }
  {
    App unlisted(SocksPort());
    unlisted.Send({5, 1, 0});
    EXPECT_EQ(unlisted.Read(2), Bytes({5, 0}));
    unlisted.Send({5, 1, 0, 1, 127, 0, 0, 2, hi, lo});
    EXPECT_EQ(unlisted.ReadToEnd(), Bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));  // no tunnel
  }
  App unlisted_http(HttpPort());
  unlisted_http.Send("GET http://127.0.0.2:" + std::to_string(p) + "/ HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(unlisted_http.ReadToEnd(), ::testing::StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
}

TEST_F(DirectRoutes, Ipv6LiteralTargetsAreDialled) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  RecordingOrigin origin(loop_.executor(), "::1", "hi");
  const auto p = origin.Port();
  const auto hi = static_cast<std::uint8_t>(p >> 8), lo = static_cast<std::uint8_t>(p & 0xff);
  App socks(SocksPort());
  socks.Send({5, 1, 0, 5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, hi, lo});
  EXPECT_EQ(socks.Read(12), Bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(socks.Read(2), "hi");

  App connect(SocksPort());
  connect.Send("CONNECT [::1]:" + std::to_string(p) + " HTTP/1.1\r\n\r\nfirst bytes");
  EXPECT_EQ(connect.Read(41), "HTTP/1.1 200 Connection established\r\n\r\nhi");
  connect.EndStream();
  auto got = origin.Next();  // the SOCKS5 connection is still open
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  const Received r = got.get();
  EXPECT_EQ(r.bytes, "first bytes");
  EXPECT_EQ(r.end, asio::error::eof);
}

TEST_F(DirectRoutes, ACutOrMalformedBodyIsBrokenOffBeforeTheOriginTakesItWhole) {
  RecordingOrigin origin(loop_.executor(), "127.0.0.1");
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/up";
  const struct {
    const char* name;
    std::string request;  // sent whole, then the application ends its stream
    std::string forwarded_body;  // what the origin got after the head before the reset
  } cases[] = {
      {"shorter than its length",
       "POST " + url + " HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhello", "hello"},
      {"a chunked body without its last chunk",
       "POST " + url + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       "5\r\nhello\r\n"},
      {"a malformed chunk size",
       "POST " + url + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\nzz\r\n",
       "5\r\nhello\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = origin.Next();
    App app(HttpPort());
    app.Send(c.request);
    app.EndStream();
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
    const Received got = next.get();
    const auto head_end = got.bytes.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << got.bytes;
    EXPECT_THAT(got.bytes.substr(0, head_end), HasSubstr("POST /up HTTP/1.1\r\n"));
    EXPECT_EQ(got.bytes.substr(head_end + 4), c.forwarded_body);
    EXPECT_EQ(got.end, asio::error::connection_reset);
    EXPECT_EQ(app.ReadToEnd(), "");
  }
}

// An origin that never answers (nor closes) is not held once the application has gone.
TEST_F(DirectRoutes, AnApplicationThatLeavesEndsTheExchangeWithTheOrigin) {
  RecordingOrigin origin(loop_.executor(), "127.0.0.1");
  auto next = origin.Next();
  {
    App app(HttpPort());
    app.Send("GET http://127.0.0.1:" + std::to_string(origin.Port()) +
             "/slow HTTP/1.1\r\nHost: x\r\n\r\n");
    app.EndStream();
  }
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  const Received got = next.get();
  EXPECT_THAT(got.bytes, ::testing::StartsWith("GET /slow HTTP/1.1\r\nHost: 127.0.0.1:"));
  EXPECT_EQ(got.end, asio::error::eof);
}

}  // namespace
}  // namespace vantrel::proxy

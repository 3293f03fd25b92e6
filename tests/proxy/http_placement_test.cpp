// Placement on the HTTP proxy port: a request placed on a tunnel of another
// loop gets the same answer as one served on the loop it came in on, and the
// tunnel it was placed on counts it until it ends.
#include "common/log.hpp"
#include "net/http_server.hpp"
#include "proxy/conn_records.hpp"
#include "proxy/http_frontend.hpp"
#include "proxy/listener.hpp"
#include "support/log_capture.hpp"
#include "support/change_signal.hpp"
#include "support/support.hpp"
#include "tunnel/tunnel_link.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace vantrel::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Every request to one tunnel, whose link has closed: none will come.
class ClosedTunnel final : public TunnelChooser {
 public:
  explicit ClosedTunnel(asio::any_io_executor ex)
      : ex_(ex), link_(std::make_shared<tunnel::TunnelLink>(ex)) {
    testing::RunThere(ex_, [this] { link_->Close(); });
  }
  Choice Choose() override {
    ++chosen;
    return Choice{ex_, link_, 3};
  }
  void Ended(std::size_t index) override {
    EXPECT_EQ(index, 3u);
    ++ended;
    ended_changed.Notify();
  }
  std::atomic<int> chosen{0}, ended{0};
  testing::ChangeSignal ended_changed;

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<tunnel::TunnelLink> link_;
};

// Sends `request` to 127.0.0.1:`port` and reads until the proxy closes.
std::string Exchange(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  asio::write(s, asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(answer), ec);
  return answer;
}

TEST(HttpPlacement, ARequestWithoutATunnelIsRefusedAlikeOnEitherLoop) {
  auto logs = std::make_shared<testing::LogCapture>();
  const auto previous = log::SetOutput(logs);
  EventLoop server_loop, tunnel_loop;
  const std::string target = "127.0.0.1:9";
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"plain", "GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n"},
      {"CONNECT", "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\nhello"},
  };
  // The answers where the request came in, then after a move to the tunnel's loop.
  std::vector<std::string> answers[2];
  for (EventLoop* loop : {&server_loop, &tunnel_loop}) {
    auto chooser = std::make_shared<ClosedTunnel>(loop->executor());
    auto frontend = std::make_shared<HttpFrontend>(chooser, NewConnRecord());
    auto server = std::make_shared<net::HttpServer>(server_loop.executor(), frontend);
    const std::uint16_t port = testing::RunOn<std::uint16_t>(
        server_loop, [&]() -> asio::awaitable<std::uint16_t> {
          EXPECT_TRUE(server->Listen("127.0.0.1:0"));
          Spawn(server_loop.executor(),
                [](std::shared_ptr<net::HttpServer> s) -> asio::awaitable<void> {
                  co_await s->Serve();
                }(server),
                "http proxy");
          co_return server->LocalEndpoint().port();
        });
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      answers[loop == &tunnel_loop].push_back(Exchange(port, c.request));
    }
    EXPECT_EQ(chooser->chosen, 2);
    EXPECT_TRUE(chooser->ended_changed.WaitUntil([&] { return chooser->ended == 2; }))
        << "each placed request leaves its tunnel's count";
    testing::RunOn<void>(server_loop, [&]() -> asio::awaitable<void> {
      co_await server->Shutdown();
    });
    testing::RunThere(server_loop.executor(), [&] { server.reset(); });
  }
  EXPECT_EQ(answers[0][0].rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << answers[0][0];
  EXPECT_EQ(answers[0][1],
            "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answers[1], answers[0]) << "the same bytes after a move";
  EXPECT_EQ(logs->Count(tunnel::kNoTunnel), 4u);
  log::SetOutput(previous);
}

}  // namespace
}  // namespace vantrel::proxy

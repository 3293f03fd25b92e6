// The loopback server shares its tunnel fairly: with a bulk download that keeps
// its writer's queue full, a small answer of another stream goes out after at
// most a turn of the bulk stream (plus what the kernel holds), not after the
// whole queue.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "common/event_loop.hpp"
#include "net/http_client.hpp"
#include "support/support.hpp"
#include "tools/loopback/loopback_server.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/tunnel_socket.hpp"
#include "tunnel/version.hpp"

namespace vantrel::tools::loopback {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RunOn;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// A target that sends bytes to its one connection for as long as it can.
class BulkOrigin {
 public:
  explicit BulkOrigin(asio::any_io_executor ex)
      : acceptor_(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    Spawn(ex, Serve(), "bulk origin");
  }
  std::string Address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::size_t Sent() const { return sent_; }
  void Close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (socket_) socket_->close(ignored);
  }

 private:
  asio::awaitable<void> Serve() {
    auto [ec, socket] = co_await acceptor_.async_accept(kUseTuple);
    if (ec) co_return;
    socket_.emplace(std::move(socket));
    const std::vector<char> chunk(64 * 1024, 'b');
    while (true) {
      auto [wec, n] = co_await asio::async_write(*socket_, asio::buffer(chunk), kUseTuple);
      if (wec) co_return;
      sent_ += n;
    }
  }
  asio::ip::tcp::acceptor acceptor_;
  std::optional<asio::ip::tcp::socket> socket_;
  std::atomic<std::size_t> sent_{0};
};

// Origin bytes the server's writer queue holds when it is full: kOutboundHighWater of base64
// text, less the one message that may cross the mark. What the kernels hold on the way comes
// on top, but its size depends on the machine's TCP memory, which other programs share.
constexpr std::size_t kQueuedAtTheServer = (tunnel::kOutboundHighWater - 64 * 1024) / 4 * 3;
// Bulk bytes past which the small answer counts as starved: the read stops there, instead of
// draining the endless origin until the test's own time runs out.
constexpr std::size_t kStarved = std::size_t{32} << 20;

TEST(LoopbackFairness, ASmallAnswerDoesNotWaitBehindTheBulkStreamsQueue) {
  EventLoop server_loop;
  EventLoop client_loop;
  LoopbackOptions options;
  options.listen = "127.0.0.1:0";
  options.record = false;
  LoopbackServer server(server_loop.executor(), options);
  RunOn<void>(server_loop, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(server.Listen());
    Spawn(server_loop.executor(), server.Serve(), "loopback");
    co_return;
  });
  BulkOrigin bulk(server_loop.executor());
  testing::EchoServer echo(server_loop.executor());
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.Port()) + "/ws";

  std::shared_ptr<tunnel::TunnelSocket> ws;
  // Also after a failed assertion: the origin's endless write would otherwise keep the server's
  // loop, and so the test, from ever ending.
  struct Teardown {
    std::function<void()> run;
    ~Teardown() { run(); }
  } teardown{[&] {
    if (ws)
      RunOn<void>(client_loop, [&]() -> asio::awaitable<void> {
        ws->Abort();
        co_return;
      });
    testing::RunThere(server_loop.executor(), [&] { bulk.Close(); });
    server.Stop();
  }};
  const ConnId bulk_id = *NewConnId();
  const ConnId small_id = *NewConnId();
  RunOn<void>(client_loop, [&]() -> asio::awaitable<void> {
    net::HttpClient http;
    auto dialled = co_await tunnel::TunnelSocket::Dial(url, http, {}, 10s);
    EXPECT_TRUE(dialled);
    if (!dialled) co_return;
    ws = *dialled;
    EXPECT_TRUE(co_await tunnel::ExchangeVersion(*ws, 10s));
    ws->SetReadLimit(std::uint64_t{1} << 29);
    ws->Send(tunnel::EncodeEst(bulk_id, tunnel::kProxyTypeSocks5, bulk.Address(), std::nullopt));
  });
  ASSERT_TRUE(ws);
  // Nothing is read yet: the server's queue fills up to its bound, then the server stops
  // reading the origin, whose count then stays put. A count that stops moving gives no
  // event: it is sampled until two samples agree, with a bound.
  std::size_t last = 0;
  ASSERT_TRUE(testing::WaitFor([&] {
    const std::size_t now = bulk.Sent();
    const bool settled = now > kQueuedAtTheServer && now == last;
    last = now;
    if (!settled) std::this_thread::sleep_for(100ms);
    return settled;
  }, 20000ms)) << "the bulk origin sent " << bulk.Sent();

  const std::size_t bulk_before = RunOn<std::size_t>(client_loop, [&]() -> asio::awaitable<std::size_t> {
    const std::string ping = "ping";
    ws->Send(tunnel::EncodeEst(
        small_id, tunnel::kProxyTypeSocks5, echo.Address(),
        std::span(reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size())));
    std::size_t bulk_bytes = 0;
    asio::steady_timer pace(co_await asio::this_coro::executor);
    while (true) {
      auto text = co_await ws->Read();
      if (!text) {
        ADD_FAILURE() << "tunnel read failed: " << text.error().message();
        co_return bulk_bytes;
      }
      auto msg = tunnel::DecodeEnvelope(*text);
      if (!msg) continue;
      if (msg->id == small_id.String()) co_return bulk_bytes;
      if (msg->id != bulk_id.String()) continue;
      bulk_bytes += text->size();
      if (bulk_bytes > kStarved) co_return bulk_bytes;
      // An application that reads at a modest rate: how many bulk bytes pass before the small
      // answer then depends on the server's order, not on how fast this machine dials the echo
      // target and answers while the bulk stream drains.
      pace.expires_after(1ms);
      co_await pace.async_wait(kUseTuple);
    }
  });
  // One batch and one turn of the bulk stream, and what the kernel holds on both ends of the
  // tunnel's connection: well under the 3 MiB and more the bulk stream had queued.
  EXPECT_LT(bulk_before, std::size_t{2} << 20) << "bulk bytes before the small answer";
  EXPECT_GT(bulk.Sent(), kQueuedAtTheServer);
}

}  // namespace
}  // namespace vantrel::tools::loopback

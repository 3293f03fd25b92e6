// How a tunnel socket's close reaches its reader. When both sides close at
// once, Beast's close (holding the write side, waiting for the read side) and
// the read (holding the read side, waiting for the write side to answer the
// peer's close) wait for each other: the close's limit must still end both.
#include "tunnel/tunnel_socket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "tunnel/errors.hpp"

namespace vantrel::tunnel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
    "Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
    "13\r\n\r\n";
// A masked text frame "hi" and, in the same write, a masked close frame (1000):
// the peer closes just as its last message arrives.
constexpr std::string_view kTextThenClose(
    "\x81\x82\x00\x00\x00\x00hi"
    "\x88\x82\x00\x00\x00\x00\x03\xe8",
    16);

struct Seen {
  std::optional<std::string> first;
  std::optional<error_code> second;  // the read after the close began
  std::optional<error_code> closed;
};

// The server side of a tunnel socket whose peer (raw bytes) sends a message
// and its close frame together; the server starts its own close right after
// taking the message, then reads on.
asio::awaitable<void> CloseWhilePeerCloses(Seen& seen) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket peer(ex);
  co_await peer.async_connect(acceptor.local_endpoint(), kUseTuple);
  auto [accept_ec, accepted] = co_await acceptor.async_accept(kUseTuple);
  EXPECT_FALSE(accept_ec);
  co_await asio::async_write(peer, asio::buffer(kUpgrade), kUseTuple);
  beast::tcp_stream stream(std::move(accepted));
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  co_await http::async_read(stream, buffer, request, kUseTuple);
  auto socket = co_await TunnelSocket::Accept(net::Stream(std::move(stream)), request, 1 << 20);
  EXPECT_TRUE(socket);
  if (!socket) co_return;
  std::string answer;
  co_await asio::async_read_until(peer, asio::dynamic_buffer(answer), "\r\n\r\n", kUseTuple);
  co_await asio::async_write(peer, asio::buffer(kTextThenClose), kUseTuple);

  auto ws = *socket;
  auto first = co_await ws->Read();
  if (first) seen.first = std::string(*first);
  asio::co_spawn(
      ex,
      [](std::shared_ptr<TunnelSocket> s, Seen& out) -> asio::awaitable<void> {
        out.closed = co_await s->Close();
      }(ws, seen),
      asio::detached);
  // The close's first step goes before the next read begins.
  co_await asio::post(ex, asio::use_awaitable);
  auto second = co_await ws->Read();
  seen.second = second ? error_code() : second.error();
}

TEST(TunnelSocket, AReadAndACloseThatMeetThePeersCloseEndWithinTheCloseLimit) {
  asio::io_context ctx;
  Seen seen;
  asio::co_spawn(ctx, CloseWhilePeerCloses(seen), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // Bounded by the close's own limit, not by the test's.
  const auto began = std::chrono::steady_clock::now();
  while (!(seen.second && seen.closed) &&
         std::chrono::steady_clock::now() - began < kCloseWait * 3) {
    ctx.run_one_for(std::chrono::seconds(1));
  }
  ASSERT_TRUE(seen.first);
  EXPECT_EQ(*seen.first, "hi");
  ASSERT_TRUE(seen.second) << "the read never returned";
  EXPECT_TRUE(*seen.second);
  ASSERT_TRUE(seen.closed);
  EXPECT_LT(std::chrono::steady_clock::now() - began, kCloseWait * 2);
}

}  // namespace
}  // namespace vantrel::tunnel

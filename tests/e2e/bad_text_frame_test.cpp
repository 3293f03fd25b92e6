// The running `vantrel client` against a server that sends a text frame that is not UTF-8, more
// frames right behind it, and then neither answers the close frame nor closes the connection.
// The tunnel must end at once, every time, as a failed read: the error in the log and exit status
// 1, or under -reconnect the relays reset and a new tunnel. Repeated, since whether the frames behind the bad one arrive in the same
// receive decides the path the close takes.
#include "program_fixtures.hpp"
#include "support/support.hpp"
#include "support/ws_peer.hpp"

#include "common/conn_id.hpp"
#include "common/event_loop.hpp"
#include "tunnel/messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include <atomic>
#include <csignal>
#include <thread>

namespace vantrel::e2e {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using Stream = ChildProcess::Stream;

constexpr Millis kLimit{10000};
// Well below the close wait (5 s): the tunnel must not wait for the silent server at all.
constexpr Millis kEndsWithin{4000};
constexpr std::string_view kVersion =
    R"({"version":"0.5.0-rc.3","comp_version":0,"version_code":4,"status_page":false})"
    "\n";

// One unmasked server frame.
std::string Frame(std::uint8_t opcode, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  f.push_back(static_cast<char>(payload.size()));  // short payloads only
  f.append(payload);
  return f;
}

// Versions, then the SOCKS5 go-ahead for the first stream; after the first data of the
// application, the bad frame and two more in one write; then silence until the client hangs up.
asio::awaitable<void> BadTextFrameScript(testing::ServerWs& ws) {
  co_await testing::SendText(ws, std::string(kVersion));
  if ((co_await testing::ReadText(ws)).empty()) co_return;  // the client's version
  std::string id;
  while (id.empty()) {
    const std::string text = co_await testing::ReadText(ws);
    if (text.empty()) co_return;
    boost::system::error_code ec;
    auto msg = boost::json::parse(text, ec);
    if (!ec && msg.is_object() && msg.as_object().contains("type") && msg.at("type") == "est") {
      id = std::string(msg.at("id").as_string());
    }
  }
  auto conn = ParseConnId(id);
  if (!conn) co_return;
  static constexpr std::uint8_t kSocksOk[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  co_await testing::SendText(ws, tunnel::EncodeData(*conn, tunnel::kTagData, kSocksOk));
  if ((co_await testing::ReadText(ws)).empty()) co_return;  // the application's first data

  const std::string frames = Frame(0x1, "\xff\xfe{\"id\":\"x\"}") + Frame(0x1, "{}\n") +
                             Frame(0x9, "");
  auto& tcp = ws.next_layer();
  auto [wec, wn] = co_await asio::async_write(tcp, asio::buffer(frames),
                                              asio::as_tuple(asio::use_awaitable));
  if (wec) co_return;
  // Takes in whatever comes (the close frame among it) without answering, until the client
  // closes the connection.
  char sink[4096];
  while (true) {
    auto [rec, n] = co_await tcp.async_read_some(asio::buffer(sink),
                                                 asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
  }
}

TEST(BadTextFrameTest, EndsTheTunnelAtOnceAsAFailedReadEveryTime) {
  EventLoop loop;
  testing::EchoServer echo(loop.executor());
  testing::ScriptedWsServer server(loop.executor(), BadTextFrameScript);
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto client = StartClient({"--addr", "127.0.0.1:0", "--remote", server.Url()});
    const auto ports = WaitListening(*client, kLimit);
    ASSERT_EQ(ports.size(), 1u) << client->Err();
    auto relay = Socks5Connect(ports[0], echo.Port(), kLimit);
    ASSERT_TRUE(relay.socket.Valid()) << relay.error;
    // The application keeps writing, so the writer is busy when the bad frame comes.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      const std::string chunk(16 * 1024, 'u');
      while (!stop && relay.socket.WriteAll(chunk)) {
      }
    });
    const auto status = client->WaitExit(kEndsWithin);
    stop = true;
    // Unblocks a write under way; the descriptor is closed only once the writer is done with it.
    ::shutdown(relay.socket.Fd(), SHUT_RDWR);
    writer.join();
    relay.socket.Close();
    ASSERT_TRUE(status.has_value()) << "the tunnel did not end:\n" << client->Err();
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(client->Err(), HasSubstr("error websocket read:The WebSocket frame payload was not valid utf8"));
  }
}

// How many times the client's log says `needle`.
std::size_t Count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(BadTextFrameTest, UnderReconnectResetsTheRelaysAndDialsAgainEveryTime) {
  EventLoop loop;
  testing::EchoServer echo(loop.executor());
  testing::ScriptedWsServer server(loop.executor(), BadTextFrameScript);
  auto client = StartClient({"--addr", "127.0.0.1:0", "--remote", server.Url(), "-reconnect"});
  const auto ports = WaitListening(*client, kLimit);
  ASSERT_EQ(ports.size(), 1u) << client->Err();
  constexpr std::string_view kConnected = "msg=\"connected to vantrel server.\"";
  constexpr std::string_view kReadError =
      "error websocket read:The WebSocket frame payload was not valid utf8";
  for (std::size_t run = 1; run <= 5; ++run) {
    SCOPED_TRACE("tunnel " + std::to_string(run));
    ASSERT_TRUE(client->WaitForOutput(
        Stream::kErr, [&](std::string_view err) { return Count(err, kConnected) >= run; }, kLimit))
        << client->Err();
    auto relay = Socks5Connect(ports[0], echo.Port(), kLimit);
    ASSERT_TRUE(relay.socket.Valid()) << relay.error;
    ASSERT_TRUE(relay.socket.WriteAll(std::string_view("first")));
    ASSERT_TRUE(client->WaitForOutput(
        Stream::kErr, [&](std::string_view err) { return Count(err, kReadError) >= run; },
        kEndsWithin))
        << client->Err();
    std::string rest;
    EXPECT_FALSE(relay.socket.ReadToEnd(rest)) << "the relay of the lost tunnel is reset";
  }
  client->Signal(SIGINT);
  EXPECT_EQ(client->WaitExit(kLimit), 0) << client->Err();
}

}  // namespace
}  // namespace vantrel::e2e

// A SOCKS5 or CONNECT request carried through the tunnel with an early reply:
// the client answers at once, then checks the scripted server's answer.
#include <gtest/gtest.h>

#include "common/conn_id.hpp"
#include "support/front_end_stack.hpp"
#include "tunnel/messages.hpp"

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace vantrel::proxy {
namespace {

using namespace tunnel;
using namespace vantrel::testing;

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---- early reply: the client answers, the server's answer is checked --------------------------

constexpr std::string_view kSocksRefused("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
// A success reply naming a domain address: its size comes from the length byte.
constexpr std::string_view kSocksOkByName("\x05\x00\x00\x03\x04host\x01\xbb", 11);

// What the server sends for the stream once it has the client's "est" (and the
// application's early bytes, when any).
struct ServerStep {
  enum Kind { data, abort, finish } kind;
  std::string bytes;
};

enum class AppView { bytes_then_end, bytes_then_reset };

struct EarlyCase {
  const char* name;
  Front front;  // socks5, connect (SOCKS5 port) or http_connect (HTTP proxy port)
  bool app_sends_first;  // "early" right after the request, before the server answers
  std::vector<ServerStep> server;
  std::string app_reads;  // after the client's own answer
  AppView view;
  bool target_failed;  // the failed-target line, once
  std::size_t finishes;  // "finish" messages the client sends
};

class EarlyReply : public ScriptedTunnel, public ::testing::WithParamInterface<EarlyCase> {};

TEST_P(EarlyReply, AnswersAtOnceAndTakesTheServersAnswer) {
  const EarlyCase& c = GetParam();
  const bool socks = c.front == Front::socks5;
  // What the client sent after "est": shared with the script, which may still
  // read after the test's body has returned.
  struct Received {
    std::mutex mu;
    std::vector<std::string> texts;
    ChangeSignal more;
  };
  const auto got = std::make_shared<Received>();
  std::promise<void> est_seen;
  StartScripted(
      [&, got](testing::ServerWs& ws) -> asio::awaitable<void> {
        const std::string id = co_await Handshake(ws);
        est_seen.set_value();
        if (c.app_sends_first) {
          const std::string early = co_await testing::ReadText(ws);
          std::lock_guard lock(got->mu);
          got->texts.push_back(early);
        }
        for (const auto& step : c.server) {
          if (step.kind == ServerStep::finish) {
            co_await testing::SendText(
                ws, "{\"id\":\"" + id + "\",\"type\":\"finish\",\"data\":null}\n");
          } else {
            co_await testing::SendText(
                ws, Data(id, step.kind == ServerStep::abort ? kTagAbort : kTagData, step.bytes));
          }
        }
        while (true) {
          std::string text = co_await testing::ReadText(ws);
          if (text.empty()) break;
          {
            std::lock_guard lock(got->mu);
            got->texts.push_back(std::move(text));
          }
          got->more.Notify();
        }
      },
      StackOptions{.early_reply = true});

  RawConn app(c.front == Front::http_connect ? HttpPort() : SocksPort());
  ASSERT_TRUE(app.ok());
  if (socks) {
    app.Send(Greeting());
    ASSERT_EQ(app.Read(2), std::string("\x05\x00", 2));
    app.Send(Ipv4Request(9));
    EXPECT_EQ(app.Read(kSocksOk.size()), kSocksOk) << "answered before the server did";
  } else {
    app.Send("CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n");
    EXPECT_EQ(app.Read(kConnectOk.size()), kConnectOk) << "answered before the server did";
  }
  ASSERT_EQ(est_seen.get_future().wait_for(10s), std::future_status::ready);
  if (c.app_sends_first) app.Send("early");
  const auto rest = app.ReadToEnd();
  ASSERT_TRUE(rest) << "the application's connection stayed open";
  EXPECT_EQ(*rest, c.app_reads) << "the server's answer never reaches the application";
  EXPECT_EQ(app.WasReset(), c.view == AppView::bytes_then_reset);

  EXPECT_TRUE(WaitNoStreams());
  // A marker behind whatever the client sent for the stream.
  const std::string marker =
      RunOn<std::string>(client_loop_, [&]() -> asio::awaitable<std::string> {
        const ConnId id = NewConnId().value();
        EXPECT_FALSE(mux_->SendData(id, kTagData, Bytes("marker")));
        co_return id.String();
      });
  std::vector<Sent> sent;
  ASSERT_TRUE(got->more.WaitUntil([&] {
    std::lock_guard lock(got->mu);
    sent = Decode(got->texts);
    return !sent.empty() && sent.back().id == marker;
  }));
  sent.pop_back();
  std::size_t finishes = 0;
  std::vector<std::string> data;
  for (const auto& m : sent) {
    if (m.type == "finish") ++finishes;
    if (m.type == "data") data.push_back(Payload(m));
  }
  EXPECT_EQ(finishes, c.finishes);
  const std::vector<std::string> early_bytes{"early"};
  EXPECT_EQ(data, c.app_sends_first ? early_bytes : std::vector<std::string>{})
      << "the application's bytes go after \"est\", in order";
  constexpr std::string_view kFailed = "the server could not connect to the target.";
  EXPECT_EQ(logs_->AtLevel("info", kFailed), c.target_failed ? 1u : 0u) << logs_->All();
  if (c.target_failed) {
    EXPECT_NE(logs_->All().find("target=\"127.0.0.1:9\""), std::string::npos) << logs_->All();
  }
}

const std::string kConnectAnswerOk(kConnectOk);
using S = ServerStep;

INSTANTIATE_TEST_SUITE_P(
    Answers, EarlyReply,
    ::testing::Values(
        EarlyCase{"Socks5Success", Front::socks5, false,
                  {{S::data, std::string(kSocksOk)}, {S::data, "hello"}, {S::finish, ""}},
                  "hello", AppView::bytes_then_end, false, 0},
        EarlyCase{"Socks5SuccessInPiecesWithBytesAfterIt", Front::socks5, false,
                  {{S::data, std::string(kSocksOkByName.substr(0, 3))},
                   {S::data, std::string(kSocksOkByName.substr(3)) + "hel"},
                   {S::data, "lo"},
                   {S::finish, ""}},
                  "hello", AppView::bytes_then_end, false, 0},
        // What follows a refusal is dropped, and the target is logged once.
        EarlyCase{"Socks5Refusal", Front::socks5, false,
                  {{S::data, std::string(kSocksRefused)}, {S::data, "more"}, {S::data, "more"}},
                  "", AppView::bytes_then_reset, true, 1},
        EarlyCase{"Socks5Abort", Front::socks5, false, {{S::abort, ""}}, "",
                  AppView::bytes_then_reset, true, 1},
        EarlyCase{"Socks5FinishFirst", Front::socks5, false, {{S::finish, ""}}, "",
                  AppView::bytes_then_reset, true, 0},
        EarlyCase{"Socks5DataBeforeTheAnswer", Front::socks5, true,
                  {{S::data, std::string(kSocksOk) + "reply"}, {S::finish, ""}}, "reply",
                  AppView::bytes_then_end, false, 0},
        EarlyCase{"ConnectSuccess", Front::connect, false,
                  {{S::data, "HTTP/1.1 200 OK\r\nVia: x\r\n\r\n"}, {S::data, "hello"},
                   {S::finish, ""}},
                  "hello", AppView::bytes_then_end, false, 0},
        EarlyCase{"ConnectRefusal", Front::connect, false,
                  {{S::data, "HTTP/1.1 502 Bad Gateway\r\n\r\n"}, {S::data, "body"},
                   {S::finish, ""}},
                  "", AppView::bytes_then_reset, true, 1},
        EarlyCase{"ConnectAbort", Front::connect, false, {{S::abort, ""}}, "",
                  AppView::bytes_then_reset, true, 1},
        EarlyCase{"ConnectFinishFirst", Front::connect, false, {{S::finish, ""}}, "",
                  AppView::bytes_then_reset, true, 0},
        EarlyCase{"ConnectNotHttp", Front::connect, false, {{S::data, "hello"}}, "",
                  AppView::bytes_then_reset, true, 1},
        EarlyCase{"ConnectDataBeforeTheAnswer", Front::connect, true,
                  {{S::data, kConnectAnswerOk}, {S::data, "reply"}, {S::finish, ""}}, "reply",
                  AppView::bytes_then_end, false, 0},
        EarlyCase{"HttpPortConnectSuccess", Front::http_connect, false,
                  {{S::data, kConnectAnswerOk + "hello"}, {S::finish, ""}}, "hello",
                  AppView::bytes_then_end, false, 0},
        EarlyCase{"HttpPortConnectRefusal", Front::http_connect, false,
                  {{S::data, "HTTP/1.1 403 Forbidden\r\n\r\n"}}, "",
                  AppView::bytes_then_reset, true, 1}),
    [](const ::testing::TestParamInfo<EarlyCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vantrel::proxy

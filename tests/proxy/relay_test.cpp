// How relays end, for every front end, and how one application that stops
// reading is kept from stalling the others: over the loopback tunnel server or
// a scripted one, to origins on this machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "support/curl.hpp"
#include "support/front_end_stack.hpp"
#include "tunnel/flow.hpp"
#include "tunnel/messages.hpp"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::proxy {
namespace {

using namespace tunnel;
using namespace vantrel::testing;

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kIdleEnded = "local application took nothing for the stall limit";
constexpr std::string_view kStuckEnded = "no waiting byte of a connection moved for the idle limit";

// ---- how relays end -------------------------------------------------------------------------

TEST_F(FrontEnds, ApplicationCloseSendsOneFinishServerFinishSendsNone) {
  Start();
  testing::EchoServer echo(server_loop_.executor());
  const std::uint16_t bye = StartByeOrigin();
  const std::string bye_addr = "127.0.0.1:" + std::to_string(bye);

  auto app = SocksTo(echo.Port());
  app->Send("ping");
  EXPECT_EQ(app->Read(4), "ping");
  app->Close();
  const std::string closed_by_app = WaitEst(echo.Address());
  ASSERT_TRUE(WaitSent([&] { return FinishCount(closed_by_app) == 1; }));

  auto finished = SocksTo(bye);
  const auto rest = finished->ReadToEnd();
  ASSERT_TRUE(rest) << "a server finish closes the local connection";
  EXPECT_EQ(*rest, "bye");
  const std::string closed_by_server = WaitEst(bye_addr);
  ASSERT_TRUE(WaitStatus(bye_addr, false, kProxyTypeSocks5));

  Drain();
  EXPECT_EQ(FinishCount(closed_by_app), 1u);
  EXPECT_EQ(FinishCount(closed_by_server), 0u);
  EXPECT_EQ(ProxyCount(), 0u);
}

TEST_F(FrontEnds, ATargetTheServerCannotReachIsLoggedOnceAtInfoLevel) {
  Start();
  constexpr std::string_view kFailed = "the server could not connect to the target.";
  testing::EchoServer echo(server_loop_.executor());
  auto reached = SocksTo(echo.Port());
  reached->Send("ping");
  EXPECT_EQ(reached->Read(4), "ping");
  reached->Close();

  const std::uint16_t closed = UnusedPort();
  const std::string target = "127.0.0.1:" + std::to_string(closed);
  RawConn socks(SocksPort());
  socks.Send(Greeting());
  EXPECT_EQ(socks.Read(2), std::string("\x05\x00", 2));
  socks.Send(Ipv4Request(closed));
  EXPECT_EQ(socks.ReadToEnd(), std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10))
      << "the server's failure reply";
  RawConn connect(SocksPort());
  connect.Send("CONNECT " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(connect.ReadToEnd(), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  EXPECT_EQ(Curl({"-x", "http://" + HttpAddr(), "http://" + target + "/"}).exit, 52);

  ASSERT_TRUE(logs_->WaitUntil([&] { return logs_->AtLevel("info", kFailed) == 3; })) << logs_->All();
  Drain();
  EXPECT_EQ(logs_->AtLevel("info", kFailed), 3u) << "once per failed target, never for one reached";
  const std::string all = logs_->All();
  std::size_t named = 0;
  for (auto at = all.find("target=\"" + target + "\""); at != std::string::npos;
       at = all.find("target=\"" + target + "\"", at + 1)) {
    ++named;
  }
  EXPECT_EQ(named, 3u) << all;
}

TEST_F(FrontEnds, TunnelClosedByTheServerEndsIdleRelaysAndClosesTheirConnections) {
  Start();
  testing::EchoServer echo(server_loop_.executor());
  auto origin = StartStubbornOrigin();
  const std::string origin_addr = "127.0.0.1:" + std::to_string(origin->Port());

  auto socks = SocksTo(echo.Port());
  socks->Send("ping");
  EXPECT_EQ(socks->Read(4), "ping");
  RawConn plain(HttpPort());  // answered, then idle: the keep-alive origin never finishes
  plain.Send("GET http://" + origin_addr + "/idle HTTP/1.1\r\nHost: " + origin_addr + "\r\n\r\n");
  EXPECT_NE(plain.ReadUntil("origin saw GET /idle").find("origin saw GET /idle"),
            std::string::npos);
  WaitEst(origin_addr);  // the idle request's: the next one is the stalled request's
  // A request whose application stops halfway through its body.
  RawConn stalled(HttpPort());
  stalled.Send("POST http://" + origin_addr + "/echo HTTP/1.1\r\nHost: " + origin_addr +
               "\r\nContent-Length: 10\r\n\r\nabc");
  const std::string stalled_id = WaitEst(origin_addr, 1);
  ASSERT_TRUE(WaitSent([&] {  // past the go-ahead: its first body bytes went out
    for (const auto& m : SentFor(stalled_id)) {
      if (m.type == "data" && Payload(m) == "abc") return true;
    }
    return false;
  }));
  ASSERT_EQ(ProxyCount(), 3u);

  server_->CloseTunnels();
  EXPECT_TRUE(socks->WaitClosed());
  EXPECT_TRUE(plain.WaitClosed());
  EXPECT_TRUE(stalled.WaitClosed()) << "a relay waiting for its application's body";
  EXPECT_TRUE(WaitStatus(echo.Address(), false, kProxyTypeSocks5));
  EXPECT_TRUE(WaitStatuses([&] {
    std::size_t ended = 0;
    for (const auto& st : Statuses()) ended += st.address == origin_addr && !st.is_new;
    return ended == 2;
  }));
  EXPECT_TRUE(WaitNoStreams());
}

// A "data" message for a stream that does not decode ends that stream alone:
// its application gets the bytes so far and then a reset (never a clean end
// that would pass for a complete answer), the server gets "finish", and
// another stream of the tunnel goes on.
TEST_F(ScriptedTunnel, ABadDataMessageResetsItsApplicationAndTheOthersGoOn) {
  struct Row {
    const char* name;
    std::string payload;  // the "data" value, raw JSON
  };
  const std::vector<Row> rows = {
      {"tag out of range as a float", R"({"tag":1e400,"base64":"eA=="})"},
      {"tag past 64 bits", R"({"tag":100000000000000000000000,"base64":"eA=="})"},
      {"tag as a string", R"({"tag":"0","base64":"eA=="})"},
      {"payload a string", R"("zzz")"},
      {"base64 of a bad length", R"({"tag":0,"base64":"zzz"})"},
      {"base64 with a bad character", R"({"tag":0,"base64":"eA!="})"},
  };
  const std::string socks_ok(kSocksOk);
  std::promise<std::vector<std::string>> answers;  // what the client sent after each bad message
  std::promise<std::string> healthy_after;
  StartScripted([&](testing::ServerWs& ws) -> asio::awaitable<void> {
    const std::string healthy = co_await Handshake(ws);
    co_await testing::SendText(ws, Data(healthy, kTagData, socks_ok));
    std::vector<std::string> got;
    for (const Row& row : rows) {
      const auto est = DecodeEnvelope(co_await testing::ReadText(ws));
      if (!est) break;
      co_await testing::SendText(ws, Data(est->id, kTagData, socks_ok + "so far"));
      co_await testing::SendText(
          ws, "{\"id\":\"" + est->id + "\",\"type\":\"data\",\"data\":" + row.payload + "}\n");
      got.push_back(co_await testing::ReadText(ws));
    }
    answers.set_value(got);
    co_await testing::SendText(ws, Data(healthy, kTagData, "still here"));
    healthy_after.set_value(co_await testing::ReadText(ws));
    co_await testing::WaitForClose(ws);
  });
  auto healthy = SocksTo(9);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto app = SocksTo(9);
    const auto rest = app->ReadToEnd();
    ASSERT_TRUE(rest) << "the stream did not end";
    EXPECT_EQ(*rest, "so far");
    EXPECT_TRUE(app->WasReset()) << "a cut stream must not look complete";
  }
  auto got = answers.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  const auto messages = Decode(got.get());
  ASSERT_EQ(messages.size(), rows.size());
  for (const auto& m : messages) EXPECT_EQ(m.type, "finish") << m.text;
  EXPECT_EQ(healthy->Read(10), "still here");
  healthy->Send("ping");
  auto after = healthy_after.get_future();
  ASSERT_EQ(after.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(Payload(Decode({after.get()}).at(0)), "ping");
}

// A long "data" message reaches its application piece by piece as it arrives:
// intact when it is well formed, and when it turns out bad part way, the
// application keeps the bytes so far and sees a reset; the server gets its
// finish and the tunnel goes on.
TEST_F(ScriptedTunnel, ALongDataMessageReachesItsApplicationAsItArrives) {
  constexpr std::size_t kBody = 3u << 20;
  std::string body(kBody, '\0');
  for (std::size_t i = 0; i < kBody; ++i) body[i] = static_cast<char>(PatternByte(i));
  const std::string socks_ok(kSocksOk);
  const std::string b64 = base64::Encode(socks_ok + body);
  struct Row {
    const char* name;
    std::string tail;  // the base64 text and the closing
    bool intact;
  };
  const std::vector<Row> rows = {
      {"well formed", b64 + "\"}}\n", true},
      {"a bad character deep inside", b64.substr(0, 3000000) + "!" + b64.substr(3000001) + "\"}}",
       false},
      {"no closing", b64 + "\"}", false},
  };
  std::promise<std::vector<std::string>> answers;  // what the client sent after each message
  StartScripted([&](testing::ServerWs& ws) -> asio::awaitable<void> {
    std::string id = co_await Handshake(ws);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The finish of the application before comes first.
      for (std::optional<WebSocketMessage> est; i > 0 && (!est || est->type != kTypeEst);) {
        est = DecodeEnvelope(co_await testing::ReadText(ws));
        if (est) id = est->id;
      }
      co_await testing::SendText(ws, "{\"id\":\"" + id +
                                         "\",\"type\":\"data\",\"data\":{\"tag\":0,\"base64\":\"" +
                                         rows[i].tail);
      co_await testing::SendText(ws, Data(id, kTagData, "+after"));
      if (!rows[i].intact) got.push_back(co_await testing::ReadText(ws));
    }
    answers.set_value(got);
    co_await testing::WaitForClose(ws);
  });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto app = SocksTo(9);
    if (row.intact) {
      EXPECT_TRUE(app->Read(kBody + 6, 30s) == body + "+after") << "every byte, in order";
      continue;
    }
    const auto got = app->ReadToEnd(30s);
    ASSERT_TRUE(got) << "the stream did not end";
    EXPECT_LT(got->size(), kBody + 6);
    EXPECT_TRUE(body.starts_with(*got)) << "what arrived is the message's start";
    EXPECT_TRUE(app->WasReset()) << "a cut stream must not look complete";
  }
  auto sent = answers.get_future();
  ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
  for (const auto& m : Decode(sent.get())) EXPECT_EQ(m.type, "finish") << m.text;
}

// Without a spill, a long message for an application that does not read is
// held to its stream's bound: the reader waits between its pieces, the idle
// stream in its way is ended part way, and the rest of the message is read past.
TEST_F(ScriptedTunnel, ALongDataMessageForAnApplicationThatDoesNotReadIsEndedPartWay) {
  constexpr std::size_t kBody = 48u << 20;  // compresses to little on the wire
  const std::string socks_ok(kSocksOk);
  std::promise<void> sent_all;
  std::promise<std::string> healthy_after;
  StackOptions o;
  o.mux.flow.stall_limit = 1s;
  o.mux.flow.spill = 0;
  StartScripted(
      [&](testing::ServerWs& ws) -> asio::awaitable<void> {
        const std::string stalled = co_await Handshake(ws);
        co_await testing::SendText(ws, Data(stalled, kTagData, socks_ok + std::string(kBody, 'z')));
        sent_all.set_value();
        std::optional<WebSocketMessage> est;  // the second one's, after the first one's finish
        while (!est || est->type != kTypeEst) {
          est = DecodeEnvelope(co_await testing::ReadText(ws));
          if (!est && !ws.is_open()) co_return;
        }
        co_await testing::SendText(ws, Data(est->id, kTagData, socks_ok + "still here"));
        healthy_after.set_value(co_await testing::ReadText(ws));
        co_await testing::WaitForClose(ws);
      },
      o);
  auto stalled = SocksTo(9);  // reads nothing from here on
  ASSERT_TRUE(logs_->WaitUntil([&] { return logs_->Warnings(kIdleEnded) >= 1; })) << logs_->All();
  EXPECT_TRUE(stalled->WaitClosed());
  EXPECT_TRUE(stalled->WasReset());
  EXPECT_LE(RunOn<std::size_t>(client_loop_, [&]() -> asio::awaitable<std::size_t> {
              co_return mux_->PeakBuffered();
            }),
            kUnspilledStreamBytes)
      << "the message was held to the stream's bound, not taken whole";
  ASSERT_EQ(sent_all.get_future().wait_for(30s), std::future_status::ready)
      << "the rest of the message is read past";
  auto healthy = SocksTo(9);
  EXPECT_EQ(healthy->Read(10), "still here");
  healthy->Send("ping");
  auto after = healthy_after.get_future();
  ASSERT_EQ(after.wait_for(10s), std::future_status::ready);
  const auto messages = Decode({after.get()});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(Payload(messages[0]), "ping");
}

// ---- one application must not stall the others ---------------------------------------------

// An application that stops reading fills its own queue and then its spill:
// the tunnel keeps carrying the other streams, and once the spill is full the
// idle one is ended alone (finish to the server, its connection reset, one
// warning naming its target and what it held).
TEST_F(FrontEnds, AnIdleApplicationInTheWayIsEndedAloneAndTheOthersGoOn) {
  StackOptions o;
  o.mux.flow.stall_limit = 1s;  // short, yet long enough for a busy test machine
  o.mux.flow.spill = 8u << 20;
  Start(o);
  const std::uint16_t endless = StartPatternOrigin(std::uint64_t{1} << 30);
  constexpr std::uint64_t kDownload = 8u << 20;
  const std::uint16_t finite = StartPatternOrigin(kDownload);
  const std::string endless_addr = "127.0.0.1:" + std::to_string(endless);

  auto stalled = SocksTo(endless);  // reads nothing from here on
  const std::string stalled_id = WaitEst(endless_addr);

  auto reader = SocksTo(finite);
  const std::string got = reader->Read(kDownload, 30s);
  ASSERT_EQ(got.size(), kDownload);
  std::uint64_t bad = 0;
  for (std::uint64_t i = 0; i < kDownload; ++i) bad += static_cast<std::uint8_t>(got[i]) != PatternByte(i);
  EXPECT_EQ(bad, 0u) << "every byte of the second download arrives intact";

  ASSERT_TRUE(logs_->WaitUntil([&] { return logs_->Warnings(kIdleEnded) >= 1; })) << logs_->All();
  EXPECT_NE(logs_->All().find("target=\"" + endless_addr + "\""), std::string::npos) << logs_->All();
  EXPECT_NE(logs_->All().find("held bytes="), std::string::npos) << logs_->All();
  EXPECT_TRUE(stalled->WaitClosed());
  EXPECT_TRUE(stalled->WasReset());
  EXPECT_TRUE(WaitSent([&] { return FinishCount(stalled_id) == 1; }));
  EXPECT_TRUE(WaitStatus(endless_addr, false, kProxyTypeSocks5));
  EXPECT_EQ(logs_->Warnings(kIdleEnded), 1u);
  EXPECT_LE(RunOn<std::size_t>(client_loop_, [&]() -> asio::awaitable<std::size_t> {
              co_return mux_->Buffered();
            }),
            kTotalQueueBytes);
}

// An application that pauses while its bytes are not in anyone's way is never
// ended, however long the pause: its bytes wait in its queue and spill, and it
// gets every one of them, in order, once it reads again.
TEST_F(FrontEnds, AnIdleApplicationWithRoomIsNotEndedAndGetsEveryByteLater) {
  StackOptions o;
  o.mux.flow.stall_limit = 100ms;
  Start(o);
  constexpr std::uint64_t kBody = 6u << 20;  // past its queue: most of it spills
  const std::uint16_t quiet = StartPatternOrigin(kBody, true);
  const std::string quiet_addr = "127.0.0.1:" + std::to_string(quiet);
  auto paused = SocksTo(quiet);  // reads nothing for a while
  WaitEst(quiet_addr);
  // The spill gives no event: its peak is read on the client loop until it moves.
  ASSERT_TRUE(WaitOnClient([&] { return mux_->PeakSpilled() > 0; }));
  // Ten stall limits: there is nothing to wait for but the absence of an ending.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(logs_->Warnings(kIdleEnded), 0u) << logs_->All();
  const std::string got = paused->Read(kBody, 30s);
  ASSERT_EQ(got.size(), kBody);
  std::uint64_t bad = 0;
  for (std::uint64_t i = 0; i < kBody; ++i) bad += static_cast<std::uint8_t>(got[i]) != PatternByte(i);
  EXPECT_EQ(bad, 0u);
  EXPECT_FALSE(paused->WasReset());
}

// The idle limit does not wait for bytes to be in anyone's way: an
// application that takes nothing of what waits for it for the limit is reset
// (finish to the server, one warning naming its target, the direction and
// the bytes), while the stall rule, with room to spare, would never end it.
TEST_F(FrontEnds, AnApplicationThatTakesNothingForTheIdleLimitIsReset) {
  StackOptions o;
  o.mux.flow.stall_limit = {};  // the stall rule never ends it
  o.mux.flow.idle_limit = 300ms;
  Start(o);
  const std::uint16_t quiet = StartPatternOrigin(2u << 20, true);
  const std::string quiet_addr = "127.0.0.1:" + std::to_string(quiet);
  auto stuck = SocksTo(quiet);  // reads nothing from here on
  const std::string stuck_id = WaitEst(quiet_addr);
  ASSERT_TRUE(logs_->WaitUntil([&] { return logs_->Warnings(kStuckEnded) >= 1; })) << logs_->All();
  const std::string all = logs_->All();
  EXPECT_NE(all.find("target=\"" + quiet_addr + "\""), std::string::npos) << all;
  EXPECT_NE(all.find("direction=download"), std::string::npos) << all;
  EXPECT_NE(all.find("waiting bytes="), std::string::npos) << all;
  EXPECT_TRUE(stuck->WaitClosed());
  EXPECT_TRUE(stuck->WasReset());
  EXPECT_TRUE(WaitSent([&] { return FinishCount(stuck_id) == 1; }));
  EXPECT_EQ(logs_->Warnings(kStuckEnded), 1u);
}

// ---- how a relay ends, for every front end --------------------------------------------------

enum class Ending {
  app_closes,
  app_half_closes,
  app_resets,
  server_finishes,
  tunnel_ends,
  client_stops
};

struct TeardownCase {
  const char* name;
  Front front;
  Ending ending;
  std::size_t finishes;  // "finish" messages the client sends for the stream
};

class RelayTeardown : public FrontEnds, public ::testing::WithParamInterface<TeardownCase> {
 protected:
  // An application connected through the front end to `port`, past the proxy's answer.
  std::unique_ptr<RawConn> Connect(Front front, std::uint16_t port) {
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    if (front == Front::socks5) return SocksTo(port);
    auto app = std::make_unique<RawConn>(front == Front::connect ? SocksPort() : HttpPort());
    EXPECT_TRUE(app->ok());
    if (front == Front::connect || front == Front::http_connect) {
      app->Send("CONNECT " + addr + " HTTP/1.1\r\nHost: " + addr + "\r\n\r\n");
      EXPECT_EQ(app->Read(kConnectOk.size()), kConnectOk);
    } else {
      app->Send("GET http://" + addr + "/ HTTP/1.1\r\nHost: " + addr + "\r\n\r\n");
    }
    return app;
  }
};

TEST_P(RelayTeardown, EndsOnceWithTheRightMessagesAndClosesTheApplication) {
  const TeardownCase& c = GetParam();
  // Everyday ends are logged below the default level: let them through to see them.
  const log::Level level = log::GetLevel();
  log::SetLevel(log::Level::Trace);
  struct RestoreLevel {
    log::Level level;
    ~RestoreLevel() { log::SetLevel(level); }
  } restore{level};
  Start();
  testing::EchoServer echo(server_loop_.executor());
  const bool server_ends = c.ending == Ending::server_finishes;
  const std::uint16_t port = server_ends ? StartByeOrigin() : echo.Port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::int64_t type = c.front == Front::socks5 ? kProxyTypeSocks5
                            : c.front == Front::http ? kProxyTypeHttp
                                                     : kProxyTypeHttps;

  auto app = Connect(c.front, port);
  const std::string id = WaitEst(addr);
  if (!server_ends) {
    // The relay carries bytes both ways before it ends (a plain request is echoed back).
    if (c.front != Front::http) app->Send("ping");
    EXPECT_FALSE(app->ReadUntil(c.front == Front::http ? "\r\n\r\n" : "ping").empty());
  }
  switch (c.ending) {
    case Ending::app_closes: app->Close(); break;
    case Ending::app_half_closes: app->ShutdownWrite(); break;  // and reads on
    case Ending::app_resets: app->Reset(); break;
    case Ending::server_finishes: break;  // the origin says "bye" and closes
    case Ending::tunnel_ends: server_->CloseTunnels(); break;
    case Ending::client_stops: break;
  }
  if (c.ending == Ending::client_stops) {
    Drain();
    RunOn<void>(client_loop_, [&]() -> asio::awaitable<void> { co_await mux_->Close(); });
  }
  if (c.ending != Ending::app_closes && c.ending != Ending::app_resets) {
    const auto rest = app->ReadToEnd();
    ASSERT_TRUE(rest) << "the application's connection is closed";
    if (server_ends) {
      EXPECT_NE(rest->find("bye"), std::string::npos) << "what came before the end arrives";
    }
    // A lost tunnel or a stopped client resets the connection, so a cut
    // transfer never looks complete; every other end is orderly.
    EXPECT_EQ(app->WasReset(),
              c.ending == Ending::tunnel_ends || c.ending == Ending::client_stops);
  }
  EXPECT_TRUE(WaitStatus(addr, false, type)) << "the connection record sees the end";
  EXPECT_TRUE(WaitSent([&] { return FinishCount(id) == c.finishes; }));
  if (c.ending != Ending::tunnel_ends && c.ending != Ending::client_stops) {
    Drain();
    EXPECT_TRUE(WaitNoStreams());
  }
  EXPECT_EQ(FinishCount(id), c.finishes);
  EXPECT_EQ(logs_->Count("trans error: "), 0u) << logs_->All();
  if (c.ending == Ending::app_resets) {
    // The application's own reset is no error; where it is noted, the target is named.
    EXPECT_EQ(logs_->Count(""), 0u) << logs_->All();
    if (c.front != Front::http) {
      EXPECT_TRUE(logs_->WaitUntil([&] { return logs_->AtLevel("trace", "write error: ") == 1; }))
          << logs_->All();
      EXPECT_THAT(logs_->All(), ::testing::HasSubstr("target=\"" + addr + "\""));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllFrontEnds, RelayTeardown,
    ::testing::Values(
        TeardownCase{"Socks5AppCloses", Front::socks5, Ending::app_closes, 1},
        TeardownCase{"Socks5AppHalfCloses", Front::socks5, Ending::app_half_closes, 1},
        TeardownCase{"Socks5AppResets", Front::socks5, Ending::app_resets, 1},
        TeardownCase{"Socks5ServerFinishes", Front::socks5, Ending::server_finishes, 0},
        TeardownCase{"Socks5TunnelEnds", Front::socks5, Ending::tunnel_ends, 0},
        TeardownCase{"Socks5ClientStops", Front::socks5, Ending::client_stops, 0},
        TeardownCase{"ConnectAppCloses", Front::connect, Ending::app_closes, 1},
        TeardownCase{"ConnectAppHalfCloses", Front::connect, Ending::app_half_closes, 1},
        TeardownCase{"ConnectAppResets", Front::connect, Ending::app_resets, 1},
        TeardownCase{"ConnectServerFinishes", Front::connect, Ending::server_finishes, 0},
        TeardownCase{"ConnectTunnelEnds", Front::connect, Ending::tunnel_ends, 0},
        TeardownCase{"ConnectClientStops", Front::connect, Ending::client_stops, 0},
        TeardownCase{"HttpConnectAppCloses", Front::http_connect, Ending::app_closes, 1},
        TeardownCase{"HttpConnectAppHalfCloses", Front::http_connect, Ending::app_half_closes, 1},
        TeardownCase{"HttpConnectAppResets", Front::http_connect, Ending::app_resets, 1},
        TeardownCase{"HttpConnectServerFinishes", Front::http_connect, Ending::server_finishes, 0},
        TeardownCase{"HttpConnectTunnelEnds", Front::http_connect, Ending::tunnel_ends, 0},
        TeardownCase{"HttpConnectClientStops", Front::http_connect, Ending::client_stops, 0},
        TeardownCase{"HttpAppCloses", Front::http, Ending::app_closes, 1},
        TeardownCase{"HttpAppHalfCloses", Front::http, Ending::app_half_closes, 1},
        TeardownCase{"HttpAppResets", Front::http, Ending::app_resets, 1},
        TeardownCase{"HttpServerFinishes", Front::http, Ending::server_finishes, 0},
        TeardownCase{"HttpTunnelEnds", Front::http, Ending::tunnel_ends, 0},
        TeardownCase{"HttpClientStops", Front::http, Ending::client_stops, 0}),
    [](const ::testing::TestParamInfo<TeardownCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vantrel::proxy

// The tunnel multiplexer against the loopback server and scripted peers.
#include "tunnel/websocket_client.hpp"

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "support/support.hpp"
#include "support/tls_cert.hpp"
#include "support/ws_peer.hpp"
#include "tools/loopback/loopback_server.hpp"
#include "tunnel/heart_beat.hpp"
#include "tunnel/version.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::wss {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RunOn;

// Points into the caller's text, which must stay alive while the span is in use. Passing a
// literal, as below, is fine because literals last for the whole program.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Yields to the loop instead of blocking it, so that the reader and heartbeat coroutines can make
// progress during the wait.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

using ClientPtr = std::shared_ptr<WebSocketClient>;

class TunnelTest : public ::testing::Test {
 protected:
  // The dial runs on the client loop under a context that expires after 10 s. An error is recorded
  // as a test failure, and callers assert on the returned pointer before they use it.
  ClientPtr Dial(const std::string& url, net::HeaderMap headers = {}) {
    return RunOn<ClientPtr>(client_loop_, [&]() -> asio::awaitable<ClientPtr> {
      net::HttpClient http;
      auto [wsc, err] = co_await WebSocketClient::NewWebSocketClient(
          Context::WithTimeout(Context(), client_loop_.executor(), 10s), url, http, headers);
      EXPECT_FALSE(err) << err.Message();
      co_return wsc;
    });
  }

  // Two loops, so that a scripted peer may block on a future that code on the client loop fulfils.
  EventLoop server_loop_;
  EventLoop client_loop_;
};

class LoopbackTunnel : public TunnelTest {
 protected:
  // The system picks the port, and the server is already listening when this returns. Call it
  // before Url(), which asks the server for that port.
  void Start(tools::LoopbackOptions options = {}) {
    options.listen = "127.0.0.1:0";
    server_ = std::make_unique<tools::LoopbackServer>(server_loop_.executor(), options);
    RunOn<void>(server_loop_, [&]() -> asio::awaitable<void> {
      // Listen returns an error value here, so false means it worked.
      EXPECT_FALSE(server_->Listen());
      Spawn(server_loop_.executor(), server_->Serve(), "loopback");
      co_return;
    });
  }
  void TearDown() override {
    // Start may not have run if a test stopped early.
    if (server_) server_->Stop();
  }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/ws"; }

  std::unique_ptr<tools::LoopbackServer> server_;
};

TEST_F(LoopbackTunnel, HandshakeOffersDeflateAndCarriesHeadersThenVersionsAreExchanged) {
  Start();
  net::HeaderMap headers;
  net::AddHeader(headers, "x-custom-header", "a=b");
  net::SetHeader(headers, "Key", "secret");
  ClientPtr wsc = Dial(Url(), headers);
  ASSERT_TRUE(wsc);
  // The 5 s context bounds the exchange, so a server that doesn't answer gives an error instead of
  // a test that hangs.
  auto version = RunOn<Result<VersionNeg>>(client_loop_, [&]() -> asio::awaitable<Result<VersionNeg>> {
    co_return co_await ExchangeVersion(Context::WithTimeout(Context(), client_loop_.executor(), 5s),
                                       wsc->WsConn());
  });
  // The result carries value and error side by side, so the error is ruled out before the value is
  // read.
  ASSERT_FALSE(version.err) << version.err.Message();
  EXPECT_EQ(version.value.Version, "0.5.0-rc.3");
  EXPECT_EQ(version.value.VersionCode, 4u);

  const auto handshakes = server_->Handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  const auto& h = handshakes[0];
  // at() below throws for an absent key, so the test stops here instead.
  ASSERT_TRUE(h.count("Sec-Websocket-Extensions"));
  const std::string ext = h.at("Sec-Websocket-Extensions")[0];
  EXPECT_NE(ext.find("permessage-deflate"), std::string::npos);
  EXPECT_NE(ext.find("client_no_context_takeover"), std::string::npos);
  EXPECT_NE(ext.find("server_no_context_takeover"), std::string::npos);
  EXPECT_FALSE(h.count("Sec-Websocket-Protocol"));
  // The name was added as x-custom-header and is found under its canonical spelling.
  EXPECT_EQ(h.at("X-Custom-Header"), std::vector<std::string>{"a=b"});
  EXPECT_EQ(h.at("Key"), std::vector<std::string>{"secret"});
  // Handling on the server loop may lag behind the client, hence the polling before the first
  // element is read.
  ASSERT_TRUE(testing::WaitFor([&] { return !server_->Received().empty(); }));
  EXPECT_EQ(server_->Received()[0],
            "{\"version\":\"0.5.0-rc.3\",\"comp_version\":0,\"version_code\":4,\"status_page\":false}\n");
  RunOn<void>(client_loop_, [&]() -> asio::awaitable<void> { co_await wsc->Close(); });
}

TEST_F(LoopbackTunnel, Socks5ConnectionRelaysBothWaysAndFinishes) {
  Start();
  testing::EchoServer origin(server_loop_.executor());
  ClientPtr wsc = Dial(Url());
  ASSERT_TRUE(wsc);
  const std::string got = RunOn<std::string>(client_loop_, [&]() -> asio::awaitable<std::string> {
    auto [ver, verr] = co_await ExchangeVersion(Context(), wsc->WsConn());
    EXPECT_FALSE(verr);
    // The data callback appends here by reference. The variable lives in this coroutine's frame,
    // and the connection is closed before the coroutine returns it.
    std::string received;
    Context closed = Context::WithCancel(Context());
    // Registers the callbacks for data, close and error under a new id. The error callback is null
    // because this test sends no bad message.
    auto [entry, err] = wsc->NewProxy(
        [&](const ConnId&, ServerData& d) -> asio::awaitable<void> {
          received.append(d.Data.begin(), d.Data.end());
          co_return;
        },
        [&](const ConnId&, bool) { closed.Cancel(); }, nullptr);
    EXPECT_FALSE(err);
    // The entry can be found before est is sent, so even an early answer has somewhere to go.
    EXPECT_EQ(wsc->GetProxyById(entry->Id), entry);
    // The client pointer is a parameter, so the coroutine's frame holds a reference count of its
    // own and the client stays alive while the reader runs.
    Spawn(client_loop_.executor(), [](ClientPtr c) -> asio::awaitable<void> {
      co_await c->ListenIncomeMsg(1 << 29);
    }(wsc), "reader");
    // The result is an error, so false is success. Passing nullopt gives with_data false and an
    // empty base64 field in the recorded message.
    EXPECT_FALSE(co_await entry->Establish(*wsc, std::nullopt, ProxyTypeSocks5, origin.Address()));
    auto writer = NewWebSocketWriterWithMutex(*wsc, entry->Id, Context::WithCancel(Context()));
    auto [n, werr] = co_await writer->Write(Bytes("ping"));
    // The count is that of the caller's bytes, not of the longer base64 text that goes over the
    // wire.
    EXPECT_EQ(n, 4u);
    EXPECT_FALSE(werr);
    // Waits for the 10-byte SOCKS5 reply plus the 4 echoed bytes, for at most 200 turns of 5 ms,
    // about 1 s.
    for (int i = 0; i < 200 && received.size() < 14; ++i) co_await Sleep(5ms);
    co_await writer->CloseWsWriter();
    // After the writer is closed, a write must take no bytes and report cancellation. The end of
    // the test checks that nothing reached the server either.
    auto [n2, err2] = co_await writer->Write(Bytes("late"));
    EXPECT_EQ(n2, 0u);
    EXPECT_TRUE(err2.Is(ContextCanceled()));
    wsc->RemoveProxy(entry->Id);
    EXPECT_FALSE(wsc->GetProxyById(entry->Id));
    // TellClose needs only the id, so it still works after the entry has been removed. It sends
    // the finish message expected below.
    EXPECT_FALSE(co_await wsc->TellClose(entry->Id));
    co_await wsc->Close();
    co_return received;
  });
  // The length 10 is given because the reply contains zero bytes, which would otherwise cut the
  // literal short.
  EXPECT_EQ(got, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10) + "ping");
  ASSERT_TRUE(testing::WaitFor([&] { return server_->Received().size() >= 4; }));
  // Index 0 is the version record, followed by est, data and finish in the order they were sent.
  const auto received = server_->Received();
  EXPECT_NE(received[1].find("\"type\":\"est\",\"data\":{\"proxy_type\":0,\"addr\":\"" + origin.Address() +
                             "\",\"with_data\":false,\"base64\":\"\"}}\n"),
            std::string::npos);
  EXPECT_NE(received[2].find("{\"tag\":0,\"base64\":\"cGluZw==\"}}\n"), std::string::npos);
  EXPECT_NE(received[3].find("\"type\":\"finish\",\"data\":null}\n"), std::string::npos);
  // The padding is left off the searched text, so the payload is found however its end is written.
  for (const auto& m : received) EXPECT_EQ(m.find("bGF0ZQ"), std::string::npos);  // "late" never sent
}

// Every message from the server is untrusted: the reader drops, reports or
// dispatches each exactly as the rules say.
TEST_F(TunnelTest, ReaderDispatchesAndDropsByTheRules) {
  // Carries the entry's id from the client loop to the peer, which can't write its messages
  // without it.
  std::promise<std::string> id_text;
  auto id_future = id_text.get_future().share();
  testing::ScriptedWsServer peer(server_loop_.executor(), [&](testing::ServerWs& ws) -> asio::awaitable<void> {
    const std::string id = id_future.get();  // the client registered its entry before we start
    const std::string zero(27, '0');
    // Twelve messages for one entry. The first five are dropped without a callback: two that are
    // no message object, a malformed id, an unknown id and an est. Four have unusable data and
    // give errors, one delivers "hi", and two finish messages give closes.
    for (std::string m : std::vector<std::string>{
             "not json", "[]", "{\"id\":\"short\",\"type\":\"data\",\"data\":{\"tag\":0,\"base64\":\"eA==\"}}",
             "{\"id\":\"" + zero + "\",\"type\":\"data\",\"data\":{\"tag\":0,\"base64\":\"eA==\"}}",
             "{\"id\":\"" + id + "\",\"type\":\"est\",\"data\":{}}",
             "{\"id\":\"" + id + "\",\"type\":\"data\"}",
             "{\"id\":\"" + id + "\",\"type\":\"data\",\"data\":null}",
             "{\"id\":\"" + id + "\",\"type\":\"data\",\"data\":\"str\"}",
             "{\"id\":\"" + id + "\",\"type\":\"data\",\"data\":{\"tag\":0,\"base64\":\"!!\"}}",
             "{\"id\":\"" + id + "\",\"type\":\"data\",\"data\":{\"tag\":2,\"base64\":\"aGk=\"}}",
             "{\"id\":\"" + id + "\",\"type\":\"finish\",\"data\":{\"whatever\":1}}",
             "{\"id\":\"" + id + "\",\"type\":\"finish\"}"}) {
      co_await testing::SendText(ws, m);
    }
    // Ends the client's read loop once all messages before it have been handled.
    co_await ws.async_close(boost::beast::websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  });
  ClientPtr wsc = Dial(peer.Url());
  ASSERT_TRUE(wsc);
  struct Seen {
    std::vector<std::string> events;
    Error end;
  };
  Seen seen = RunOn<Seen>(client_loop_, [&]() -> asio::awaitable<Seen> {
    Seen s;
    // The callbacks record into s in the order they are called, so the list shows the order of
    // dispatch as well as the outcomes.
    auto [entry, err] = wsc->NewProxy(
        [&](const ConnId&, ServerData& d) -> asio::awaitable<void> {
          s.events.push_back("data " + std::to_string(d.Tag) + " " + std::string(d.Data.begin(), d.Data.end()));
          co_return;
        },
        [&](const ConnId&, bool tell) { s.events.push_back(tell ? "closed tell" : "closed"); },
        [&](const ConnId&, const Error& e) { s.events.push_back("error " + e.Message()); });
    // Done only after the entry is registered; the peer is blocked until then and can't send too
    // early.
    id_text.set_value(entry->Id.String());
    s.end = co_await wsc->ListenIncomeMsg(1 << 29);
    co_return s;
  });
  // 4 errors, 1 data event and 2 closes make 7. Asserted because the checks below index up to 6.
  ASSERT_EQ(seen.events.size(), 7u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(seen.events[i].rfind("error ", 0), 0u) << seen.events[i];
  EXPECT_EQ(seen.events[4], "data 2 hi");
  EXPECT_EQ(seen.events[5], "closed");
  // The second finish calls the close callback again, so the reader doesn't drop the entry itself
  // and a callback must cope with repeated calls. Plain "closed" means the flag was false both
  // times.
  EXPECT_EQ(seen.events[6], "closed");
  EXPECT_TRUE(seen.end);
  // The server ended the connection, so the result must be a read error and not the mark of a
  // local stop.
  EXPECT_FALSE(seen.end.Is(StoppedError()));
}

TEST_F(TunnelTest, ReadLimitAcceptsExactlyTheLimitAndClosesWith1009Beyond) {
  std::promise<int> close_code;
  testing::ScriptedWsServer peer(server_loop_.executor(), [&](testing::ServerWs& ws) -> asio::awaitable<void> {
    co_await testing::SendText(ws, std::string(32768, 'a'));
    // One byte over what is accepted by default, so this message and not the first must be
    // refused.
    co_await testing::SendText(ws, std::string(32769, 'b'));
    close_code.set_value(co_await testing::WaitForClose(ws));
  });
  ClientPtr wsc = Dial(peer.Url());
  ASSERT_TRUE(wsc);
  auto [first, second] = RunOn<std::pair<Result<std::size_t>, Error>>(
      client_loop_, [&]() -> asio::awaitable<std::pair<Result<std::size_t>, Error>> {
        // Reads directly from the connection without ListenIncomeMsg, which would consume the
        // messages itself.
        auto [a, aerr] = co_await wsc->WsConn().Read(Context());
        Result<std::size_t> r{a.size(), aerr};
        auto [b, berr] = co_await wsc->WsConn().Read(Context());
        co_return std::pair{r, berr};
      });
  EXPECT_FALSE(first.err);
  EXPECT_EQ(first.value, 32768u);
  EXPECT_TRUE(second) << second.Message();
  auto code = close_code.get_future();
  ASSERT_EQ(code.wait_for(10s), std::future_status::ready);
  // 1009 tells the peer that the message was too big, so the client must send its close before
  // giving up.
  EXPECT_EQ(code.get(), 1009);
}

TEST_F(TunnelTest, CompressedMessagesAtTheLimitKeepTheStreamIntact) {
  // The deflate window, then every size around the client's read piece
  // (64 KiB) and its double, each followed by a small message: some of these
  // fill a piece just as their compressed input ends (65537, 65540).
  std::vector<std::size_t> lengths = {32768, 100, 20000, 200000, 100};
  for (std::size_t n : {65536, 131072}) {
    // For 65536 this runs from 65532 to 65544, 13 sizes, each paired with 100. The short message
    // shows whether the long one was consumed to its exact end.
    for (std::size_t size = n - 4; size <= n + 8; ++size) lengths.insert(lengths.end(), {size, 100});
  }
  testing::ScriptedWsServer peer(server_loop_.executor(), [&](testing::ServerWs& ws) -> asio::awaitable<void> {
    for (std::size_t n : lengths) co_await testing::SendText(ws, std::string(n, 'c'));
    co_await testing::WaitForClose(ws);
  });
  ClientPtr wsc = Dial(peer.Url());
  ASSERT_TRUE(wsc);
  auto sizes = RunOn<std::vector<std::string>>(client_loop_, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (std::size_t want : lengths) {
      // The limit stays at its default until the first longer message, 200000, so the opening
      // 32768 is still tested against it. The raised value, 1048576, covers every length in the
      // list.
      if (want > kDefaultReadLimit) wsc->WsConn().SetReadLimit(1 << 20);
      auto [t, e] = co_await wsc->WsConn().Read(Context());
      const bool intact = !e && t == std::string(want, 'c');
      // Turns each outcome into text, so the final comparison names the position and kind of a
      // failure.
      out.push_back(e ? e.Message() : intact ? std::to_string(t.size()) : "corrupted");
    }
    co_await wsc->Close();
    co_return out;
  });
  std::vector<std::string> want;
  for (std::size_t n : lengths) want.push_back(std::to_string(n));
  EXPECT_EQ(sizes, want);
}

TEST_F(TunnelTest, CloseBeforeTheReaderOnlyClosesAndABlockedReadEndsWithTheReadError) {
  std::promise<int> close_code;
  // Only the handler touches this counter, on the server loop; it tells the first connection from
  // the second.
  int sessions = 0;
  testing::ScriptedWsServer peer(server_loop_.executor(), [&](testing::ServerWs& ws) -> asio::awaitable<void> {
    const bool first_session = sessions++ == 0;
    const int code = co_await testing::WaitForClose(ws);
    // A promise takes one value, and the second connection would try to set it again.
    if (first_session) close_code.set_value(code);  // only the first close is awaited
  });
  ClientPtr first = Dial(peer.Url());
  ASSERT_TRUE(first);
  // Close is called with no reader running and must still finish without an error; the peer sees
  // the normal code 1000.
  EXPECT_FALSE(RunOn<Error>(client_loop_, [&]() -> asio::awaitable<Error> { co_return co_await first->Close(); }));
  EXPECT_EQ(close_code.get_future().get(), 1000);

  ClientPtr wsc = Dial(peer.Url());
  ASSERT_TRUE(wsc);
  const Error end = RunOn<Error>(client_loop_, [&]() -> asio::awaitable<Error> {
    Context done = Context::WithCancel(Context());
    Error result;
    auto reader = [&]() -> asio::awaitable<void> {
      // The result is stored before done is cancelled, so whoever wakes from done finds it filled
      // in.
      result = co_await wsc->ListenIncomeMsg(1 << 29);
      done.Cancel();
    };  // outlives its coroutine: awaited below through `done`
    Spawn(client_loop_.executor(), reader(), "reader");
    // Lets the reader get into its blocked read, so the close has to break that read.
    co_await Sleep(20ms);
    co_await wsc->Close();
    // Must come before the return: the reader writes to result and done in this frame, which is
    // gone afterwards.
    co_await done.Wait();
    co_return result;
  });
  EXPECT_TRUE(end);
  EXPECT_FALSE(end.Is(StoppedError())) << "a blocked read gives the read's own error";
}

TEST_F(TunnelTest, StopSeenBetweenMessagesGivesListenerStopped) {
  std::promise<std::string> id_text;
  auto id_future = id_text.get_future().share();
  testing::ScriptedWsServer peer(server_loop_.executor(), [&](testing::ServerWs& ws) -> asio::awaitable<void> {
    const std::string id = id_future.get();
    // The empty payload still has to reach the data callback, as that is what closes the
    // connection.
    co_await testing::SendText(ws, "{\"id\":\"" + id + "\",\"type\":\"data\",\"data\":{\"tag\":0,\"base64\":\"\"}}");
    co_await testing::WaitForClose(ws);
  });
  ClientPtr wsc = Dial(peer.Url());
  ASSERT_TRUE(wsc);
  const Error end = RunOn<Error>(client_loop_, [&]() -> asio::awaitable<Error> {
    auto [entry, err] = wsc->NewProxy(
        [&](const ConnId&, ServerData&) -> asio::awaitable<void> { co_await wsc->Close(); }, nullptr, nullptr);
    id_text.set_value(entry->Id.String());
    co_return co_await wsc->ListenIncomeMsg(1 << 29);
  });
  EXPECT_TRUE(end.Is(StoppedError())) << end.Message();
  EXPECT_EQ(end.Message(), "listener stopped");
}

TEST_F(TunnelTest, BadVersionAnswerClosesWith1007AndSilenceRunsIntoTheDeadline) {
  std::promise<std::string> reason;
  testing::ScriptedWsServer garbage(server_loop_.executor(), [&](testing::ServerWs& ws) -> asio::awaitable<void> {
    // This parses as JSON but is not an object, so it can't become a version record.
    co_await testing::SendText(ws, "[1,2,3]");
    co_await testing::ReadText(ws);  // the client's record
    co_await testing::WaitForClose(ws);
    // Joins the close code and reason, so the check below covers both.
    reason.set_value(std::to_string(ws.reason().code) + " " + std::string(ws.reason().reason.c_str()));
  });
  ClientPtr wsc = Dial(garbage.Url());
  ASSERT_TRUE(wsc);
  auto bad = RunOn<Result<VersionNeg>>(client_loop_, [&]() -> asio::awaitable<Result<VersionNeg>> {
    co_return co_await ExchangeVersion(Context(), wsc->WsConn());
  });
  EXPECT_EQ(bad.err.Message(), "failed to unmarshal JSON");
  EXPECT_EQ(reason.get_future().get(), "1007 failed to unmarshal JSON");

  testing::ScriptedWsServer silent(server_loop_.executor(), [&](testing::ServerWs& ws) -> asio::awaitable<void> {
    co_await testing::WaitForClose(ws);
  });
  ClientPtr quiet = Dial(silent.Url());
  ASSERT_TRUE(quiet);
  auto late = RunOn<Result<VersionNeg>>(client_loop_, [&]() -> asio::awaitable<Result<VersionNeg>> {
    // The peer sends no answer, so the exchange can end only through this 100 ms deadline.
    co_return co_await ExchangeVersion(Context::WithTimeout(Context(), client_loop_.executor(), 100ms),
                                       quiet->WsConn());
  });
  EXPECT_TRUE(late.err.Is(DeadlineExceeded())) << late.err.Message();
}

TEST_F(LoopbackTunnel, HeartBeatSendsTheZeroIdEveryPeriodAndStopsQuietly) {
  Start();
  ClientPtr wsc = Dial(Url());
  ASSERT_TRUE(wsc);
  const auto start = std::chrono::steady_clock::now();
  const Error end = RunOn<Error>(client_loop_, [&]() -> asio::awaitable<Error> {
    co_await ExchangeVersion(Context(), wsc->WsConn());
    auto [hb, ctx] = NewHeartBeat(wsc, 100ms);
    // Starts out as an error, so the test can't pass unless the heartbeat really returned and
    // overwrote it.
    Error result = Error::New("not finished");
    Context done = Context::WithCancel(Context());
    // The heartbeat and its context are copied into the lambda, the rest is captured by reference.
    // The coroutine reads them through the lambda object, so that object has to live until done is
    // cancelled.
    auto beat = [&, hb = hb, ctx = ctx]() -> asio::awaitable<void> {
      result = co_await hb->Start(ctx, 60s);
      done.Cancel();
    };  // outlives its coroutine: awaited below through `done`
    Spawn(client_loop_.executor(), beat(), "heartbeat");
    // Two periods of 100 ms fit, with 50 ms to spare, so at least two beats are due after the
    // version record. The upper bound leaves room for one more.
    co_await Sleep(250ms);
    hb->Close();
    // Closing twice must be harmless.
    hb->Close();
    // The connection stays open until the heartbeat has returned, so a beat can't fail on a closed
    // connection and spoil the quiet end.
    co_await done.Wait();
    co_await wsc->Close();
    co_return result;
  });
  EXPECT_FALSE(end) << end.Message();
  const auto received = server_->Received();
  ASSERT_GE(received.size(), 3u);  // version + two heartbeats
  EXPECT_LE(received.size(), 4u);
  // Skips the version record at index 0.
  for (std::size_t i = 1; i < received.size(); ++i) {
    EXPECT_EQ(received[i], "{\"id\":\"000000000000000000000000000\",\"type\":\"heart_beat\",\"data\":null}\n");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST_F(TunnelTest, BadServerUrlsFailBeforeAnyConnection) {
  struct Case {
    // Compared as a prefix, so a case can leave out the parser's own wording or the IPv6 hint.
    std::string url, error;
  };
  const std::vector<Case> cases = {
      {"ws//no-scheme", R"(failed to parse url "ws//no-scheme": )"},
      {"ftp://127.0.0.1/", R"(unexpected url scheme: "ftp")"},
      {"ws://2001:db8::1:8080/",
       R"(failed to parse url "ws://2001:db8::1:8080/": invalid port after the host (an IPv6 address goes in brackets))"},
      {"ws://::1:8080/", R"(failed to parse url "ws://::1:8080/": invalid port after the host)"},
      {"ws://127.0.0.1:8x/", R"(failed to parse url "ws://127.0.0.1:8x/": invalid port after the host)"},
  };
  for (const auto& c : cases) {
    const Error err = RunOn<Error>(client_loop_, [&]() -> asio::awaitable<Error> {
      net::HttpClient http;
      // No server is started in this test, so the exact messages can come only from checking the
      // URL.
      auto [wsc, e] = co_await WebSocketClient::NewWebSocketClient(Context(), c.url, http, {});
      co_return e;
    });
    EXPECT_TRUE(err.Message().starts_with(c.error)) << c.url << " -> " << err.Message();
  }
}

TEST_F(LoopbackTunnel, TlsIsRefusedForASelfSignedCertificateAndAcceptedWithTheSwitch) {
  const auto cert = testing::MakeSelfSignedCert();
  tools::LoopbackOptions options;
  options.tls_cert_pem = cert.cert_pem;
  options.tls_key_pem = cert.key_pem;
  Start(options);
  // Built by hand because Url() gives a ws address, and TLS needs wss.
  const std::string url = "wss://127.0.0.1:" + std::to_string(server_->Port()) + "/";
  auto dial = [&](bool skip) {
    return RunOn<Error>(client_loop_, [&]() -> asio::awaitable<Error> {
      net::HttpClient http;
      // Set on a client made anew for each dial, so the two attempts don't influence each other.
      http.transport->tls.insecure_skip_verify = skip;
      auto [wsc, err] = co_await WebSocketClient::NewWebSocketClient(Context(), url, http, {});
      // A refused dial may leave no client to close, hence the check.
      if (wsc) co_await wsc->Close();
      co_return err;
    });
  };
  const Error refused = dial(false);
  EXPECT_TRUE(refused);
  EXPECT_NE(refused.Message().find("certificate"), std::string::npos) << refused.Message();
  EXPECT_FALSE(dial(true));
}

}  // namespace
}  // namespace vantrel::wss

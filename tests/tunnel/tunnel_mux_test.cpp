// The tunnel multiplexer and its socket against the loopback server and scripted peers.
#include "tunnel/tunnel_mux.hpp"

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "support/change_signal.hpp"
#include "support/log_capture.hpp"
#include "support/stream_wait.hpp"
#include "support/support.hpp"
#include "support/tls_cert.hpp"
#include "support/ws_peer.hpp"
#include "tools/loopback/loopback_server.hpp"
#include "tunnel/errors.hpp"
#include "tunnel/heartbeat.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/version.hpp"
#include "common/base64.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using testing::RunOn;
using namespace asio::experimental::awaitable_operators;

// The span borrows the characters and copies nothing. A temporary such as "m" + std::to_string(i)
// lives to the end of the full expression, so Bytes may sit inside a call's argument list, but its
// result must not be kept past that statement.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The timer runs on the executor of the coroutine that awaits it, so the loop goes on serving the
// reader, the writer and other coroutines during the wait. Blocking the thread instead would stop
// the very progress that Until polls for.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Polls `done` on the loop until it holds or `limit` passes: for states of the
// socket that give no event of their own. A loaded machine may take long.
template <class Done>
asio::awaitable<bool> Until(Done done, std::chrono::milliseconds limit = 10000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so a state that already holds returns true without a
  // sleep, and one that comes true during the last sleep still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await Sleep(1ms);
  }
  co_return true;
}

// The bytes a stream holds for its application.
std::string Inbound(const Stream& s) {
  // At most sixteen pieces are fetched, so a long queue shows only its beginning here and the
  // result can be shorter than InboundBytes(). Tests with large payloads compare it as a prefix
  // for that reason.
  std::array<asio::const_buffer, 16> pieces;
  const std::size_t n = s.InboundBuffers(pieces);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(static_cast<const char*>(pieces[i].data()), pieces[i].size());
  return out;
}

using MuxPtr = std::shared_ptr<TunnelMux>;

// Holds one loop for the scripted peer and one for the client, while the test body hands work to
// them through RunOn. The loops must stay separate: some peers block their thread on a future that
// a client coroutine fulfils later, which would deadlock on a shared loop. The promise for the
// reader's result is good for one use, so a test can start one reader and ask for its end once.
class TunnelTest : public ::testing::Test {
 protected:
  // A failed dial is recorded as a test failure and comes back as a null pointer, so callers
  // assert on the result before they use it. The error text is evaluated only when the expectation
  // fails.
  MuxPtr Dial(const std::string& url, net::HeaderMap headers = {}) {
    return RunOn<MuxPtr>(client_loop_, [&]() -> asio::awaitable<MuxPtr> {
      net::HttpClient http;
      auto mux = co_await TunnelMux::Dial(url, http, headers, 10s);
      EXPECT_TRUE(mux) << mux.error().text;
      co_return mux ? *mux : nullptr;
    });
  }
  // Starts the reader; its result lands in `end`, and `done` is set once it returned.
  void StartReader(const MuxPtr& mux, std::uint64_t limit = 1 << 29) {
    // The coroutine lambda captures nothing and takes what it needs as parameters, because
    // captures would die with the temporary lambda at the end of this statement while the
    // coroutine goes on. Parameters live in the coroutine's frame: the copied pointer keeps the
    // mux alive during Run, and the promise is a reference to the fixture's member.
    Spawn(client_loop_.executor(), [](MuxPtr m, std::uint64_t lim, std::promise<error_code>& out) -> asio::awaitable<void> {
      out.set_value(co_await m->Run(lim));
    }(mux, limit, reader_end_), "reader");
  }
  error_code ReaderEnd() {
    auto f = reader_end_.get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }

  EventLoop server_loop_;
  EventLoop client_loop_;
  std::promise<error_code> reader_end_;
};

// Adds the loopback server, on the server loop, to the client side of the base fixture. Start must
// come first, since Url and WaitReceived both use the server it creates.
class LoopbackTunnel : public TunnelTest {
 protected:
  void Start(tools::loopback::LoopbackOptions options = {}) {
    // The address and the record callback are overwritten whatever the caller passed; other
    // options, such as the TLS certificate, are kept. Port 0 lets the system pick a free port,
    // which Url reads back from the server.
    options.listen = "127.0.0.1:0";
    options.on_record = [signal = received_] { signal->Notify(); };
    server_ = std::make_unique<tools::loopback::LoopbackServer>(server_loop_.executor(), options);
    // Listening happens inside RunOn and serving is spawned after it, so the port is bound by the
    // time Start returns and a test can dial at once.
    RunOn<void>(server_loop_, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(server_->Listen());
      Spawn(server_loop_.executor(), server_->Serve(), "loopback");
      co_return;
    });
  }
  void TearDown() override {
    // TearDown also runs for a test that ended before Start, when there is no server yet.
    if (server_) server_->Stop();
  }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/ws"; }

  // Waits until the server has received at least `n` messages.
  bool WaitReceived(std::size_t n) {
    // The count covers everything since the server started, the version record included: a test
    // that sends a hundred data messages after the exchange waits for 101.
    return received_->WaitUntil([&] { return server_->Received().size() >= n; });
  }

  // Bumped on every message the server records; shared with the server, which
  // may outlive the fixture on its loop.
  std::shared_ptr<testing::ChangeSignal> received_ = std::make_shared<testing::ChangeSignal>();
  std::unique_ptr<tools::loopback::LoopbackServer> server_;
};

// Checks both ends of the opening: what the server saw in the HTTP upgrade request, and the
// version records that each side then gets from the other.
TEST_F(LoopbackTunnel, HandshakeOffersDeflateAndCarriesHeadersThenVersionsAreExchanged) {
  Start();
  net::HeaderMap headers;
  net::AddHeader(headers, "x-custom-header", "a=b");
  net::SetHeader(headers, "Key", "secret");
  MuxPtr mux = Dial(Url(), headers);
  ASSERT_TRUE(mux);
  auto version = RunOn<boost::system::result<VersionRecord>>(
      client_loop_, [&]() -> asio::awaitable<boost::system::result<VersionRecord>> {
        auto v = co_await ExchangeVersion(mux->socket(), 5s);
        co_return v;
      });
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(version->version, "0.5.0-rc.3");
  EXPECT_EQ(version->version_code, 4u);

  const auto handshakes = server_->Handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  const auto& h = handshakes[0];
  // The lookups below use at(), which throws on a missing key, so the presence of the header is
  // asserted first.
  ASSERT_TRUE(h.count("Sec-Websocket-Extensions"));
  const std::string ext = h.at("Sec-Websocket-Extensions")[0];
  EXPECT_NE(ext.find("permessage-deflate"), std::string::npos);
  EXPECT_NE(ext.find("client_no_context_takeover"), std::string::npos);
  EXPECT_NE(ext.find("server_no_context_takeover"), std::string::npos);
  EXPECT_FALSE(h.count("Sec-Websocket-Protocol"));
  // The header was added in lower case and is found under its canonical spelling, with its value
  // untouched.
  EXPECT_EQ(h.at("X-Custom-Header"), std::vector<std::string>{"a=b"});
  EXPECT_EQ(h.at("Key"), std::vector<std::string>{"secret"});
  // The exchange completes on the client's loop while the server records on its own, so the record
  // has to be waited for before it is read.
  ASSERT_TRUE(WaitReceived(1));
  EXPECT_EQ(server_->Received()[0],
            "{\"version\":\"0.5.0-rc.3\",\"comp_version\":0,\"version_code\":4,\"status_page\":false}\n");
  RunOn<void>(client_loop_, [&]() -> asio::awaitable<void> { co_await mux->Close(); });
}

// Follows one stream from Open to its removal, then compares the four messages the server
// recorded: version, est, data and finish, in that order.
TEST_F(LoopbackTunnel, StreamRelaysBothWaysAndTheApplicationsCloseSendsOneFinish) {
  Start();
  testing::EchoServer origin(server_loop_.executor());
  MuxPtr mux = Dial(Url());
  ASSERT_TRUE(mux);
  const std::string got = RunOn<std::string>(client_loop_, [&]() -> asio::awaitable<std::string> {
    // The version exchange reads from the same socket as the reader, so it must finish before
    // StartReader; otherwise two reads would compete for the server's record.
    auto ver = co_await ExchangeVersion(mux->socket(), 10s);
    EXPECT_TRUE(ver);
    auto opened = mux->Open(origin.Address(), false);
    EXPECT_TRUE(opened);
    auto s = *opened;
    EXPECT_EQ(mux->Find(s->id()), s.get());
    StartReader(mux);
    EXPECT_FALSE(mux->Establish(*s, std::nullopt, kProxyTypeSocks5, origin.Address()));
    EXPECT_FALSE(mux->SendData(s->id(), kTagData, Bytes("ping")));
    // Fourteen bytes are the ten of the SOCKS5 reply plus the four of the echoed "ping". Waiting
    // for the total matters because the two parts may arrive in separate messages.
    EXPECT_TRUE(co_await testing::AwaitStream(*s, [&] { return s->InboundBytes() >= 14; }));
    const std::string received = Inbound(*s);
    // End marks the stream as closed by the application; after Settle the finish message is on its
    // way and the mux no longer finds the id. The inbound bytes are copied out before this.
    s->End(StreamEnd::app_closed);
    EXPECT_FALSE(mux->Settle(*s));
    EXPECT_FALSE(mux->Find(s->id()));
    co_await mux->Close();
    co_return received;
  });
  // The length is given explicitly because the reply contains zero bytes, and a plain C string
  // would stop at the first of them.
  EXPECT_EQ(got, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10) + "ping");
  ASSERT_TRUE(WaitReceived(4));
  const auto received = server_->Received();
  EXPECT_NE(received[1].find("\"type\":\"est\",\"data\":{\"proxy_type\":0,\"addr\":\"" + origin.Address() +
                             "\",\"with_data\":false,\"base64\":\"\"}}\n"),
            std::string::npos);
  EXPECT_NE(received[2].find("{\"tag\":0,\"base64\":\"cGluZw==\"}}\n"), std::string::npos);
  EXPECT_NE(received[3].find("\"type\":\"finish\",\"data\":null}\n"), std::string::npos);
  EXPECT_TRUE(ReaderEnd());  // the close ended a blocked read
}

// Many messages queued in one turn of the loop leave in one socket write, in order.
TEST_F(LoopbackTunnel, QueuedMessagesLeaveInOneGatheredWriteInOrder) {
  Start();
  MuxPtr mux = Dial(Url());
  ASSERT_TRUE(mux);
  const std::uint64_t writes = RunOn<std::uint64_t>(client_loop_, [&]() -> asio::awaitable<std::uint64_t> {
    co_await ExchangeVersion(mux->socket(), 10s);
    // The version record's write is done: it is the writer's first.
    EXPECT_TRUE(co_await Until([&] { return mux->socket().SocketWrites() == 1; }));
    // The baseline is taken only after the version record's write is counted, so the difference
    // returned below covers the hundred messages alone.
    const std::uint64_t before = mux->socket().SocketWrites();
    auto s = *mux->Open("127.0.0.1:9", false);
    // There is no co_await in this loop, so the writer, which shares the client loop, cannot run
    // until all hundred messages are queued. A suspension here would let some leave early and
    // raise the write count above one.
    for (int i = 0; i < 100; ++i) {
      EXPECT_FALSE(mux->SendData(s->id(), kTagData, Bytes("m" + std::to_string(i))));
    }
    // The close lets the writer finish what is queued first (its frame is not a batch).
    EXPECT_FALSE(co_await mux->Close());
    co_return mux->socket().SocketWrites() - before;
  });
  EXPECT_EQ(writes, 1u);
  ASSERT_TRUE(WaitReceived(101));
  const auto received = server_->Received();
  for (int i = 0; i < 100; ++i) {
    const std::string b64 = base64::Encode(Bytes("m" + std::to_string(i)));
    // Index 0 is the version record, so message i is found at 1 + i; this checks the order as well
    // as the content.
    EXPECT_NE(received[1 + i].find("\"base64\":\"" + b64 + "\""), std::string::npos) << i;
  }
}

// A peer that stops reading stalls the writer; past the tunnel's write limit
// the tunnel ends (the reader returns) instead of holding every stream for ever.
TEST_F(TunnelTest, AWriteStuckPastTheWriteLimitEndsTheTunnel) {
  // Declared outside the handler so that the test can end the peer's wait once the client has
  // given up.
  std::shared_ptr<asio::steady_timer> hold;
  std::promise<void> holding;
  testing::ScriptedWsServer peer(server_loop_.executor(), [&](testing::ServerWs& ws) -> asio::awaitable<void> {
    // An expiry at the largest time point means the wait ends only by cancellation. The as_tuple
    // form below turns that cancellation into a value instead of an exception.
    hold = std::make_shared<asio::steady_timer>(ws.get_executor(), asio::steady_timer::time_point::max());
    holding.set_value();
    co_await hold->async_wait(asio::as_tuple(asio::use_awaitable));  // reads nothing
  });
  MuxPtr mux = Dial(peer.Url());
  ASSERT_TRUE(mux);
  // The client starts to send only once the peer is known to be in its handler and reading
  // nothing; this also guarantees that the timer exists before it is cancelled at the end.
  ASSERT_EQ(holding.get_future().wait_for(10s), std::future_status::ready);
  const auto began = std::chrono::steady_clock::now();
  const error_code refused = RunOn<error_code>(client_loop_, [&]() -> asio::awaitable<error_code> {
    mux->socket().SetWriteLimit(300ms);
    StartReader(mux);
    auto s = *mux->Open("target", false);
    const std::string payload(32768, 'x');
    error_code ec;
    // Far more than the kernel buffers hold: the writer gets stuck, then gives up.
    for (int i = 0; i < 100000 && !ec; ++i) {
      // Each payload of 32768 bytes becomes 43692 base64 characters, so the loop could queue over
      // 4 GB; in practice it stops at the first refusal. WaitForRoom suspends this coroutine,
      // which gives the writer on the same loop its turn to fill the connection and then run into
      // its limit.
      ec = mux->SendData(s->id(), kTagData, Bytes(payload));
      co_await mux->socket().WaitForRoom();
    }
    co_return ec;
  });
  EXPECT_EQ(refused, error_code(Errc::write_timeout)) << refused.message();
  // The peer sent nothing and closed nothing, so the reader can have returned only because the
  // stuck write took the whole tunnel down.
  EXPECT_TRUE(ReaderEnd());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  // Asio timers are not thread-safe, so the cancel is run on the server's loop, where the handler
  // waits on the timer.
  testing::RunThere(server_loop_.executor(), [&] { hold->cancel(); });
}

// Every message from the server is untrusted: the reader drops it, ends the
// stream it names, or hands it over, exactly as the rules say. One stream per row.
TEST_F(TunnelTest, ReaderDispatchesAndDropsByTheRules) {
  struct Row {
    std::string message;  // "$" stands for the row's stream id
    StreamEnd end;
    std::string inbound;
    bool go_ahead_stream = false;
  };
  // The rows fall into groups. Without a usable id, or with a type the client does not expect, a
  // message leaves the stream alone. With a known id but broken data it ends that one stream as
  // bad_message. The two rows with tag 2 send the same message and differ only in the flag given
  // to Open: one stream queues "hi", the other takes it as its go-ahead and queues nothing.
  const std::vector<Row> rows = {
      {"not json", StreamEnd::none, ""},
      {"[]", StreamEnd::none, ""},
      {R"({"id":"short","type":"data","data":{"tag":0,"base64":"eA=="}})", StreamEnd::none, ""},
      {R"({"id":"$","type":"est","data":{}})", StreamEnd::none, ""},
      {R"({"id":"$","type":"data"})", StreamEnd::bad_message, ""},
      {R"({"id":"$","type":"data","data":null})", StreamEnd::bad_message, ""},
      {R"({"id":"$","type":"data","data":"str"})", StreamEnd::bad_message, ""},
      {R"({"id":"$","type":"data","data":{"tag":0,"base64":"!!"}})", StreamEnd::bad_message, ""},
      {R"({"id":"$","type":"data","data":{"tag":null,"base64":"aGk="}})", StreamEnd::bad_message, ""},
      {R"({"id":"$","type":"data","data":{"tag":-1,"base64":"aGk="}})", StreamEnd::bad_message, ""},
      {R"({"id":"$","type":"data","data":{"tag":2,"base64":"aGk="}})", StreamEnd::none, "hi"},
      {R"({"id":"$","type":"data","data":{"tag":2,"base64":"aGk="}})", StreamEnd::none, "", true},
      {R"({"id":"$","type":"finish","data":{"whatever":1}})", StreamEnd::server_finished, ""},
      {R"({"id":"$","type":"finish"})", StreamEnd::server_finished, ""},
  };
  std::promise<std::vector<std::string>> ids;
  // The handler blocks its loop's thread on this future until the client has opened a stream for
  // each row, because the ids that replace "$" do not exist before that.
  auto ids_future = ids.get_future().share();
  testing::ScriptedWsServer peer(server_loop_.executor(), [&](testing::ServerWs& ws) -> asio::awaitable<void> {
    const auto id = ids_future.get();  // the client registered its streams before we start
    // An id of 27 zeros has the right length but belongs to no stream here, so its data must
    // vanish without touching the others or ending the tunnel.
    const std::string zero(27, '0');
    co_await testing::SendText(ws, "{\"id\":\"" + zero + "\",\"type\":\"data\",\"data\":{\"tag\":0,\"base64\":\"eA==\"}}");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::string m = rows[i].message;
      // Some rows have no "$" and go out as they are.
      if (auto at = m.find('$'); at != std::string::npos) m.replace(at, 1, id[i]);
      co_await testing::SendText(ws, m);
    }
    // Closing after the last row is what makes Run return, so the checks below see the final state
    // of each stream.
    co_await ws.async_close(boost::beast::websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  });
  MuxPtr mux = Dial(peer.Url());
  ASSERT_TRUE(mux);
  std::vector<std::shared_ptr<Stream>> streams;
  const error_code end = RunOn<error_code>(client_loop_, [&]() -> asio::awaitable<error_code> {
    std::vector<std::string> texts;
    for (const auto& row : rows) {
      streams.push_back(*mux->Open("target", row.go_ahead_stream));
      texts.push_back(streams.back()->id().String());
    }
    // The ids are released only after all streams are open. Messages that arrive before Run begins
    // simply wait in the connection.
    ids.set_value(texts);
    auto ec = co_await mux->Run(1 << 29);
    co_return ec;
  });
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The tunnel's end ended every stream still open.
    const StreamEnd want = rows[i].end == StreamEnd::none ? StreamEnd::tunnel_lost : rows[i].end;
    EXPECT_EQ(streams[i]->end(), want) << rows[i].message;
    EXPECT_EQ(Inbound(*streams[i]), rows[i].inbound) << rows[i].message;
    if (rows[i].end == StreamEnd::bad_message) {
      EXPECT_TRUE(streams[i]->error()) << rows[i].message;
    }
  }
  // Row 11 is the go-ahead stream: the tag is kept as its answer, not queued as data.
  EXPECT_EQ(streams[11]->go_ahead(), kTagAbort);
  EXPECT_TRUE(end);
  // The peer closed the connection, which must be distinguishable from a stop asked for on this
  // side.
  EXPECT_NE(end, error_code(Errc::stopped));
}

// A message too long to read whole, in any key order or spacing and compressed
// (the scripted server deflates every message): its payload reaches the stream
// it names, or the stream is reset, exactly as the row says; one log line for a
// message that sent too much before naming its stream. One stream per row.
TEST_F(TunnelTest, LongMessagesOfEveryShapeReachTheirStreamOrResetIt) {
  // This is 1,572,864 bytes, a multiple of three, so the base64 text is exactly 2,097,152
  // characters without padding. In the row with "@!" the bad character therefore follows a
  // complete, valid text and shows up only at its very end.
  std::string bytes(3 << 19, '\0');  // past both the whole-read size and the hold
  // The product with 131 alone repeats every 256 bytes; the second term shifts the pattern by one
  // every 4099 bytes, so a piece that is lost, doubled or moved is more likely to show in the
  // comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 4099);
  const std::string b64 = base64::Encode(Bytes(bytes));
  struct Row {
    std::string message;  // "$" stands for the row's stream id, "@" for the base64 text
    StreamEnd end;
    bool delivered = false;
  };
  // The first four rows vary key order and spacing and are delivered, even with the tag after the
  // payload. Row 4 puts the whole payload before the id and is reset. Tag 2 is reset here, though
  // the short form of it was accepted in the test above. A finish still ends its stream normally
  // despite a long payload in front, and an est is ignored.
  const std::vector<Row> rows = {
      {R"({"id":"$","type":"data","data":{"tag":0,"base64":"@"}})", StreamEnd::none, true},
      {R"({"id":"$","data":{"tag":0,"base64":"@"},"type":"data"})", StreamEnd::none, true},
      {R"({"id":"$","type":"data","data":{"base64":"@","tag":0}})", StreamEnd::none, true},
      {"{\"id\": \"$\", \"type\": \"data\", \"data\": {\"tag\": 0, \"base64\": \"@\"}}\n",
       StreamEnd::none, true},
      {R"({"data":{"tag":0,"base64":"@"},"id":"$","type":"data"})", StreamEnd::bad_message},
      {R"({"id":"$","type":"data","data":{"base64":"@","tag":2}})", StreamEnd::bad_message},
      {R"({"id":"$","type":"data","data":{"tag":-1,"base64":"@"}})", StreamEnd::bad_message},
      {R"({"id":"$","type":"data","data":{"tag":0,"base64":"@!"}})", StreamEnd::bad_message},
      {R"({"data":{"base64":"@"},"id":"$","type":"finish"})", StreamEnd::server_finished},
      {R"({"id":"$","type":"est","data":{"base64":"@"}})", StreamEnd::none},
  };
  std::promise<std::vector<std::string>> ids;
  auto ids_future = ids.get_future().share();
  testing::ScriptedWsServer peer(server_loop_.executor(), [&](testing::ServerWs& ws) -> asio::awaitable<void> {
    const auto id = ids_future.get();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::string m = rows[i].message;
      // Each row here holds one "$" and one "@", so both searches succeed. Base64 uses neither
      // character, so the inserted payload cannot be mistaken for a placeholder.
      m.replace(m.find('$'), 1, id[i]);
      m.replace(m.find('@'), 1, b64);
      co_await testing::SendText(ws, m);
    }
    co_await ws.async_close(boost::beast::websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  });
  auto logs = std::make_shared<testing::LogCapture>();
  const auto previous = log::SetOutput(logs);
  MuxOptions options;
  options.flow.stream_queue = 64 << 20;  // every row's payload stays queued in memory
  options.flow.total_queue = 256 << 20;
  // Dials directly because the fixture's Dial takes no options. Nothing drains the streams during
  // this test, so payloads of 1.5 MiB have to fit the raised queue limits.
  const MuxPtr mux = RunOn<MuxPtr>(client_loop_, [&]() -> asio::awaitable<MuxPtr> {
    net::HttpClient http;
    auto dialed = co_await TunnelMux::Dial(peer.Url(), http, {}, 10s, options);
    co_return dialed ? *dialed : nullptr;
  });
  ASSERT_TRUE(mux);
  std::vector<std::shared_ptr<Stream>> streams;
  const error_code end = RunOn<error_code>(client_loop_, [&]() -> asio::awaitable<error_code> {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Each stream gets its own target name, which lets the log check below tie the one expected
      // line to row 4.
      streams.push_back(*mux->Open("target-" + std::to_string(i), false));
      texts.push_back(streams.back()->id().String());
    }
    ids.set_value(texts);
    auto ec = co_await mux->Run(1 << 29);
    co_return ec;
  });
  log::SetOutput(previous);
  EXPECT_TRUE(end);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].message);
    const StreamEnd want = rows[i].end == StreamEnd::none ? StreamEnd::tunnel_lost : rows[i].end;
    EXPECT_EQ(streams[i]->end(), want);
    if (rows[i].delivered) {
      // Every byte is queued; the first of them (what the helper can see) are the right ones.
      EXPECT_EQ(streams[i]->InboundBytes(), bytes.size());
      const std::string seen = Inbound(*streams[i]);
      // Inbound shows sixteen pieces at most, so the test asks for more than 512 KiB of the 1.5
      // MiB and compares what it sees as a prefix; the full length is checked through InboundBytes
      // above.
      EXPECT_GT(seen.size(), 512u << 10);
      EXPECT_TRUE(bytes.starts_with(seen));
    } else if (rows[i].end != StreamEnd::bad_message) {
      EXPECT_EQ(Inbound(*streams[i]), "");
    }
  }
  EXPECT_EQ(logs->Count("before its id, type and tag"), 1u) << logs->Text();
  EXPECT_EQ(logs->Count("target-4"), 1u) << logs->Text();
}

// Uses the default limit of a freshly dialed tunnel: 32768 bytes pass, and one byte more fails the
// read and makes the client close with 1009, the WebSocket code for a message that is too big.
TEST_F(TunnelTest, ReadLimitAcceptsExactlyTheLimitAndClosesWith1009Beyond) {
  std::promise<int> close_code;
  testing::ScriptedWsServer peer(server_loop_.executor(), [&](testing::ServerWs& ws) -> asio::awaitable<void> {
    co_await testing::SendText(ws, std::string(32768, 'a'));
    co_await testing::SendText(ws, std::string(32769, 'b'));
    close_code.set_value(co_await testing::WaitForClose(ws));
  });
  MuxPtr mux = Dial(peer.Url());
  ASSERT_TRUE(mux);
  auto [first, second] = RunOn<std::pair<std::size_t, error_code>>(
      client_loop_, [&]() -> asio::awaitable<std::pair<std::size_t, error_code>> {
        auto a = co_await mux->socket().Read();
        const std::size_t size = a ? a->size() : 0;
        auto b = co_await mux->socket().Read();
        co_return std::pair{size, b ? error_code{} : b.error()};
      });
  EXPECT_EQ(first, 32768u);
  EXPECT_EQ(second, error_code(Errc::read_limit));
  auto code = close_code.get_future();
  ASSERT_EQ(code.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(code.get(), 1009);
}

TEST_F(TunnelTest, CompressedMessagesAtTheLimitKeepTheStreamIntact) {
  // The deflate window, then every size around the client's read piece
  // (64 KiB) and its double, each followed by a small message: some of these
  // fill a piece just as their compressed input ends (65537, 65540).
  std::vector<std::size_t> lengths = {32768, 100, 20000, 200000, 100};
  for (std::size_t n : {65536, 131072}) {
    // For 65536 this gives the thirteen sizes 65532 to 65544, each followed by a message of 100
    // bytes. The small one shows whether a remainder of its predecessor spilled over or the
    // decompressor lost its place.
    for (std::size_t size = n - 4; size <= n + 8; ++size) lengths.insert(lengths.end(), {size, 100});
  }
  testing::ScriptedWsServer peer(server_loop_.executor(), [&](testing::ServerWs& ws) -> asio::awaitable<void> {
    for (std::size_t n : lengths) co_await testing::SendText(ws, std::string(n, 'c'));
    // The peer stays until the client closes, so the connection does not end while messages are
    // still being read.
    co_await testing::WaitForClose(ws);
  });
  MuxPtr mux = Dial(peer.Url());
  ASSERT_TRUE(mux);
  auto sizes = RunOn<std::vector<std::string>>(client_loop_, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (std::size_t want : lengths) {
      // The limit is raised just before the first message that needs it, so the opening message of
      // 32768 bytes is read exactly at the default limit. Once raised to 1 MiB, it stays there for
      // the small messages too.
      if (want > kDefaultReadLimit) mux->socket().SetReadLimit(1 << 20);
      auto t = co_await mux->socket().Read();
      const bool intact = t && *t == std::string(want, 'c');
      // Failures go into the list as text instead of ending the loop, so the final comparison
      // shows which message went wrong and how.
      out.push_back(!t ? t.error().message() : intact ? std::to_string(t->size()) : "corrupted");
    }
    co_await mux->Close();
    co_return out;
  });
  std::vector<std::string> want;
  for (std::size_t n : lengths) want.push_back(std::to_string(n));
  EXPECT_EQ(sizes, want);
}

TEST_F(TunnelTest, CloseBeforeTheReaderOnlyClosesAndABlockedReadEndsWithTheReadError) {
  std::promise<int> close_code;
  int sessions = 0;
  testing::ScriptedWsServer peer(server_loop_.executor(), [&](testing::ServerWs& ws) -> asio::awaitable<void> {
    // The peer serves both connections of this test, and a promise accepts a value only once; a
    // second set_value would throw.
    const bool first_session = sessions++ == 0;
    const int code = co_await testing::WaitForClose(ws);
    if (first_session) close_code.set_value(code);  // only the first close is awaited
  });
  MuxPtr first = Dial(peer.Url());
  ASSERT_TRUE(first);
  // No reader runs on this first tunnel, so the close has to complete by itself: it returns no
  // error and the peer sees 1000, the normal closure.
  EXPECT_FALSE(RunOn<error_code>(client_loop_, [&]() -> asio::awaitable<error_code> {
    auto ec = co_await first->Close();
    co_return ec;
  }));
  EXPECT_EQ(close_code.get_future().get(), 1000);

  MuxPtr mux = Dial(peer.Url());
  ASSERT_TRUE(mux);
  RunOn<void>(client_loop_, [&]() -> asio::awaitable<void> {
    StartReader(mux);
    // The close must find the reader waiting in its read.
    EXPECT_TRUE(co_await Until([&] { return mux->socket().SilentSince().has_value(); }));
    co_await mux->Close();
  });
  const error_code end = ReaderEnd();
  EXPECT_TRUE(end);
  EXPECT_NE(end, error_code(Errc::stopped)) << "a blocked read gives the read's own error";
}

// The counterpart of the test above: here the close comes before Run, so the reader finds the stop
// at its start and reports it as such, not as a read error.
TEST_F(TunnelTest, StopSeenBetweenMessagesGivesListenerStopped) {
  testing::ScriptedWsServer peer(server_loop_.executor(), [&](testing::ServerWs& ws) -> asio::awaitable<void> {
    co_await testing::WaitForClose(ws);
  });
  MuxPtr mux = Dial(peer.Url());
  ASSERT_TRUE(mux);
  const error_code end = RunOn<error_code>(client_loop_, [&]() -> asio::awaitable<error_code> {
    co_await mux->Close();
    auto ec = co_await mux->Run(1 << 29);
    co_return ec;
  });
  EXPECT_EQ(end, error_code(Errc::stopped));
  EXPECT_EQ(end.message(), "listener stopped");
}

TEST_F(TunnelTest, BadVersionAnswerClosesWith1007AndSilenceRunsIntoTheLimit) {
  std::promise<std::string> reason;
  testing::ScriptedWsServer garbage(server_loop_.executor(), [&](testing::ServerWs& ws) -> asio::awaitable<void> {
    // This is valid JSON but an array, not a version record, so the refusal is about its shape.
    // WebSocket code 1007 stands for a payload that does not fit what was expected.
    co_await testing::SendText(ws, "[1,2,3]");
    co_await testing::ReadText(ws);  // the client's record
    co_await testing::WaitForClose(ws);
    reason.set_value(std::to_string(ws.reason().code) + " " + std::string(ws.reason().reason.c_str()));
  });
  MuxPtr mux = Dial(garbage.Url());
  ASSERT_TRUE(mux);
  auto bad = RunOn<error_code>(client_loop_, [&]() -> asio::awaitable<error_code> {
    auto v = co_await ExchangeVersion(mux->socket(), 10s);
    co_return v ? error_code{} : v.error();
  });
  EXPECT_EQ(bad.message(), "failed to unmarshal JSON");
  EXPECT_EQ(reason.get_future().get(), "1007 failed to unmarshal JSON");

  testing::ScriptedWsServer silent(server_loop_.executor(), [&](testing::ServerWs& ws) -> asio::awaitable<void> {
    co_await testing::WaitForClose(ws);
  });
  MuxPtr quiet = Dial(silent.Url());
  ASSERT_TRUE(quiet);
  auto late = RunOn<error_code>(client_loop_, [&]() -> asio::awaitable<error_code> {
    // The limit is short because it has to run out in full: this peer never answers, and the
    // result must be timed_out, not a parse or connection error.
    auto v = co_await ExchangeVersion(quiet->socket(), 100ms);
    co_return v ? error_code{} : v.error();
  });
  EXPECT_EQ(late, error_code(Errc::timed_out)) << late.message();
}

TEST_F(LoopbackTunnel, HeartBeatSendsTheZeroIdEveryPeriodAndStopsQuietly) {
  Start();
  MuxPtr mux = Dial(Url());
  ASSERT_TRUE(mux);
  const auto start = std::chrono::steady_clock::now();
  const error_code end = RunOn<error_code>(client_loop_, [&]() -> asio::awaitable<error_code> {
    co_await ExchangeVersion(mux->socket(), 10s);
    // The heartbeat is given shared ownership of the socket and a period of 100 ms, short enough
    // for a test.
    auto hb = std::make_shared<Heartbeat>(mux->socket().shared_from_this(), 100ms);
    asio::cancellation_signal stop;
    const auto stop_later = [&]() -> asio::awaitable<void> {
      // The heartbeat's own period at work: two beats reach the server.
      EXPECT_TRUE(co_await Until([&] { return server_->Received().size() >= 3; }));
      stop.emit(asio::cancellation_type::terminal);
    };
    // Ends when the heartbeat has returned after the cancellation.
    const error_code beat_end =
        co_await (asio::co_spawn(client_loop_.executor(), hb->Run(),
                                 asio::bind_cancellation_slot(stop.slot(), asio::use_awaitable)) &&
                  stop_later());
    co_await mux->Close();
    co_return beat_end;
  });
  EXPECT_FALSE(end) << end.message();
  const auto received = server_->Received();
  ASSERT_GE(received.size(), 3u);  // version + two heartbeats
  // One further beat may go out between the second one and the cancellation, so four messages are
  // also accepted.
  EXPECT_LE(received.size(), 4u);
  for (std::size_t i = 1; i < received.size(); ++i) {
    EXPECT_EQ(received[i], "{\"id\":\"000000000000000000000000000\",\"type\":\"heart_beat\",\"data\":null}\n");
  }
  // Two beats in no less than 200 ms show that the first is sent after a full period, not at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST_F(TunnelTest, BadServerUrlsFailBeforeAnyConnection) {
  struct Case {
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
    const Failure err = RunOn<Failure>(client_loop_, [&]() -> asio::awaitable<Failure> {
      net::HttpClient http;
      auto mux = co_await TunnelMux::Dial(c.url, http, {}, 10s);
      co_return mux.error();
    });
    // Only the beginning is compared, because the first case leaves the parser's own reason open.
    // The bracket hint for IPv6 addresses is spelled out in one case and left out in the others.
    EXPECT_TRUE(err.text.starts_with(c.error)) << c.url << " -> " << err.text;
  }
}

TEST_F(LoopbackTunnel, TlsIsRefusedForASelfSignedCertificateAndAcceptedWithTheSwitch) {
  const auto cert = testing::MakeSelfSignedCert();
  tools::loopback::LoopbackOptions options;
  options.tls_cert_pem = cert.cert_pem;
  options.tls_key_pem = cert.key_pem;
  Start(options);
  // Url() builds a ws address, so the TLS address is put together here from the same port.
  const std::string url = "wss://127.0.0.1:" + std::to_string(server_->Port()) + "/";
  auto dial = [&](bool skip) {
    return RunOn<Outcome<void>>(client_loop_, [&]() -> asio::awaitable<Outcome<void>> {
      net::HttpClient http;
      // The client is created anew for each dial, so the switch set for one attempt cannot leak
      // into the other.
      http.transport->tls.insecure_skip_verify = skip;
      auto mux = co_await TunnelMux::Dial(url, http, {}, 10s);
      if (!mux) co_return mux.error();
      co_await (*mux)->Close();
      co_return Outcome<void>();
    });
  };
  const Outcome<void> refused = dial(false);
  ASSERT_FALSE(refused);
  // Looking for "certificate" in the text makes sure the dial failed on verification and not, say,
  // because the server could not be reached.
  EXPECT_NE(refused.error().text.find("certificate"), std::string::npos) << refused.error().text;
  EXPECT_TRUE(dial(true));
}

}  // namespace
}  // namespace vantrel::tunnel

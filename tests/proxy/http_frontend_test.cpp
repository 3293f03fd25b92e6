// The HTTP proxy front end end to end: plain requests with curl and raw
// sockets through the HTTP proxy (and the SOCKS5 port), over the loopback
// tunnel server or a scripted one, to origins on this machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include "proxy/http_frontend.hpp"
#include "support/curl.hpp"
#include "support/front_end_stack.hpp"
#include "support/stream_wait.hpp"
#include "tunnel/messages.hpp"

#include <cctype>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace vantrel::proxy {
namespace {

using namespace tunnel;
using namespace vantrel::testing;

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The SHA-256 of `bytes` in hex.
std::string Sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

// ---- plain HTTP with curl -------------------------------------------------------------------

// A plain HTTP proxy request is served the same on the HTTP proxy port and, with the HTTP proxy
// on, on the SOCKS5 port.
class PlainHttpPorts : public FrontEnds, public ::testing::WithParamInterface<std::string> {
 protected:
  std::string ProxyAddr() { return GetParam() == "HttpPort" ? HttpAddr() : SocksAddr(); }
};

INSTANTIATE_TEST_SUITE_P(Ports, PlainHttpPorts, ::testing::Values("HttpPort", "Socks5Port"),
                         [](const auto& param_info) { return param_info.param; });

// The origin keeps its connections open even when asked to close: curl has the whole answer
// while the tunnelled connection is still live, and curl's leaving ends it at once (the
// server is told), without waiting for the origin.
TEST_P(PlainHttpPorts, CurlGetThroughTheHttpProxyFromAKeepAliveOrigin) {
  Start();
  auto origin = StartStubbornOrigin();
  const std::string addr = "127.0.0.1:" + std::to_string(origin->Port());

  const auto r = Curl({"-x", "http://" + ProxyAddr(), "http://" + addr + "/get?x=1"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "origin saw GET /get?x=1");

  ASSERT_EQ(origin->Heads().size(), 1u);
  const std::string seen = origin->Heads()[0];
  EXPECT_EQ(seen.rfind("GET /get?x=1 HTTP/1.1\r\nHost: " + addr + "\r\n", 0), 0u) << seen;
  EXPECT_NE(seen.find("\r\nuser-agent: curl/"), std::string::npos) << seen;

  const std::string id = WaitEst(addr);
  EXPECT_TRUE(WaitStatus(addr, true, kProxyTypeHttp));
  ASSERT_TRUE(WaitStatus(addr, false, kProxyTypeHttp)) << logs_->All();
  EXPECT_TRUE(WaitNoStreams());
  Drain();
  const auto sent = SentFor(id);
  ASSERT_EQ(sent.size(), 3u);
  // The header block is curl's: its request line, lower-case names, no Host line.
  const std::string block = Payload(sent[0]);
  EXPECT_EQ(sent[0].text, EstText(id, kProxyTypeHttp, addr, block));
  EXPECT_EQ(block.rfind("GET http://" + addr + "/get?x=1 HTTP/1.1\r\n", 0), 0u) << block;
  EXPECT_NE(block.find("\r\nuser-agent: curl/"), std::string::npos) << block;
  EXPECT_EQ(block.find("\r\nhost:"), std::string::npos) << block;
  EXPECT_TRUE(block.ends_with("\r\n\r\n")) << block;
  EXPECT_EQ(sent[1].text, DataText(id, kTagBodyEnd, ""));  // no body: only the end of it
  EXPECT_EQ(sent[2].type, "finish");
}

TEST_P(PlainHttpPorts, CurlPostSendsTheWholeBodyThenTheEndOfBody) {
  Start();
  std::uint16_t port = 0;
  auto origin = StartOrigin("127.0.0.1:0", &port);
  ASSERT_TRUE(origin);
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  std::string body(200000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  char path[] = "/tmp/vantrel-front-ends-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  ::close(fd);

  struct Case {
    const char* name;
    std::vector<std::string> data_args;
    std::string body;
    const char* framing;  // the field that frames the body at the origin
  } cases[] = {
      {"body of several messages", {"--data-binary", std::string("@") + path}, body,
       "content-length"},
      {"empty body", {"--data-binary", ""}, "", "content-length"},
      // The client passes the body on without its chunks; the server chunks it again.
      {"chunked body",
       {"-H", "Transfer-Encoding: chunked", "--data-binary", std::string("@") + path},
       body,
       "transfer-encoding"},
  };
  std::size_t nth = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-x", "http://" + ProxyAddr(), "-H",
                                     "Content-Type: application/octet-stream"};
    args.insert(args.end(), c.data_args.begin(), c.data_args.end());
    args.push_back("http://" + addr + "/echo");
    const auto r = Curl(args);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(r.out == c.body) << "answer of " << r.out.size() << " bytes";
    ASSERT_EQ(origin->Requests().size(), nth + 1);
    EXPECT_EQ(origin->Requests()[nth].method, "POST");
    EXPECT_TRUE(origin->Requests()[nth].body == c.body)
        << "origin got " << origin->Requests()[nth].body.size() << " bytes";
    EXPECT_EQ(Sha256(origin->Requests()[nth].body), Sha256(c.body));
    std::vector<std::string> framing;
    const auto seen = origin->Requests()[nth];
    for (const auto& f : seen.fields) {
      const std::string name = Lower(f.name);
      if (name == "content-length" || name == "transfer-encoding") framing.push_back(name);
    }
    EXPECT_THAT(framing, ::testing::ElementsAre(c.framing));

    const std::string id = WaitEst(addr, nth++);
    // Once answered, the origin closes (the server finishes) or curl leaves (the
    // client does, after the end of the body), whichever comes first.
    ASSERT_TRUE(WaitNoStreams());
    Drain();
    auto sent = SentFor(id);
    if (!sent.empty() && sent.back().type == "finish") sent.pop_back();
    std::string relayed;
    for (std::size_t i = 1; i + 1 < sent.size(); ++i) {
      EXPECT_EQ(Tag(sent[i]), kTagData);
      const std::string part = Payload(sent[i]);
      EXPECT_LE(part.size(), 32768u);
      relayed += part;
    }
    EXPECT_TRUE(relayed == c.body) << "relayed " << relayed.size() << " bytes";
    EXPECT_EQ(sent.back().text, DataText(id, kTagBodyEnd, ""));
  }
  ::unlink(path);
}

// The server forwards as a proxy does: the origin sees an origin-form request with its Host,
// none of the proxy's own fields, and "Connection: close", so a keep-alive origin ends each
// exchange with its answer and the next request is not held up by the last.
TEST_F(FrontEnds, PlainHttpRequestsReachAKeepAliveOriginAsFromAForwardProxy) {
  Start();
  std::uint16_t port = 0;
  auto origin = StartOrigin("127.0.0.1:0", &port);
  ASSERT_TRUE(origin);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    const std::string path = "/get/" + std::to_string(i);
    const auto r = Curl({"-x", "http://" + HttpAddr(), "--proxy-user", "user:secret", "-H",
                         "Connection: keep-alive, X-Hop", "-H", "X-Hop: 1", "-H", "X-End: 2",
                         "http://" + addr + path + "?q"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "origin saw GET " + path);
    // Ended by the origin itself, which is still up.
    EXPECT_TRUE(WaitStatuses([&] {
      std::size_t ended = 0;
      for (const auto& st : Statuses()) ended += st.address == addr && !st.is_new;
      return ended == static_cast<std::size_t>(i + 1);
    })) << "the tunnelled connection stayed open";

    ASSERT_EQ(origin->Requests().size(), static_cast<std::size_t>(i + 1));
    const auto seen = origin->Requests()[i];
    EXPECT_EQ(seen.target, path + "?q");
    EXPECT_EQ(seen.host, addr);
    std::vector<std::string> names;
    for (const auto& f : seen.fields) names.push_back(Lower(f.name) + ": " + f.value);
    EXPECT_THAT(names, ::testing::IsSupersetOf({"x-end: 2", "connection: close"}));
    for (const auto& name : names) {
      EXPECT_FALSE(name.starts_with("proxy-")) << name;
      EXPECT_FALSE(name.starts_with("x-hop")) << name;
      EXPECT_FALSE(name.starts_with("connection:") && name != "connection: close") << name;
    }
    // The client itself passes the block on as the application sent it.
    const std::string block = Payload(SentFor(WaitEst(addr, i))[0]);
    EXPECT_NE(block.find("\r\nproxy-authorization: Basic "), std::string::npos) << block;
  }
  EXPECT_TRUE(WaitNoStreams());
}

TEST_F(FrontEnds, PlainHttpEstablishCarriesTheExactHeaderBlock) {
  Start();
  std::uint16_t port = 0;
  auto origin = StartOrigin("127.0.0.1:0", &port);
  ASSERT_TRUE(origin);
  const std::string p = std::to_string(port);
  struct Case {
    const char* name;
    std::string target;
    std::string addr;   // in "est" and in the connection table
    std::string block;  // the header block "est" carries
  } cases[] = {
      {"absolute URL", "http://127.0.0.1:" + p + "/raw?q=1", "127.0.0.1:" + p,
       "GET http://127.0.0.1:" + p +
           "/raw?q=1 HTTP/1.1\r\n"
           "user-agent: raw\r\nx-two: a\r\nx-two: b\r\n\r\n"},
      // Parsed as a scheme and an opaque part: still named by its host and port.
      {"name and port", "localhost:" + p, "localhost:" + p,
       "GET localhost:" + p + " HTTP/1.1\r\nuser-agent: raw\r\nx-two: a\r\nx-two: b\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn app(HttpPort());
    ASSERT_TRUE(app.ok());
    app.Send("GET " + c.target + " HTTP/1.1\r\nHost: " + c.addr +
             "\r\nUser-Agent: raw\r\nX-Two: a\r\nX-Two: b\r\n\r\n");
    const std::string answer = app.ReadUntil("origin saw GET");
    EXPECT_NE(answer.find("\r\n\r\norigin saw GET"), std::string::npos) << answer;

    const std::string id = WaitEst(c.addr);
    const auto sent = SentFor(id);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].text, EstText(id, kProxyTypeHttp, c.addr, c.block));
    EXPECT_TRUE(WaitStatus(c.addr, true, kProxyTypeHttp));
  }
}

TEST_F(FrontEnds, HttpProxyRefusesRequestsWithoutASchemeWith403) {
  Start();
  const std::string answer_body(kNonProxyAnswer);
  ASSERT_EQ(answer_body.size(), 63u);
  for (const char* request : {"GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n",
                              "OPTIONS * HTTP/1.1\r\nHost: example.com\r\n\r\n"}) {
    SCOPED_TRACE(request);
    RawConn app(HttpPort());
    ASSERT_TRUE(app.ok());
    app.Send(request);
    const auto answer = app.ReadToEnd();
    ASSERT_TRUE(answer) << "the connection stayed open";
    EXPECT_EQ(answer->rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << *answer;
    EXPECT_NE(answer->find("\r\nContent-Length: 63\r\n"), std::string::npos) << *answer;
    EXPECT_TRUE(answer->ends_with("\r\n\r\n" + answer_body)) << *answer;
  }
  const auto r = Curl({"-w", "|%{http_code}", "http://" + HttpAddr() + "/direct"});
  EXPECT_EQ(r.out, answer_body + "|403");
  Drain();
  EXPECT_EQ(EstCount(), 0u);
  EXPECT_TRUE(Statuses().empty());
}

// What the client's HTTP proxy never sends, sent straight on the tunnel: a header block that is
// no request head, and a body longer than its Content-Length. Neither reaches the origin as a
// complete request.
// Whether `done` held for `stream` before the bound, on the stream's loop.
bool WaitStream(EventLoop& loop, Stream& stream, const std::function<bool()>& done) {
  return RunOn<bool>(loop, [&]() -> asio::awaitable<bool> {
    co_return co_await AwaitStream(stream, done);
  });
}

TEST_F(FrontEnds, ThePlainHttpServerRefusesWhatItCannotForward) {
  Start();
  std::uint16_t port = 0;
  auto origin = StartOrigin("127.0.0.1:0", &port);
  ASSERT_TRUE(origin);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const struct {
    const char* name;
    std::string block;
    std::string body;
    bool go_ahead;       // whether the server asks for the body
    std::string answer;  // what the server relays back: its first line and its last
  } cases[] = {
      {"no request head", "GET example.com/x HTTP/1.1\r\n\r\n", "", false,
       "HTTP/1.1 400 Bad Request\r\n"
       "cannot forward the request: the target \"example.com/x\" is neither an absolute URL nor a "
       "path\n"},
      {"a body longer than its length",
       "POST http://" + addr + "/echo HTTP/1.1\r\ncontent-length: 3\r\n\r\n", "abcde", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream is read by hand here: its bytes stay queued for a look at them.
    auto stream = RunOn<std::shared_ptr<Stream>>(client_loop_, [&]() -> asio::awaitable<std::shared_ptr<Stream>> {
      auto opened = mux_->Open(addr, true);
      EXPECT_TRUE(opened);
      EXPECT_FALSE(mux_->Establish(**opened, Bytes(c.block), kProxyTypeHttp, addr));
      co_return *opened;
    });
    const auto state = [&] {
      return RunOn<std::tuple<bool, bool, std::string>>(
          client_loop_, [&]() -> asio::awaitable<std::tuple<bool, bool, std::string>> {
            std::array<asio::const_buffer, 16> pieces;
            const std::size_t n = stream->InboundBuffers(pieces);
            std::string bytes;
            for (std::size_t i = 0; i < n; ++i) {
              bytes.append(static_cast<const char*>(pieces[i].data()), pieces[i].size());
            }
            co_return std::tuple(stream->go_ahead() == kTagContinue,
                                 stream->end() == StreamEnd::server_finished, bytes);
          });
    };
    const auto go_ahead = [&] { return stream->go_ahead() == kTagContinue; };
    const auto finished = [&] { return stream->end() == StreamEnd::server_finished; };
    ASSERT_TRUE(WaitStream(client_loop_, *stream, [&] { return go_ahead() || finished(); }));
    EXPECT_EQ(std::get<0>(state()), c.go_ahead);
    if (c.go_ahead) {
      RunOn<void>(client_loop_, [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(mux_->SendData(stream->id(), kTagData, Bytes(c.body)));
        EXPECT_FALSE(mux_->SendData(stream->id(), kTagBodyEnd, {}));
        co_return;
      });
    }
    ASSERT_TRUE(WaitStream(client_loop_, *stream, finished)) << "the server did not finish";
    const std::string id = stream->id().String();
    std::string answer = std::get<2>(state());
    if (const auto fields = answer.find("\r\n"), body = answer.find("\r\n\r\n");
        body != std::string::npos) {
      answer.erase(fields + 2, body + 4 - (fields + 2));
    }
    EXPECT_EQ(answer, c.answer);
  }
  for (const auto& r : origin->Requests()) EXPECT_EQ(r.body, "") << "an origin got a body";
}

TEST_F(FrontEnds, AbortAnswerEndsThePlainRequestWithoutAnswerOrBody) {
  Start({.http = true, .http_abort = true});
  std::uint16_t port = 0;
  ASSERT_TRUE(StartOrigin("127.0.0.1:0", &port));
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  const auto r = Curl(
      {"-x", "http://" + HttpAddr(), "--data-binary", "never sent", "http://" + addr + "/echo"});
  EXPECT_EQ(r.exit, 52) << "expected an empty reply: " << r.err;  // closed without an answer
  EXPECT_TRUE(r.out.empty());
  const std::string id = WaitEst(addr);
  ASSERT_TRUE(WaitStatus(addr, false, kProxyTypeHttp));
  Drain();
  const auto sent = SentFor(id);
  ASSERT_EQ(sent.size(), 1u) << "no body, no end of body, no finish after the abort";
  EXPECT_EQ(sent[0].type, "est");
}

TEST_F(FrontEnds, ServerFinishBeforeTheGoAheadEndsThePlainRequest) {
  Start();
  // A port nobody listens on: the server cannot connect and finishes at once.
  const std::string addr = "127.0.0.1:" + std::to_string(UnusedPort());

  const auto r = Curl({"-x", "http://" + HttpAddr(), "http://" + addr + "/"});
  EXPECT_EQ(r.exit, 52) << r.err;
  const std::string id = WaitEst(addr);
  ASSERT_TRUE(WaitStatus(addr, false, kProxyTypeHttp));
  EXPECT_TRUE(WaitNoStreams());
  Drain();
  const auto sent = SentFor(id);
  ASSERT_EQ(sent.size(), 1u) << "neither end of body nor a finish back";
  EXPECT_EQ(sent[0].type, "est");
}

// ---- the scripted tunnel server: go-ahead edge cases ----------------------------------------

constexpr std::string_view kPlainRequest =
    "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n";
constexpr std::string_view kResponse = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST_F(ScriptedTunnel, ExtraGoAheadsNeverHoldUpTheReader) {
  std::promise<std::vector<std::string>> seen;
  StartScripted([&](testing::ServerWs& ws) -> asio::awaitable<void> {
    const std::string id = co_await Handshake(ws);
    co_await testing::SendText(ws, Data(id, kTagContinue, ""));
    co_await testing::SendText(ws, Data(id, kTagContinue, ""));  // a second go-ahead
    std::vector<std::string> got;
    got.push_back(co_await testing::ReadText(ws));           // the end of the body
    co_await testing::SendText(ws, Data(id, kTagAbort, ""));  // after the wait is over
    co_await testing::SendText(ws, Data(id, kTagData, kResponse));
    co_await testing::SendText(ws, "{\"id\":\"" + id + "\",\"type\":\"finish\",\"data\":null}\n");
    seen.set_value(got);
    co_await testing::WaitForClose(ws);
  });
  RawConn app(HttpPort());
  app.Send(kPlainRequest);
  const auto answer = app.ReadToEnd();
  ASSERT_TRUE(answer) << "the server's finish closes the connection";
  EXPECT_EQ(*answer, kResponse);
  auto got = seen.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  const auto messages = Decode(got.get());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(Tag(messages[0]), kTagBodyEnd);
}

// Once the client has begun to close the tunnel nothing more can be sent: a
// plain request whose "est" fails then is settled and its connection closed at
// once, with no download to wait for.
TEST_F(ScriptedTunnel, APlainRequestWhoseEstCannotBeSentIsClosed) {
  StartScripted([&](testing::ServerWs& ws) -> asio::awaitable<void> {
    co_await testing::SendText(
        ws, R"({"version":"0.5.0-rc.3","comp_version":0,"version_code":4,"status_page":false})"
            "\n");
    co_await testing::ReadText(ws);  // the client's record
    // Reads no more: the client's close waits for an answer that does not come.
    asio::steady_timer quiet(ws.get_executor(), 3s);
    co_await quiet.async_wait(kUseTuple);
  });
  RunOn<void>(client_loop_, [&]() -> asio::awaitable<void> {
    Spawn(
        client_loop_.executor(),
        [](std::shared_ptr<TunnelMux> mux) -> asio::awaitable<void> { co_await mux->Close(); }(mux_),
        "tunnel close");
    co_return;
  });
  RawConn app(HttpPort());
  app.Send(kPlainRequest);
  EXPECT_TRUE(app.WaitClosed(2s)) << logs_->All();
  EXPECT_GE(logs_->Count("write header error:"), 1u) << logs_->All();
}

// The server's finish is taken while the handler still reads the application's
// body (it came before the body was sent); it ends the request once the body is out.
TEST_F(ScriptedTunnel, FinishWhileTheBodyIsReadEndsTheRequestAfterIt) {
  std::promise<std::vector<std::string>> seen;
  StartScripted([&](testing::ServerWs& ws) -> asio::awaitable<void> {
    const std::string id = co_await Handshake(ws);
    co_await testing::SendText(ws, Data(id, kTagContinue, ""));
    co_await testing::SendText(ws, "{\"id\":\"" + id + "\",\"type\":\"finish\",\"data\":null}\n");
    co_await testing::SendText(ws, Data(id, kTagData, kResponse));  // still delivered
    std::vector<std::string> got;
    got.push_back(co_await testing::ReadText(ws));  // the body
    got.push_back(co_await testing::ReadText(ws));  // the end of the body
    seen.set_value(got);
    co_await testing::WaitForClose(ws);
  });
  RawConn app(HttpPort());
  app.Send("POST http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\nContent-Length: 4\r\n\r\n");
  // Messages are handled in order: the finish has been taken once the response is here.
  EXPECT_EQ(app.Read(kResponse.size()), kResponse);
  app.Send("body");
  const auto rest = app.ReadToEnd();
  ASSERT_TRUE(rest) << "the finish was lost: the request never ended";
  EXPECT_EQ(*rest, "");
  auto got = seen.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  const auto messages = Decode(got.get());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text, DataText(messages[0].id, kTagData, "body"));
  EXPECT_EQ(messages[1].text, DataText(messages[1].id, kTagBodyEnd, ""));
  EXPECT_TRUE(WaitNoStreams());
}

TEST_F(ScriptedTunnel, ServerErrorBeforeTheGoAheadEndsTheRequestAndTellsTheServer) {
  std::promise<std::string> after;
  StartScripted([&](testing::ServerWs& ws) -> asio::awaitable<void> {
    const std::string id = co_await Handshake(ws);
    co_await testing::SendText(
        ws, "{\"id\":\"" + id + "\",\"type\":\"data\",\"data\":{\"tag\":0,\"base64\":\"!!\"}}");
    after.set_value(co_await testing::ReadText(ws));
    co_await testing::WaitForClose(ws);
  });
  RawConn app(HttpPort());
  app.Send(kPlainRequest);
  const auto answer = app.ReadToEnd();
  ASSERT_TRUE(answer) << "the wait for the go-ahead did not end";
  EXPECT_EQ(*answer, "");
  auto next = after.get_future();
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  const auto messages = Decode({next.get()});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, "finish");
  EXPECT_TRUE(WaitNoStreams());
}

}  // namespace
}  // namespace vantrel::proxy

// FrontEnds and ScriptedTunnel.
#include "support/front_end_stack.hpp"

#include "common/base64.hpp"
#include "common/conn_id.hpp"
#include "net/http_client.hpp"
#include "proxy/http_frontend.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/version.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include <array>

namespace vantrel::testing {

namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace tunnel;

// ---- log capture ----------------------------------------------------------------------------

void RecordLog::Write(std::string_view record) {
  {
    // The lock ends before Notify, so a woken waiter that calls Count or All does not find mu_
    // held by this writer.
    std::lock_guard lock(mu_);
    records_.emplace_back(record);
  }
  changed_.Notify();
}

std::size_t RecordLog::AtLevel(std::string_view level, std::string_view prefix) const {
  // Matches the rendered text of a record. The quote after msg= anchors the prefix at the start of
  // the message, and no closing quote is added, so longer messages match as well.
  const std::string needle = "level=" + std::string(level) + " msg=\"" + std::string(prefix);
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& r : records_) n += r.find(needle) != std::string::npos;
  return n;
}

std::string RecordLog::All() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& r : records_) out += r;
  return out;
}

// ---- origins --------------------------------------------------------------------------------

asio::awaitable<void> Origin::Handle(net::ResponseWriter& w, net::ServerRequest& r) {
  // Filled in the order Seen declares its members: method, target, host, an empty body, then the
  // header fields.
  Seen seen{r.method(), r.target(), r.host(), {}, r.fields()};
  std::vector<std::uint8_t> buf(16384);
  while (true) {
    auto n = co_await r.ReadBody(buf);
    // A read error ends the loop just as the end of the body does, so the request is recorded with
    // the bytes that arrived.
    if (!n || *n == 0) break;
    seen.body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  // Built before seen is moved into the list, because /echo answers from seen.body.
  const std::string answer =
      r.url().path == "/echo" ? seen.body : "origin saw " + r.method() + " " + r.url().path;
  {
    // Recorded before the reply is sent, so a client that has its answer will find the request in
    // Requests. The scope also drops the lock before the co_await below.
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(seen));
  }
  co_await w.Reply(200, "text/plain", answer);
}

std::vector<Origin::Seen> Origin::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

StubbornOrigin::StubbornOrigin(asio::any_io_executor ex)
    : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

// Separate from the constructor because shared_from_this needs a shared_ptr that already owns the
// object.
void StubbornOrigin::Start() {
  Spawn(acceptor_.get_executor(), Accept(shared_from_this()), "stubborn origin");
}

void StubbornOrigin::Stop() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  // Closing a socket fails its pending read, which ends the Answer coroutine waiting on it.
  for (auto& s : sockets_) s->close(ignored);
}

std::vector<std::string> StubbornOrigin::Heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

asio::awaitable<void> StubbornOrigin::Accept(std::shared_ptr<StubbornOrigin> self) {
  while (true) {
    auto socket = std::make_shared<tcp::socket>(self->acceptor_.get_executor());
    auto [ec] = co_await self->acceptor_.async_accept(*socket, kUseTuple);
    if (ec) co_return;
    // Kept so that Stop can reach the socket; the entry stays in the list even after its Answer
    // has ended.
    self->sockets_.push_back(socket);
    Spawn(self->acceptor_.get_executor(), Answer(self, socket), "stubborn answer");
  }
}

asio::awaitable<void> StubbornOrigin::Answer(std::shared_ptr<StubbornOrigin> self,
                                             std::shared_ptr<tcp::socket> socket) {
  std::string head;
  auto [ec, n] =
      co_await asio::async_read_until(*socket, asio::dynamic_buffer(head), "\r\n\r\n", kUseTuple);
  if (ec) co_return;
  // async_read_until may take in bytes beyond the blank line. n counts up to and including that
  // line, so the cut leaves just the head.
  head.resize(n);
  {
    std::lock_guard lock(self->mu_);
    self->heads_.push_back(head);
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  // Cutting at the last space drops the HTTP version: "GET /a HTTP/1.1" becomes "origin saw GET
  // /a".
  const std::string body = "origin saw " + line.substr(0, line.rfind(' '));
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
  co_await asio::async_write(*socket, asio::buffer(answer), kUseTuple);
  char sink[512];
  // Later bytes are read and thrown away, so a second request on this connection gets no answer.
  // The loop ends when the peer closes or Stop closes the socket.
  while (true) {
    auto [rec, k] = co_await socket->async_read_some(asio::buffer(sink), kUseTuple);
    if (rec) co_return;
  }
}

namespace {

// Handles one connection at a time, which is enough for three bytes. The socket closes as it
// leaves scope at the end of each round.
asio::awaitable<void> SayByeAndClose(std::shared_ptr<tcp::acceptor> acceptor) {
  while (true) {
    auto [ec, socket] = co_await acceptor->async_accept(kUseTuple);
    if (ec) co_return;
    co_await asio::async_write(socket, asio::buffer(std::string_view("bye")), kUseTuple);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
}

asio::awaitable<void> SendPattern(tcp::socket socket, std::uint64_t total, bool then_quiet) {
  std::vector<std::uint8_t> buf(65536);
  for (std::uint64_t off = 0; off < total;) {
    // For a total of 100000 the blocks are 65536 and then 34464 bytes.
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - off));
    // The byte depends on the offset in the whole stream, not on the place in buf, so the pattern
    // runs on across blocks and a reader can check any position with PatternByte.
    for (std::size_t i = 0; i < n; ++i) buf[i] = PatternByte(off + i);
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(buf.data(), n), kUseTuple);
    if (ec) co_return;
    off += n;
  }
  if (then_quiet) {
    // Nothing more is sent, and no end of stream either. Returning destroys the socket, so the
    // connection lasts until the peer ends it or the read fails.
    std::array<char, 512> sink;
    while (true) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kUseTuple);
      if (ec) co_return;
    }
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> ServePattern(std::shared_ptr<tcp::acceptor> acceptor, std::uint64_t total,
                                   bool then_quiet) {
  while (true) {
    auto [ec, socket] = co_await acceptor->async_accept(kUseTuple);
    if (ec) co_return;
    // A coroutine per connection keeps a slow or quiet peer from holding up the next accept.
    Spawn(acceptor->get_executor(), SendPattern(std::move(socket), total, then_quiet),
          "pattern origin");
  }
}

}  // namespace

// ---- what the tunnel server received --------------------------------------------------------

std::vector<Sent> Decode(const std::vector<std::string>& texts) {
  std::vector<Sent> out;
  for (const auto& text : texts) {
    auto msg = DecodeEnvelope(text);
    if (!msg) continue;
    boost::system::error_code ec;
    json::value data = json::parse(msg->Data(), ec);
    // A message whose data is not valid JSON is kept with a null value; Field then gives "" and
    // Tag gives -1 for it.
    out.push_back({msg->id, msg->type, text, ec ? json::value() : data});
  }
  return out;
}

std::string Field(const Sent& m, std::string_view key) {
  if (!m.data.is_object()) return {};
  const auto* v = m.data.as_object().if_contains(key);
  // A field that is not a string gives "" just like a missing one.
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::int64_t Tag(const Sent& m) {
  const auto* v = m.data.is_object() ? m.data.as_object().if_contains("tag") : nullptr;
  return v && v->is_int64() ? v->as_int64() : -1;
}

std::string Payload(const Sent& m) {
  auto bytes = base64::Decode(Field(m, "base64"));
  // The marker cannot pass for an empty payload, so a failed decode shows up in a comparison.
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<bad base64>");
}

std::string EstText(const std::string& id, int type, const std::string& addr,
                    std::optional<std::string_view> data) {
  // Spelled out by hand because tests compare whole texts: key order, spacing and the final
  // newline all count. id and addr go in unescaped. Data that is present but empty gives with_data
  // true, while nullopt gives false, with nothing in base64 for nullopt.
  return "{\"id\":\"" + id +
         "\",\"type\":\"est\",\"data\":{\"proxy_type\":" + std::to_string(type) + ",\"addr\":\"" +
         addr + "\",\"with_data\":" + (data ? "true" : "false") + ",\"base64\":\"" +
         (data ? base64::Encode(*data) : "") + "\"}}\n";
}

std::string DataText(const std::string& id, int tag, std::string_view bytes) {
  return "{\"id\":\"" + id + "\",\"type\":\"data\",\"data\":{\"tag\":" + std::to_string(tag) +
         ",\"base64\":\"" + base64::Encode(bytes) + "\"}}\n";
}

// ---- the fixture ----------------------------------------------------------------------------

void FrontEnds::SetUp() {
  // Both are put back in TearDown; otherwise later tests would go on logging into this fixture's
  // capture.
  previous_log_ = log::SetOutput(logs_);
  previous_level_ = log::GetLevel();
}

void FrontEnds::TearDown() {
  // The client stops first, while the tunnel server and the origins it talks to are still running.
  StopClient();
  RunOn<void>(server_loop_, [&]() -> asio::awaitable<void> {
    // server_ is null when the client was started without Start, as ScriptedTunnel does.
    if (server_) server_->Stop();
    for (auto& o : origins_) co_await o->Shutdown();
    for (auto& o : stubborn_) o->Stop();
    boost::system::error_code ignored;
    for (auto& a : raw_origins_) a->close(ignored);
    co_return;
  });
  // A second step on the same loop: the servers and origins have been stopped above, and are now
  // released on the loop they ran on.
  RunOn<void>(server_loop_, [&]() -> asio::awaitable<void> {
    server_.reset();
    origins_.clear();
    stubborn_.clear();
    raw_origins_.clear();
    co_return;
  });
  log::SetOutput(previous_log_);
  log::SetLevel(previous_level_);
}

void FrontEnds::Start(StackOptions o) {
  tools::loopback::LoopbackOptions lo;
  lo.listen = "127.0.0.1:0";
  lo.http_abort = o.http_abort;
  // Captures the shared pointer and not this, so a record that arrives late does not touch a
  // destroyed fixture.
  lo.on_record = [signal = sent_changed_] { signal->Notify(); };
  server_ = std::make_unique<tools::loopback::LoopbackServer>(server_loop_.executor(), lo);
  RunOn<void>(server_loop_, [&]() -> asio::awaitable<void> {
    // Listening comes before Port is read below: the address asks for port 0, so the real port is
    // known only once the server is bound.
    EXPECT_TRUE(server_->Listen());
    Spawn(server_loop_.executor(), server_->Serve(), "loopback");
    co_return;
  });
  StartClient("ws://127.0.0.1:" + std::to_string(server_->Port()) + "/ws", o);
}

void FrontEnds::StartClient(const std::string& url, StackOptions o) {
  RunOn<void>(client_loop_, [&, url, o]() -> asio::awaitable<void> {
    auto ex = client_loop_.executor();
    net::HttpClient http;
    auto dialled = co_await TunnelMux::Dial(url, http, {}, 10s, o.mux);
    // EXPECT and co_return are used because ASSERT_TRUE expands to a plain return, which a
    // coroutine may not contain. A failed dial leaves mux_ null, and the ASSERT_TRUE at the end of
    // StartClient makes that fatal.
    EXPECT_TRUE(dialled) << dialled.error().text;
    if (!dialled) co_return;
    std::shared_ptr<TunnelMux> mux = *dialled;
    // Comes before the reader is spawned, so that the version exchange has the socket to itself.
    auto ver = co_await ExchangeVersion(mux->socket(), 10s);
    EXPECT_TRUE(ver) << ver.error().message();
    mux_ = mux;
    reader_done_ = std::make_shared<Event>(ex);
    // The lambda takes its pointers as parameters, not captures. Parameters are copied into the
    // coroutine frame, while captures would die with the temporary lambda at the end of this
    // statement.
    Spawn(
        ex,
        [](std::shared_ptr<TunnelMux> m, std::shared_ptr<Event> done) -> asio::awaitable<void> {
          co_await m->Run(1 << 29);
          done->Set();
        }(mux_, reader_done_),
        "tunnel reader");

    record_ = proxy::NewConnRecord();
    // mu_ guards the list against a test thread in Statuses. The notify comes after the lock is
    // released, so that a woken waiter can read the list.
    record_->on_change = [this](const proxy::ConnStatus& s) {
      {
        std::lock_guard lock(mu_);
        statuses_.push_back(s);
      }
      status_changed_.Notify();
    };
    socks_ = std::make_unique<proxy::Listener>(ex, o.local);
    socks_->SetEarlyReply(o.early_reply);
    EXPECT_TRUE(socks_->Listen("127.0.0.1:0"));
    if (o.http) {
      // Shares mux_ and record_ with the SOCKS5 listener, so connections of both front ends go
      // through one tunnel and one record.
      auto frontend = std::make_shared<proxy::HttpFrontend>(mux_, record_);
      frontend->SetEarlyReply(o.early_reply);
      http_ = std::make_shared<net::HttpServer>(ex, frontend, o.local.handshake_limit);
      EXPECT_TRUE(http_->Listen("127.0.0.1:0"));
      socks_->SetHttpServer(http_);
      http_done_ = std::make_shared<Event>(ex);
      // The server is passed by reference, so http_ must stay alive until http_done_ is set;
      // StopClient waits for that before it resets http_.
      Spawn(
          ex,
          [](net::HttpServer& s, std::shared_ptr<Event> done) -> asio::awaitable<void> {
            co_await s.Serve();
            done->Set();
          }(*http_, http_done_),
          "http proxy");
    }
    serve_done_ = std::make_shared<Event>(ex);
    // The listener is passed by reference as well, and serve_done_ tells StopClient when socks_
    // may be destroyed.
    Spawn(
        ex,
        [](proxy::Listener& l, std::shared_ptr<proxy::ConnRecord> r, std::shared_ptr<TunnelMux> m,
           bool http_on, std::shared_ptr<Event> done) -> asio::awaitable<void> {
          co_await l.Serve(r, m, http_on, nullptr);
          done->Set();
        }(*socks_, record_, mux_, o.http, serve_done_),
        "listener");
  });
  ASSERT_TRUE(mux_);
}

void FrontEnds::StopClient() {
  // Each part is skipped when its pointer is null, and the pointers are reset at the end. That
  // makes a second call harmless, and lets TearDown run after a dial that failed before anything
  // was started.
  RunOn<void>(client_loop_, [&]() -> asio::awaitable<void> {
    if (mux_) {
      co_await mux_->Close();
      // Close alone does not show that the reader coroutine has returned; the event does.
      co_await reader_done_->Wait();
    }
    if (socks_) {
      co_await socks_->Close(true);
      co_await serve_done_->Wait();
    }
    if (http_) {
      co_await http_->Shutdown();
      co_await http_done_->Wait();
    }
    // Reset after the waits above, since the serving coroutines hold plain references to the
    // listener and the HTTP server.
    socks_.reset();
    http_.reset();
    mux_.reset();
  });
}

std::shared_ptr<Origin> FrontEnds::StartOrigin(std::string host_port, std::uint16_t* port) {
  auto handler = std::make_shared<Origin>();
  const bool ok = RunOn<bool>(server_loop_, [&]() -> asio::awaitable<bool> {
    auto server = std::make_shared<net::HttpServer>(server_loop_.executor(), handler);
    // On failure nothing is added to origins_ and *port is left unwritten.
    if (!server->Listen(host_port)) co_return false;
    *port = server->LocalEndpoint().port();
    // Kept so that StopOrigins and TearDown can shut the server down.
    origins_.push_back(server);
    Spawn(
        server_loop_.executor(),
        [](std::shared_ptr<net::HttpServer> s) -> asio::awaitable<void> { co_await s->Serve(); }(
            server),
        "origin");
    co_return true;
  });
  return ok ? handler : nullptr;
}

void FrontEnds::StopOrigins() {
  RunOn<void>(server_loop_, [&]() -> asio::awaitable<void> {
    // The lists stay filled, so TearDown stops the same origins once more. The bye and pattern
    // origins are not touched here.
    for (auto& o : origins_) co_await o->Shutdown();
    for (auto& o : stubborn_) o->Stop();
  });
}

std::shared_ptr<StubbornOrigin> FrontEnds::StartStubbornOrigin() {
  return RunOn<std::shared_ptr<StubbornOrigin>>(
      server_loop_, [&]() -> asio::awaitable<std::shared_ptr<StubbornOrigin>> {
        auto origin = std::make_shared<StubbornOrigin>(server_loop_.executor());
        origin->Start();
        stubborn_.push_back(origin);
        co_return origin;
      });
}

std::uint16_t FrontEnds::StartByeOrigin() {
  return RunOn<std::uint16_t>(server_loop_, [&]() -> asio::awaitable<std::uint16_t> {
    // This constructor binds and listens at once, so a connection made before the accept coroutine
    // first runs waits in the backlog. The list entry lets TearDown close the acceptor and so end
    // the loop.
    auto acceptor = std::make_shared<tcp::acceptor>(
        server_loop_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    raw_origins_.push_back(acceptor);
    Spawn(server_loop_.executor(), SayByeAndClose(acceptor), "bye origin");
    co_return acceptor->local_endpoint().port();
  });
}

std::uint16_t FrontEnds::StartPatternOrigin(std::uint64_t total, bool then_quiet) {
  return RunOn<std::uint16_t>(server_loop_, [&]() -> asio::awaitable<std::uint16_t> {
    auto acceptor = std::make_shared<tcp::acceptor>(
        server_loop_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    raw_origins_.push_back(acceptor);
    Spawn(server_loop_.executor(), ServePattern(acceptor, total, then_quiet), "pattern origin");
    co_return acceptor->local_endpoint().port();
  });
}

std::vector<Sent> FrontEnds::SentMessages() {
  auto texts = server_->Received();
  // The version record is dropped by position, not by content, so this relies on it being the
  // first text received.
  if (!texts.empty()) texts.erase(texts.begin());
  return Decode(texts);
}

std::vector<Sent> FrontEnds::SentFor(const std::string& id) {
  std::vector<Sent> out;
  for (auto& m : SentMessages()) {
    if (m.id == id) out.push_back(std::move(m));
  }
  return out;
}

std::string FrontEnds::WaitEst(const std::string& addr, std::size_t nth) {
  std::string id;
  WaitSent([&] {
    std::size_t seen = 0;
    for (const auto& m : SentMessages()) {
      // seen++ is reached just for an "est" with this address. With nth 1, the first match
      // compares 0 with 1 and moves on, and the second compares 1 with 1 and sets id.
      if (m.type == "est" && Field(m, "addr") == addr && seen++ == nth) id = m.id;
    }
    return !id.empty();
  });
  // After a timeout the failure is recorded and "" is returned, so the caller goes on with an id
  // that names no stream.
  EXPECT_FALSE(id.empty()) << "no est for " << addr;
  return id;
}

std::size_t FrontEnds::EstCount() {
  std::size_t n = 0;
  for (const auto& m : SentMessages()) n += m.type == "est";
  return n;
}

std::size_t FrontEnds::FinishCount(const std::string& id) {
  std::size_t n = 0;
  for (const auto& m : SentFor(id)) n += m.type == "finish";
  return n;
}

void FrontEnds::Drain() {
  const std::string marker =
      RunOn<std::string>(client_loop_, [&]() -> asio::awaitable<std::string> {
        // A fresh id keeps the marker apart from the messages of real streams. It is sent on the
        // client loop through the same multiplexer, behind what was queued earlier, so its arrival
        // shows that the rest has arrived.
        const ConnId id = NewConnId().value();
        EXPECT_FALSE(mux_->SendData(id, kTagData, Bytes("marker")));
        co_return id.String();
      });
  ASSERT_TRUE(WaitSent([&] { return !SentFor(marker).empty(); }));
}

std::vector<proxy::ConnStatus> FrontEnds::Statuses() {
  std::lock_guard lock(mu_);
  return statuses_;
}

bool FrontEnds::WaitStatus(const std::string& addr, bool is_new, std::int64_t type) {
  return WaitStatuses([&] {
    for (const auto& s : Statuses()) {
      // Searches the whole history, so a status that a later one has replaced still counts.
      if (s.address == addr && s.is_new == is_new && s.type == type) return true;
    }
    return false;
  });
}

std::size_t FrontEnds::ProxyCount() {
  // Read on the client loop because the multiplexer is used there, not on the test thread.
  return RunOn<std::size_t>(
      client_loop_, [&]() -> asio::awaitable<std::size_t> { co_return mux_->StreamCount(); });
}

bool FrontEnds::WaitOnClient(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  return RunOn<bool>(client_loop_, [&]() -> asio::awaitable<bool> {
    asio::steady_timer next(client_loop_.executor());
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // limit of zero. The timer wait gives the loop back to the client's coroutines, without which
    // the state could not change.
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) co_return false;
      next.expires_after(2ms);
      co_await next.async_wait(kUseTuple);
    }
    co_return true;
  });
}

void FrontEnds::ExpectRelayedAndFinished(RawConn& app, const std::string& addr, std::size_t nth,
                                         std::int64_t proxy_type, const std::string& first_data) {
  app.Send("ping");
  EXPECT_EQ(app.Read(4), "ping");
  app.Close();

  const std::string id = WaitEst(addr, nth);
  // The close travels through the client before "finish" reaches the server, so the messages are
  // read only after this wait.
  ASSERT_TRUE(WaitSent([&] { return FinishCount(id) == 1; }));
  const auto sent = SentFor(id);
  // Makes the indexing below valid: next is at most 2, so three messages are enough.
  ASSERT_GE(sent.size(), 3u);
  // nullopt expects an "est" without data: first_data, when there is any, is expected as a data
  // message of its own.
  EXPECT_EQ(sent[0].text, EstText(id, static_cast<int>(proxy_type), addr, std::nullopt));
  std::size_t next = 1;
  if (!first_data.empty()) {
    EXPECT_EQ(sent[next++].text, DataText(id, kTagData, first_data));
  }
  EXPECT_EQ(sent[next].text, DataText(id, kTagData, "ping"));
}

std::uint16_t FrontEnds::UnusedPort() {
  // The system picks a free port, and the acceptor gives it up when it is destroyed on return.
  tcp::acceptor unused(client_loop_.context(),
                       tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return unused.local_endpoint().port();
}

std::unique_ptr<RawConn> FrontEnds::SocksTo(std::uint16_t port) {
  auto c = std::make_unique<RawConn>(SocksPort());
  EXPECT_TRUE(c->ok());
  c->Send(Greeting());
  // The length is given because the second byte is zero, and a plain literal would end there. The
  // reply is version 5 with method 0, no authentication.
  EXPECT_EQ(c->Read(2), std::string("\x05\x00", 2));
  c->Send(Ipv4Request(port));
  // Reads exactly the ten bytes of the reply, so the caller's next Read starts with relayed data.
  EXPECT_EQ(c->Read(kSocksOk.size()), kSocksOk);
  return c;
}

// ---- the scripted tunnel server -------------------------------------------------------------

void ScriptedTunnel::StartScripted(ScriptedWsServer::Script script, StackOptions o) {
  // server_ stays null here, so SentMessages and the helpers built on it, such as WaitEst and
  // Drain, cannot be used with a scripted server.
  peer_ = std::make_unique<ScriptedWsServer>(server_loop_.executor(), std::move(script));
  StartClient(peer_->Url(), o);
}

void ScriptedTunnel::TearDown() {
  // The client must be down before its peer is destroyed. FrontEnds::TearDown calls StopClient
  // again, which then finds nothing left to close.
  StopClient();
  peer_.reset();
  FrontEnds::TearDown();
}

asio::awaitable<std::string> ScriptedTunnel::Handshake(ServerWs& ws) {
  co_await SendText(ws, std::string(kServerVersion));
  // Read and dropped, so that the next text is the first tunnel message.
  co_await ReadText(ws);  // the client's record
  auto est = co_await ReadText(ws);
  auto msg = DecodeEnvelope(est);
  // An empty id tells the script that the text was not a valid envelope; the message type is not
  // checked.
  co_return msg ? msg->id : std::string();
}

}  // namespace vantrel::testing

// Loopback tests of the local HTTP server: answers and keep-alive, take-over with the body read
// afterwards, refused requests, clients that break off, graceful shutdown, listening errors and
// the retry of accept after descriptor exhaustion.
#include "net/http_server.hpp"

#include "common/event_loop.hpp"
#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::net {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // bound of every wait for an event
// Completes an operation with a tuple of error code and result instead of throwing, so a handler
// can treat the client's close as a normal end: `auto [ec, n]` followed by `if (ec) break;`.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return text;
}

// When there is no line break, find gives npos and substr returns the whole text, so an empty
// response compares as "" and the check fails readably.
std::string StatusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

// Keeps the line break of the last field (the + 2), so a search for "Name: value\r\n" also matches
// when that field is the last one. Expects a response that contains the blank line, as
// TakeResponse returns.
std::string Head(const std::string& response) {
  return response.substr(0, response.find("\r\n\r\n") + 2);
}

std::string BodyOf(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// A client on a plain blocking socket; every read waits at most kWait (poll).
class RawClient {
 public:
  // Creates the socket without connecting, for tests that need the descriptor early or expect the
  // connect to fail.
  RawClient() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  // Uses EXPECT and not ASSERT, because ASSERT returns from the function and a constructor does
  // not allow that.
  explicit RawClient(std::uint16_t port) : RawClient() { EXPECT_TRUE(Connect(port)); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { Close(); }

  int fd() const { return fd_; }

  // Succeeds as soon as the kernel has put the connection in the listen queue; the server need not
  // have accepted it yet. The tests of the connection cap and of the accept retry depend on this.
  bool Connect(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  // Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a connection
  // the server has closed into an error return; otherwise SIGPIPE would end the whole test
  // process. An error just stops the sending, and the test notices it by what it then reads.
  void Send(std::string_view data) {
    while (!data.empty()) {
      const auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // May be called repeatedly: the -1 keeps the destructor from closing the number a second time,
  // when it might already belong to another descriptor of this process.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until `done(received)` holds; false when the peer closed or the wait ran out first.
  bool ReadUntil(const std::function<bool(const std::string&)>& done) {
    // One deadline covers all the polls of this call, so a peer that trickles single bytes cannot
    // stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // The predicate is asked before the socket is touched. Bytes left from an earlier read can
    // therefore satisfy it at once, even after the peer has closed, and it is asked once more
    // after eof_ is set, which WaitClosed needs.
    while (!done(received_)) {
      if (eof_) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Must return here, since poll takes a negative timeout as "wait without end".
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[65536];
      const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      // A reset (n < 0) counts as the end of the connection just like an orderly close (n == 0).
      if (n <= 0) {
        eof_ = true;
      } else {
        received_.append(chunk, static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  bool ReadUntilContains(std::string_view text) {
    return ReadUntil([&](const std::string& got) { return got.find(text) != std::string::npos; });
  }

  // True when the peer closes the connection within the wait.
  bool WaitClosed() {
    // Keeps reading and storing until the end, so afterwards received() holds whatever came before
    // the close and can be compared as a whole.
    ReadUntil([this](const std::string&) { return eof_; });
    return eof_;
  }

  // Reads one complete response (framed by Content-Length, none for HEAD) and removes it from
  // what was received; "" when none arrives.
  std::string TakeResponse(bool head = false) {
    // Written by the predicate on each call; when ReadUntil succeeds it holds the size of the
    // first complete response, counted from the start of received_.
    std::size_t total = 0;
    const bool ok = ReadUntil([&](const std::string& got) {
      const auto end = got.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      // Cut after the line break of the last field and lowered, so the field name matches in any
      // case. The leading "\r\n" in the search below ties the match to the start of a line.
      const std::string header = Lower(got.substr(0, end + 2));
      std::size_t length = 0;
      const auto at = header.find("\r\ncontent-length:");
      // 17 is the length of "\r\ncontent-length:"; stoul skips the space and stops at the line
      // break, so "Content-Length: 2" gives 2. An answer to HEAD announces a length but carries no
      // body, and counting it would swallow the start of the next response.
      if (at != std::string::npos && !head) length = std::stoul(header.substr(at + 17));
      total = end + 4 + length;
      return got.size() >= total;
    });
    if (!ok) {
      ADD_FAILURE() << "no complete response; received: " << received_;
      return {};
    }
    std::string response = received_.substr(0, total);
    // Bytes beyond this response stay, which lets pipelined answers be taken one after the other.
    received_.erase(0, total);
    return response;
  }

  std::string& received() { return received_; }

 private:
  int fd_;
  std::string received_;
  // Once set it stays set, and the socket is not read again.
  bool eof_ = false;
};

class FnHandler : public Handler {
 public:
  using Fn = std::function<awaitable<void>(ResponseWriter&, ServerRequest&)>;
  explicit FnHandler(Fn fn) : fn_(std::move(fn)) {}
  // Not a coroutine itself: it counts the call and passes on the awaitable that fn_ returns. The
  // count thus goes up before the handler's body runs.
  awaitable<void> Handle(ResponseWriter& w, ServerRequest& r) override {
    ++calls;
    return fn_(w, r);
  }
  // Atomic because the loop thread increments it while the test thread reads it.
  std::atomic<int> calls{0};

 private:
  // Has to outlive the coroutines it starts: a coroutine lambda reaches its captures through the
  // closure object stored here, not through its own frame.
  Fn fn_;
};

// What a handler read of a body: the bytes that came, and the failure that ended it early.
struct BodyRead {
  std::string text;
  // Empty when the body was read to its proper end.
  std::optional<Failure> failure;
};

// Reads the whole body in small pieces, so the reads cross chunk and segment boundaries.
awaitable<BodyRead> ReadAll(ServerRequest& r, std::size_t step = 7) {
  // `text` keeps what arrived before a failure, so a test can check both. With the default step of
  // 7, the 11 bytes of "hello world" need at least two reads.
  BodyRead body;
  std::vector<std::uint8_t> buf(step);
  for (;;) {
    auto n = co_await r.ReadBody(buf);
    if (!n) {
      body.failure = n.error();
      co_return body;
    }
    // A successful read of 0 bytes marks the end of the body.
    if (*n == 0) co_return body;
    body.text.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

class CapturedLog : public log::Output {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    // Records are collected, not just compared as they come, so WaitLogged also finds a text
    // logged before it was called or split over two records.
    text_ += record;
    cv_.notify_all();
  }
  bool IsTerminal() const override { return false; }
  // Whether `needle` was logged within the bound; woken by every record.
  bool WaitLogged(std::string_view needle) {
    std::unique_lock lock(mu_);
    // The predicate is checked before the first sleep, so an earlier record is not missed. The
    // lock is released while waiting, which lets the loop thread write.
    return cv_.wait_for(lock, kWait, [&] { return text_.find(needle) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// Runs the event loop on a thread of its own; the server lives on that loop.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The work guard keeps run() from returning while the loop has nothing to do yet.
    loop_ = std::thread([this] { ioc_.run(); });
  }

  void TearDown() override {
    // The order matters. The server is destroyed on the loop thread, where its operations run, and
    // that needs a running loop: after stop() the posted task would not be executed and OnLoop
    // would block.
    if (server_) OnLoop([this] { server_.reset(); });
    work_.reset();
    // Releasing the guard is not enough, because coroutines may still be suspended on sockets or
    // timers and would keep run() busy. The join comes before the members the loop uses are
    // destroyed.
    ioc_.stop();
    loop_.join();
  }

  template <class F>
  auto OnLoop(F f) -> decltype(f()) {
    // Runs `f` on the loop thread and hands back its result, or rethrows its exception, through
    // the future. Since one thread runs the loop, `f` cannot overlap a step of the server. Do not
    // call this from the loop thread: it would wait for a task that only it can run.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(ioc_, [t = std::move(task)]() mutable { t(); });
    return result.get();
  }

  template <class T>
  std::future<T> Spawn(awaitable<T> a) {
    // The coroutine runs on the loop, and the test thread waits on the future. An exception that
    // leaves the coroutine comes out of the future's get().
    return asio::co_spawn(ioc_, std::move(a), asio::use_future);
  }

  template <class T>
  static bool Ready(std::future<T>& f) {
    // Asked before get(), which has no bound and would hang the test run when a coroutine does not
    // finish.
    return f.wait_for(kWait) == std::future_status::ready;
  }

  // Starts a server on 127.0.0.1 with an ephemeral port and its accept loop.
  void Start(FnHandler::Fn fn,
             std::chrono::steady_clock::duration head_limit =
                 std::chrono::steady_clock::duration::max(),
             std::size_t max_connections = std::numeric_limits<std::size_t>::max()) {
    handler_ = std::make_shared<FnHandler>(std::move(fn));
    // Listening is done and checked before Serve starts. Port 0 lets the system pick a free port,
    // so the tests do not collide with one another; the number chosen is read back into port_.
    const Outcome<void> listening = OnLoop([this, head_limit, max_connections] {
      server_ = std::make_unique<HttpServer>(ioc_.get_executor(), handler_, head_limit,
                                             max_connections);
      return server_->Listen("127.0.0.1:0");
    });
    // The message after << is evaluated only when the check fails, so error() is not asked of a
    // success. The same holds for the checks below.
    ASSERT_TRUE(listening) << listening.error().text;
    port_ = OnLoop([this] { return server_->LocalEndpoint().port(); });
    // Becomes ready when the accept loop ends; the shutdown test reads its result.
    served_ = Spawn(server_->Serve());
  }

  // Declared first because work_ is initialised from it, and so destroyed last of the fixture's
  // members.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::thread loop_;
  std::shared_ptr<FnHandler> handler_;
  std::unique_ptr<HttpServer> server_;
  std::future<Failure> served_;
  std::uint16_t port_ = 0;
};

// Answers with a description of what the handler saw.
awaitable<void> Describe(ResponseWriter& w, ServerRequest& r) {
  // Returns without a reply, leaving it to the server to answer; the first test expects an empty
  // 200.
  if (r.target() == "/silent") co_return;
  // The body is read to its end before the reply, which is what allows the connection to be kept.
  // An unread body makes the server close it.
  auto body = co_await ReadAll(r);
  std::string text = "method=" + r.method() + " target=" + r.target() + " proto=" + r.proto() +
                     " host=" + r.host() + " fields=";
  for (const auto& f : r.fields()) text += "[" + f.name + ": " + f.value + "]";
  // A body that failed shows up as the bytes received followed by " error".
  text += " body=" + body.text + (body.failure ? " error" : "");
  co_await w.Reply(200, "text/plain", text);
}

TEST_F(HttpServerTest, AnswersRequestsAndKeepsTheConnectionAlive) {
  Start(Describe);
  RawClient client(port_);
  // Pipelined in one write: each request is parsed from what the previous one left behind.
  client.Send(
      "GET /first HTTP/1.1\r\nHost: example.test\r\nX-One: 1\r\n\r\n"
      "POST /echo?x=1 HTTP/1.1\r\nHost: example.test\r\nX-One: 1\r\nx-two: a\r\nX-One: 2\r\n"
      "Content-Length: 11\r\n\r\nhello world"
      "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"
      "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /silent HTTP/1.1\r\nHost: h\r\n\r\n");

  const std::string first = client.TakeResponse();
  EXPECT_EQ(StatusLine(first), "HTTP/1.1 200 OK");
  EXPECT_NE(Head(first).find("Content-Type: text/plain\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(first),
            "method=GET target=/first proto=HTTP/1.1 host=example.test fields=[X-One: 1] body=");
  // Fields of the same name come out together in their order of arrival, at the place of the first
  // one: X-One, x-two, X-One is seen as X-One, X-One, x-two. Host is reported by host() and is not
  // among the fields.
  EXPECT_EQ(BodyOf(client.TakeResponse()),
            "method=POST target=/echo?x=1 proto=HTTP/1.1 host=example.test "
            "fields=[X-One: 1][X-One: 2][x-two: a][Content-Length: 11] body=hello world");
  // The chunks of 5 and 6 bytes arrive as the 11 bytes "hello world", without the chunk framing.
  EXPECT_EQ(BodyOf(client.TakeResponse()),
            "method=POST target=/c proto=HTTP/1.1 host=h fields=[Transfer-Encoding: chunked] "
            "body=hello world");
  // The flag is needed here: the response announces 57 bytes that are not sent, and the next bytes
  // on the connection belong to the answer to /silent.
  const std::string head = client.TakeResponse(/*head=*/true);
  EXPECT_EQ(StatusLine(head), "HTTP/1.1 200 OK");
  const std::string head_text = "method=HEAD target=/h proto=HTTP/1.1 host=h fields= body=";
  EXPECT_NE(head.find("Content-Length: " + std::to_string(head_text.size()) + "\r\n"),
            std::string::npos)
      << head;
  const std::string silent = client.TakeResponse();
  EXPECT_EQ(StatusLine(silent), "HTTP/1.1 200 OK");
  EXPECT_NE(silent.find("Content-Length: 0\r\n"), std::string::npos) << silent;
  EXPECT_EQ(handler_->calls, 5);

  // HTTP/1.0 closes after the answer unless it asks for keep-alive.
  client.Send("GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const std::string kept = client.TakeResponse();
  EXPECT_NE(kept.find("Connection: keep-alive\r\n"), std::string::npos) << kept;
  // Has no Host field, which the server accepts for HTTP/1.0; the same request as HTTP/1.1 is
  // refused with 400.
  client.Send("GET /old2 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(BodyOf(client.TakeResponse()),
            "method=GET target=/old2 proto=HTTP/1.0 host= fields= body=");
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(client.received(), "");
}

TEST_F(HttpServerTest, ConnectionsThatNeverCompleteARequestHeadAreClosedAfterTheLimit) {
  Start(Describe, 300ms);
  RawClient idle(port_);  // answered once, then silent on a kept-alive connection
  idle.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StatusLine(idle.TakeResponse()), "HTTP/1.1 200 OK");
  RawClient slow_body(port_);  // a whole head: its body may take longer than the limit
  slow_body.Send("POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n");
  RawClient cut(port_);
  cut.Send("GET /cut HTTP/1.1\r\nHost: h\r\n");

  // `cut` connected after slow_body had sent its head, so once `cut` is closed for its incomplete
  // head, slow_body has also been open for longer than the 300 ms.
  EXPECT_TRUE(cut.WaitClosed());
  // An incomplete head is closed without any answer.
  EXPECT_EQ(cut.received(), "");
  EXPECT_TRUE(idle.WaitClosed());
  // Past the limit by now, yet the request whose head came whole is still served.
  slow_body.Send("hello");
  EXPECT_EQ(BodyOf(slow_body.TakeResponse()),
            "method=POST target=/b proto=HTTP/1.1 host=h fields=[Content-Length: 5] body=hello");
}

TEST_F(HttpServerTest, AnAnswerTheClientDoesNotTakeWithinTheLimitClosesTheConnection) {
  // 64 << 20 is 67,108,864 bytes.
  constexpr std::size_t kBig = 64 << 20;  // far more than the kernel buffers hold
  std::promise<bool> sent;
  Start(
      [&sent](ResponseWriter& w, ServerRequest&) -> awaitable<void> {
        const auto replied = co_await w.Reply(200, "text/plain", std::string(kBig, 'b'));
        sent.set_value(static_cast<bool>(replied));
      },
      300ms);
  RawClient stuck(port_);
  stuck.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  auto done = sent.get_future();
  // Waits for the handler before reading anything. WaitClosed drains the socket, so calling it
  // first would make room for the answer and remove the stall under test.
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready) << "the answer is held for ever";
  EXPECT_FALSE(done.get());
  EXPECT_TRUE(stuck.WaitClosed());
  // What was received includes the response head, and even so it stays below the size of the body
  // alone.
  EXPECT_LT(stuck.received().size(), kBig);
}

TEST_F(HttpServerTest, PastTheCapNewConnectionsWaitUntilOneEnds) {
  // No time limit, so the idle connections are not closed by it, and at most 2 connections at
  // once.
  Start(Describe, std::chrono::steady_clock::duration::max(), 2);
  auto first = std::make_unique<RawClient>(port_);
  RawClient second(port_);
  first->Send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n");
  second.Send("GET /2 HTTP/1.1\r\nHost: h\r\n\r\n");
  // Reading both answers proves that both connections were accepted. Being kept alive, they go on
  // filling the cap.
  EXPECT_EQ(StatusLine(first->TakeResponse()), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(second.TakeResponse()), "HTTP/1.1 200 OK");
  RawClient third(port_);  // in the listen queue: connected, not yet accepted
  third.Send("GET /3 HTTP/1.1\r\nHost: h\r\n\r\n");
  pollfd p{third.fd(), POLLIN, 0};
  // poll returns 0 when the 200 ms pass with nothing to read.
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "answered past the cap";
  EXPECT_EQ(handler_->calls, 2);
  first.reset();
  // The request was sent while the connection was still queued; its bytes waited in the kernel and
  // are answered once a place is free.
  EXPECT_EQ(BodyOf(third.TakeResponse()),
            "method=GET target=/3 proto=HTTP/1.1 host=h fields= body=");
}

TEST_F(HttpServerTest, SendsContinueWhenTheHandlerReadsTheBody) {
  Start(Describe);
  RawClient client(port_);
  client.Send("PUT /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  ASSERT_TRUE(client.ReadUntilContains("\r\n\r\n"));
  EXPECT_EQ(client.received(), "HTTP/1.1 100 Continue\r\n\r\n");
  // The interim response must go first: it ends in a blank line and has no Content-Length, so
  // TakeResponse would take it for the complete answer.
  client.received().clear();
  client.Send("abcde");
  EXPECT_NE(BodyOf(client.TakeResponse()).find("body=abcde"), std::string::npos);
}

struct CloseCase {
  const char* name;
  const char* request;
  // Covers both signs together: the "Connection: close" field in the answer and the actual close.
  bool closes;
};

TEST_F(HttpServerTest, AnswerDecidesWhetherTheConnectionStays) {
  // The handler does not read the body, so "body left unread" leaves its 4 bytes on the
  // connection. The fields it passes are wrong on purpose: a line break inside a value and a
  // length of 999 for a body of 2 bytes.
  Start([](ResponseWriter& w, ServerRequest& r) -> awaitable<void> {
    std::vector<HeaderField> fields = {{"Content-Type", "text/plain"},
                                       {"X-Note", "a\r\nX-Injected: 1"},
                                       {"Content-Length", "999"}};
    if (r.target() == "/close") fields.push_back({"Connection", "close"});
    co_await w.Reply(403, std::move(fields), "no");
  });
  const CloseCase cases[] = {
      {"body read to the end", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"body left unread", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody", true},
      {"handler asks to close", "GET /close HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"client asks to close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    client.Send(c.request);
    const std::string response = client.TakeResponse();
    EXPECT_EQ(StatusLine(response), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(BodyOf(response), "no");
    EXPECT_NE(response.find("Content-Length: 2\r\n"), std::string::npos) << response;
    // The server states the real length itself and drops the one from the handler.
    EXPECT_EQ(response.find("999"), std::string::npos) << response;
    // The text after the line break in X-Note must not become a field line of its own.
    EXPECT_EQ(response.find("\r\nX-Injected"), std::string::npos) << response;
    EXPECT_EQ(response.find("Connection: close\r\n") != std::string::npos, c.closes) << response;
    if (c.closes) {
      EXPECT_TRUE(client.WaitClosed());
    } else {
      // A second answer on the same connection shows that it really stayed open.
      client.Send(c.request);
      EXPECT_EQ(StatusLine(client.TakeResponse()), "HTTP/1.1 403 Forbidden");
    }
  }
}

// Filled by the handler on a loop thread and read by the test thread. Setting `done` and waiting
// for it orders the two, so the other members need no lock.
struct TakeOverSeen {
  RequestUrl url;
  bool second_take_over_empty = false;
  bool reply_refused = false;
  std::string body;
  std::optional<Failure> body_err;
  std::string buffered_after_body;
  std::promise<void> done;  // the handler's writes above happen before this is set
};

// Writes `text` on the raw socket of a taken-over connection.
awaitable<void> WriteRaw(TakenConnection& conn, std::string_view text) {
  // A failed write is ignored here; the test sees it as missing text. `text` is only a view: a
  // temporary string passed to it lives until the caller's co_await expression ends, so await the
  // call directly and do not store the awaitable.
  co_await asio::async_write(conn.Socket(), asio::buffer(text), kUseTuple);
}

TEST_F(HttpServerTest, TakenOverConnectionCarriesRawBytesAndTheBodyStaysReadable) {
  TakeOverSeen seen;
  Start([&seen](ResponseWriter& w, ServerRequest& r) -> awaitable<void> {
    TakenConnection conn = w.TakeOver();
    seen.url = r.url();
    // The connection can be taken once; a second call gives an empty object.
    seen.second_take_over_empty = !w.TakeOver();
    // Refused after the take-over. The comparison of everything the client received also proves
    // that nothing of "late" was sent.
    const auto late = co_await w.Reply(200, "text/plain", "late");
    seen.reply_refused = !late;
    co_await WriteRaw(conn, "RAW:" + r.target() + "\n");
    // The client sends the rest of the chunked body only after it saw the line above.
    auto body = co_await ReadAll(r);
    seen.body = body.text;
    seen.body_err = body.failure;
    co_await WriteRaw(conn, "|" + body.text + "|");
    // What follows the body is the handler's, raw: the server parses no further request.
    // Whatever the server read past the body comes first, then the socket.
    const auto buffered = conn.TakeBuffered();
    seen.buffered_after_body.assign(buffered.begin(), buffered.end());
    std::string after = seen.buffered_after_body;
    // Small on purpose, so the text that follows the body takes several reads when it comes from
    // the socket.
    std::array<char, 5> buf{};
    while (after.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await conn.Socket().async_read_some(asio::buffer(buf), kUseTuple);
      if (ec) break;
      after.append(buf.data(), n);
    }
    EXPECT_TRUE(conn.TakeBuffered().empty()) << "buffered bytes are given once";
    co_await WriteRaw(conn, "AFTER:" + after);
    conn.Close();
    seen.done.set_value();
  });

  RawClient client(port_);
  // The first chunk arrives together with the header, so the server has read it already.
  client.Send(
      "POST http://target.test:8080/up?q=1 HTTP/1.1\r\nHost: target.test:8080\r\n"
      "Transfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n");
  ASSERT_TRUE(client.ReadUntilContains("\n"));
  EXPECT_EQ(client.received(), "RAW:http://target.test:8080/up?q=1\n");
  // The rest of the body and what follows it go out in one write, so the server may read beyond
  // the end of the body. The chunks of 4 and 5 bytes make up the 9 of "Wikipedia".
  client.Send("5\r\npedia\r\n0\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(client.WaitClosed());

  EXPECT_EQ(client.received(), "RAW:http://target.test:8080/up?q=1\n|Wikipedia|"
                               "AFTER:GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  // The client saw the close before the handler's last write to `seen` may have happened.
  ASSERT_EQ(seen.done.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(seen.body, "Wikipedia");
  EXPECT_FALSE(seen.body_err) << seen.body_err->text;
  EXPECT_TRUE(seen.second_take_over_empty);
  EXPECT_TRUE(seen.reply_refused);
  EXPECT_EQ(seen.url.scheme, "http");
  EXPECT_EQ(seen.url.host, "target.test:8080");
  EXPECT_EQ(seen.url.port, "8080");
  EXPECT_EQ(seen.url.path, "/up");
  EXPECT_EQ(seen.url.query, "q=1");
  // "GET /next" did not become a second request.
  EXPECT_EQ(handler_->calls, 1);
}

// The rest of a moved connection's life, on the loop it moved to: the body, then what followed it.
awaitable<void> ServeMoved(TakenConnection conn, ServerRequest r, EventLoop& there,
                           TakeOverSeen& seen) {
  // `conn` and `r` are parameters by value, so the coroutine's frame owns them after the handler
  // has returned. `there` and `seen` are references, and the test has to keep both alive until
  // `done` is set.
  EXPECT_TRUE(there.InLoopThread());
  co_await WriteRaw(conn, "MOVED\n");
  auto body = co_await ReadAll(r);
  seen.body = body.text;
  seen.body_err = body.failure;
  // What followed the body: whatever the server had read of it first, then the socket.
  const auto buffered = conn.TakeBuffered();
  std::string after(buffered.begin(), buffered.end());
  std::array<char, 4> buf{};
  // Four is the length of "rest", the text the client sends behind the body.
  while (after.size() < 4) {
    auto [ec, n] = co_await conn.Socket().async_read_some(asio::buffer(buf), kUseTuple);
    if (ec) break;
    after.append(buf.data(), n);
  }
  seen.buffered_after_body = after;
  co_await WriteRaw(conn, "|" + body.text + "|" + after);
  co_await conn.CloseGracefully();
  seen.done.set_value();
}

TEST_F(HttpServerTest, ATakenOverConnectionMovedToAnotherLoopKeepsItsBodyAndBufferedBytes) {
  EventLoop there;
  TakeOverSeen seen;
  Start([&](ResponseWriter& w, ServerRequest& r) -> awaitable<void> {
    TakenConnection taken = w.TakeOver();
    // The request is passed along so that its body reads move to the other loop together with the
    // socket.
    auto moved = taken.MoveTo(there.executor(), &r);
    EXPECT_TRUE(moved) << moved.error().text;
    EXPECT_FALSE(taken) << "the moved-from object is empty";
    EXPECT_FALSE(taken.MoveTo(there.executor())) << "nothing left to move";
    if (!moved) co_return;
    // Detached: the handler returns at once, while ServeMoved goes on alone on the other loop and
    // reports through seen.done.
    asio::co_spawn(there.executor(), ServeMoved(*std::move(moved), std::move(r), there, seen),
                   asio::detached);
  });

  RawClient client(port_);
  // Part of the chunked body comes with the head: the server has read it before the move.
  client.Send(
      "POST http://target.test/up HTTP/1.1\r\nHost: target.test\r\n"
      "Transfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\nped");
  ASSERT_TRUE(client.ReadUntilContains("MOVED\n"));
  // "ia" completes the 5-byte chunk of which "ped" came with the head, so one chunk is read partly
  // before and partly after the move.
  client.Send("ia\r\n0\r\n\r\nrest");
  ASSERT_TRUE(client.ReadUntilContains("rest"));
  // Comes before the wait for `done`, which is set only after CloseGracefully has returned.
  client.Close();
  ASSERT_EQ(seen.done.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(seen.body, "Wikipedia");
  EXPECT_FALSE(seen.body_err) << seen.body_err->text;
  EXPECT_EQ(seen.buffered_after_body, "rest");
  // The server let the connection go: a shutdown does not wait for it.
  auto shut = Spawn(server_->Shutdown());
  EXPECT_TRUE(Ready(shut));
}

TEST_F(HttpServerTest, BytesAfterAConnectHeadAreHandedToTheHandlerOnTakeOver) {
  std::promise<std::string> got;
  Start([&got](ResponseWriter& w, ServerRequest& r) -> awaitable<void> {
    TakenConnection conn = w.TakeOver();
    const auto early = conn.TakeBuffered();
    // For CONNECT the host is the target with its port. What follows the head is not a body, so it
    // is found in the buffered bytes.
    got.set_value(r.method() + " " + r.url().host + " " + std::string(early.begin(), early.end()));
    co_await WriteRaw(conn, "done");
    conn.Close();
  });
  RawClient client(port_);
  // Sent in one piece: the TLS hello of a client that does not wait for the answer.
  client.Send("CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n\r\nhello");
  auto seen = got.get_future();
  ASSERT_EQ(seen.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(seen.get(), "CONNECT origin.test:443 hello");
  ASSERT_TRUE(client.WaitClosed());
  EXPECT_EQ(client.received(), "done");
}

struct RefusedCase {
  const char* name;
  // A std::string because one case contains a zero byte, at which a plain C string would end; that
  // case gives its length of 8 explicitly.
  std::string request;
  const char* status_line;
};

TEST_F(HttpServerTest, RefusesMalformedRequestsAndCloses) {
  Start(Describe);
  const RefusedCase cases[] = {
      {"garbage", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"binary", std::string("\x00\x01\x02\xff\r\n\r\n", 8), "HTTP/1.1 400 Bad Request"},
      {"field without colon", "GET / HTTP/1.1\r\nHost: h\r\nNo colon\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"relative target", "GET foo HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad port in target", "GET http://h:x/ HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad content length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"version 2", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"bad version", "GET / HTTX/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"header over 1 MiB",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string((1 << 20) + 100, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      // Fields too large for the parser's field container, far below the 1 MiB head limit.
      {"field value of 65,534 bytes",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(65534, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"field name of 70,000 bytes",
       "GET / HTTP/1.1\r\nHost: h\r\n" + std::string(70000, 'n') + ": v\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"Host value of 65,534 bytes",
       "GET / HTTP/1.1\r\nHost: " + std::string(65534, 'h') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    client.Send(c.request);
    const std::string response = client.TakeResponse();
    EXPECT_EQ(StatusLine(response), c.status_line);
    EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos) << response;
    EXPECT_TRUE(client.WaitClosed());
  }
  // Refusals are answered by the server itself, without a call of the handler.
  EXPECT_EQ(handler_->calls, 0);

  // A fresh connection shows that the refusals left the accept loop working.
  RawClient good(port_);
  good.Send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StatusLine(good.TakeResponse()), "HTTP/1.1 200 OK");
}

TEST_F(HttpServerTest, LargestFieldsTheParserHoldsReachTheHandler) {
  std::promise<std::size_t> seen;
  Start([&seen](ResponseWriter& w, ServerRequest& r) -> awaitable<void> {
    const auto values = r.Values("X-Big");
    // An absent field is reported as size 0, so the comparison fails instead of front() being
    // called on an empty vector, which is undefined.
    seen.set_value(values.empty() ? 0 : values.front().size());
    co_await w.Reply(200, "text/plain", "ok");
  });
  RawClient client(port_);
  // The limit lies between two neighbouring sizes: a value of 65,533 bytes passes here, while one
  // of 65,534 is answered with 431 in the test above.
  client.Send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(65533, 'a') + "\r\n\r\n");
  EXPECT_EQ(StatusLine(client.TakeResponse()), "HTTP/1.1 200 OK");
  auto got = seen.get_future();
  ASSERT_EQ(got.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(got.get(), 65533u);
}

TEST_F(HttpServerTest, OversizedTrailerFailsTheBodyReadOnly) {
  std::promise<BodyRead> upload;
  Start([&upload](ResponseWriter& w, ServerRequest& r) -> awaitable<void> {
    auto body = co_await ReadAll(r);
    // Has to be worked out before `body` is moved into the promise.
    const bool failed = body.failure.has_value();
    // Restricted to /upload because a promise can be set once; the later request to "/" would
    // otherwise make set_value throw.
    if (r.target() == "/upload") upload.set_value(std::move(body));
    co_await w.Reply(failed ? 400 : 200, "text/plain", failed ? "bad body" : "ok");
  });
  RawClient client(port_);
  client.Send("POST /upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
              "5\r\nhello\r\n0\r\nX-Trailer: " + std::string(70000, 't') + "\r\n\r\n");
  auto result = upload.get_future();
  ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
  const auto body = result.get();
  // The data before the trailer is delivered in full; the failure takes the place of the normal
  // end of the body.
  EXPECT_EQ(body.text, "hello");
  EXPECT_TRUE(body.failure);
  EXPECT_EQ(StatusLine(client.TakeResponse()), "HTTP/1.1 400 Bad Request");

  RawClient good(port_);
  good.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(BodyOf(good.TakeResponse()), "ok");
}

TEST_F(HttpServerTest, ClientBreakingOffEndsOnlyItsOwnConnection) {
  std::promise<BodyRead> upload;
  Start([&upload](ResponseWriter& w, ServerRequest& r) -> awaitable<void> {
    auto body = co_await ReadAll(r);
    if (r.target() == "/upload") upload.set_value(body);
    co_await w.Reply(200, "text/plain", "ok");
  });

  {
    RawClient half_header(port_);
    half_header.Send("GET / HTTP/1.1\r\nHo");
  }
  {
    RawClient half_body(port_);
    // Sends 10 of the 100 announced bytes, and the end of the block closes the socket. The handler
    // therefore gets these 10 bytes and then a failure.
    half_body.Send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n0123456789");
  }
  auto result = upload.get_future();
  ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
  const auto body = result.get();
  EXPECT_EQ(body.text, "0123456789");
  EXPECT_TRUE(body.failure);

  RawClient good(port_);
  good.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(BodyOf(good.TakeResponse()), "ok");
  // The upload and the last request; the half header did not reach the handler.
  EXPECT_EQ(handler_->calls, 2);
}

TEST_F(HttpServerTest, ShutdownClosesIdleWaitsForActiveAndLeavesTakenOver) {
  // Serves as an event, not as a clock: it does not expire by itself, and cancelling it ends the
  // wait. The handler receives the cancellation as an error code in the tuple and goes on to its
  // reply.
  asio::steady_timer gate(ioc_, asio::steady_timer::time_point::max());
  std::promise<void> slow_entered;
  std::promise<void> taken;
  std::promise<void> taken_done;
  Start([&](ResponseWriter& w, ServerRequest& r) -> awaitable<void> {
    if (r.target() == "/slow") {
      slow_entered.set_value();
      co_await gate.async_wait(kUseTuple);
      co_await w.Reply(200, "text/plain", "slow done");
    } else if (r.url().path == "/take") {
      TakenConnection conn = w.TakeOver();
      taken.set_value();
      std::array<char, 64> buf{};
      for (;;) {
        auto [ec, n] = co_await conn.Socket().async_read_some(asio::buffer(buf), kUseTuple);
        if (ec) break;
        co_await WriteRaw(conn, "echo:" + std::string(buf.data(), n));
      }
      conn.Close();
      taken_done.set_value();
    } else {
      co_await w.Reply(200, "text/plain", "ok");
    }
  });

  RawClient idle(port_);
  idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(BodyOf(idle.TakeResponse()), "ok");
  RawClient connected_only(port_);
  RawClient slow(port_);
  slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  // Ensures that the request is in progress when the shutdown starts; otherwise the connection
  // could still be idle and be closed.
  ASSERT_EQ(slow_entered.get_future().wait_for(kWait), std::future_status::ready);
  RawClient owned(port_);
  // The target is in absolute form, so target() is the whole URL and the handler has to match on
  // url().path instead.
  owned.Send("GET http://x/take HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(taken.get_future().wait_for(kWait), std::future_status::ready);

  // Not waited for yet, because it stays pending until the slow request has been answered.
  auto shut = Spawn(server_->Shutdown());
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(connected_only.WaitClosed());
  ASSERT_TRUE(Ready(served_));
  const Failure served = served_.get();
  EXPECT_EQ(served.code, Errc::server_closed);
  EXPECT_EQ(served.text, "http: Server closed");
  RawClient late;
  // The listening socket is closed, so the connect itself fails.
  EXPECT_FALSE(late.Connect(port_));

  // The request in progress holds the shutdown up until it is answered.
  EXPECT_EQ(shut.wait_for(0s), std::future_status::timeout);
  // Posted because a timer must not be used from two threads at once. The handler starts its wait
  // in the same loop step that sets slow_entered, so the cancel runs after it and finds a wait to
  // end.
  asio::post(ioc_, [&gate] { gate.cancel(); });
  const std::string response = slow.TakeResponse();
  EXPECT_EQ(BodyOf(response), "slow done");
  EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos) << response;
  EXPECT_TRUE(slow.WaitClosed());
  slow.Close();  // ends the server's wait for the client's side of the close
  ASSERT_TRUE(Ready(shut));

  // The taken-over connection outlives the shutdown.
  owned.Send("ping");
  EXPECT_TRUE(owned.ReadUntilContains("echo:ping"));
  owned.Close();
  // The handler uses promises local to this test, so it must have finished with them before the
  // test returns.
  EXPECT_EQ(taken_done.get_future().wait_for(kWait), std::future_status::ready);
}

TEST_F(HttpServerTest, ShutdownBeforeServeAndTwice) {
  auto handler = std::make_shared<FnHandler>(Describe);
  OnLoop([&] { server_ = std::make_unique<HttpServer>(ioc_.get_executor(), handler); });
  // Without Listen: Serve refuses, Shutdown completes.
  auto unlistened = Spawn(server_->Serve());
  ASSERT_TRUE(Ready(unlistened));
  EXPECT_EQ(unlistened.get().text, "http: server is not listening");

  // The refused Serve did not spoil the server: it can still be told to listen.
  ASSERT_TRUE(OnLoop([&] { return server_->Listen("127.0.0.1:0"); }));
  auto first = Spawn(server_->Shutdown());
  ASSERT_TRUE(Ready(first));
  auto second = Spawn(server_->Shutdown());
  ASSERT_TRUE(Ready(second));
  // After a shutdown the state is final: Serve and Listen both report server_closed, although
  // Listen had succeeded earlier.
  auto served = Spawn(server_->Serve());
  ASSERT_TRUE(Ready(served));
  EXPECT_EQ(served.get().code, Errc::server_closed);
  EXPECT_EQ(OnLoop([&] { return server_->Listen("127.0.0.1:0"); }).error().code,
            Errc::server_closed);

  OnLoop([&] { server_ = std::make_unique<HttpServer>(ioc_.get_executor(), handler); });
  auto never_listened = Spawn(server_->Shutdown());
  ASSERT_TRUE(Ready(never_listened));
}

bool Ipv6LoopbackWorks() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // Creating the socket can succeed on a host without an IPv6 loopback address, so the bind is
  // what decides. Port 0 avoids a clash with a port in use.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST_F(HttpServerTest, ListenAcceptsAddressFormsAndReportsErrorsAtOnce) {
  auto handler = std::make_shared<FnHandler>(Describe);
  // Each call uses a server of its own that is destroyed on the loop before the result is
  // returned, so the port is released again. The reference to `addr` stays valid because OnLoop
  // blocks until the lambda is done.
  const auto listen = [&](std::string addr) {
    return OnLoop([&] {
      HttpServer server(ioc_.get_executor(), handler);
      const Outcome<void> listening = server.Listen(addr);
      return std::make_pair(listening, server.LocalEndpoint());
    });
  };
  for (const std::string addr : {"127.0.0.1:0", ":0", "localhost:0", "127.0.0.1:"}) {
    const auto [listening, ep] = listen(addr);
    EXPECT_TRUE(listening) << addr << ": " << listening.error().text;
    EXPECT_NE(ep.port(), 0) << addr;
  }
  EXPECT_TRUE(listen(":0").second.address().is_unspecified());
  if (Ipv6LoopbackWorks()) {
    const auto [listening, ep] = listen("[::1]:0");
    EXPECT_TRUE(listening) << listening.error().text;
    EXPECT_EQ(ep.address().to_string(), "::1");
  }
  // In turn: no port, a port above 65535, a service name instead of a number, a missing closing
  // bracket, an IPv6 address without brackets, and text between the bracket and the colon.
  for (const std::string addr :
       {"127.0.0.1", "127.0.0.1:65536", "127.0.0.1:http", "[::1:0", "::1:0", "[::1]x:0"}) {
    EXPECT_FALSE(listen(addr).first) << addr;
  }

  // ":port" listens on every interface, so the IPv4 loopback reaches it too.
  Start(Describe);
  // A blocking connect on the loop thread works here, since the kernel completes it from the
  // listen queue without an accept by the server.
  const std::uint16_t all_port = OnLoop([&] {
    HttpServer all(ioc_.get_executor(), handler);
    EXPECT_TRUE(all.Listen(":0"));
    RawClient client;
    EXPECT_TRUE(client.Connect(all.LocalEndpoint().port()));
    return all.LocalEndpoint().port();
  });
  EXPECT_NE(all_port, 0);

  // A port in use fails in Listen itself.
  const Outcome<void> in_use = OnLoop([&] {
    HttpServer second(ioc_.get_executor(), handler);
    return second.Listen("127.0.0.1:" + std::to_string(port_));
  });
  ASSERT_FALSE(in_use);
  // The system's error code is passed through, and the text names the step that failed.
  EXPECT_EQ(in_use.error().code, asio::error::address_in_use) << in_use.error().text;
  EXPECT_NE(in_use.error().text.find("bind"), std::string::npos) << in_use.error().text;
}

// Restores the descriptor limit however the test leaves.
class DescriptorLimit {
 public:
  DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~DescriptorLimit() { Restore(); }
  bool Lower(rlim_t soft) {
    rlimit lowered = saved_;
    // Only the soft limit is changed. The hard limit stays as saved, so Restore may raise the soft
    // one again without privileges.
    lowered.rlim_cur = soft;
    return ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  void Restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(HttpServerTest, AcceptIsRetriedWhenDescriptorsRunOut) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers open descriptors for their own checks (a pipe per vptr check), which fails
  // while the process has none left, and they then report errors that are not there.
  GTEST_SKIP() << "descriptor exhaustion cannot be tested under the sanitizers";
#endif
  auto captured = std::make_shared<CapturedLog>();
  auto previous = log::SetOutput(captured);
  Start(Describe);

  RawClient client;  // its descriptor exists before the limit drops
  // The lowest free descriptor becomes the limit, so the server's accept has none left.
  const int probe = ::fcntl(client.fd(), F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  {
    DescriptorLimit limit;
    ASSERT_TRUE(limit.Lower(static_cast<rlim_t>(probe)));
    // Needs no new descriptor in the client, and the kernel completes the connection although the
    // server cannot accept it.
    ASSERT_TRUE(client.Connect(port_));
    // Waits inside the block so that the limit stays low until the failed accept has been logged.
    EXPECT_TRUE(captured->WaitLogged("http: accept error, retrying"));
  }
  client.Send("GET /retried HTTP/1.1\r\nHost: h\r\n\r\n");
  // The connection stayed in the listen queue through the failure and is served by a later
  // attempt.
  EXPECT_NE(BodyOf(client.TakeResponse()).find("target=/retried"), std::string::npos);
  log::SetOutput(previous);
}

TEST(ServerRequest, MadeWithoutAConnection) {
  ServerRequest r("GET", "http://h:81/p", "HTTP/1.1", "h:81", {{"A", "1"}, {"b", "2"}, {"a", "3"}});
  EXPECT_EQ(r.url().host, "h:81");
  // Names are compared without regard to case, and the values keep their order: "A" and "a" match
  // and give 1 and 3, "b" is left out.
  EXPECT_EQ(r.Values("a"), (std::vector<std::string_view>{"1", "3"}));
  EXPECT_TRUE(r.Values("c").empty());
  asio::io_context ioc;
  std::array<std::uint8_t, 8> buf{};
  auto read = asio::co_spawn(ioc, r.ReadBody(buf), asio::use_future);
  // Returns by itself once the coroutine has ended, as there is no work guard here. Without a
  // connection the body reads as empty.
  ioc.run();
  const auto got = read.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
}

struct TargetCase {
  const char* method;
  const char* target;
  RequestUrl want;
};

TEST(ParseRequestTarget, SplitsTheFormsOfTarget) {
  // `host` keeps the port and the brackets, `hostname` has neither: "[2001:db8::1]:8080" and
  // "2001:db8::1". The scheme is lowered, the host keeps its case, and user data before the @ is
  // dropped. The method counts too: "name:80" with GET is read as scheme and opaque part, whereas
  // CONNECT reads host and port.
  const TargetCase cases[] = {
      {"GET", "http://example.com", {"http", "", "example.com", "example.com", "", "", "", false}},
      {"GET",
       "http://example.com:8080/a/b?x=1&y",
       {"http", "", "example.com:8080", "example.com", "8080", "/a/b", "x=1&y", true}},
      {"GET",
       "HTTPS://Example.COM/",
       {"https", "", "Example.COM", "Example.COM", "", "/", "", false}},
      {"GET", "http://[::1]/", {"http", "", "[::1]", "::1", "", "/", "", false}},
      {"GET",
       "http://[2001:db8::1]:8080/p",
       {"http", "", "[2001:db8::1]:8080", "2001:db8::1", "8080", "/p", "", false}},
      {"GET",
       "http://user:pw@example.com:81/",
       {"http", "", "example.com:81", "example.com", "81", "/", "", false}},
      {"GET", "name:80", {"name", "80", "", "", "", "", "", false}},
      {"GET", "/path?q=1", {"", "", "", "", "", "/path", "q=1", true}},
      {"OPTIONS", "*", {"", "", "", "", "", "*", "", false}},
      {"CONNECT",
       "example.com:443",
       {"", "", "example.com:443", "example.com", "443", "", "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto got = ParseRequestTarget(c.method, c.target);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->scheme, c.want.scheme);
    EXPECT_EQ(got->opaque, c.want.opaque);
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->hostname, c.want.hostname);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->path, c.want.path);
    EXPECT_EQ(got->query, c.want.query);
    EXPECT_EQ(got->has_query, c.want.has_query);
  }
  // The method is part of each case, since CONNECT expects a host with a port and the other
  // methods a URL, a path or "*".
  for (const auto& [method, target] : std::vector<std::pair<const char*, const char*>>{
           {"GET", "foo"},
           {"GET", ""},
           {"GET", "1http://x/"},
           {"GET", "http://host:abc/"},
           {"GET", "http://[::1/"},
           {"CONNECT", ""},
           {"CONNECT", "[::1"},
       }) {
    EXPECT_FALSE(ParseRequestTarget(method, target)) << method << " " << target;
  }
}

TEST(RequestHeadRefusal, NamesTheAnswerOfABadHeadAndNothingForAGoodOne) {
  // "" stands for no refusal, which covers both a good head and one that is cut short. The field
  // values of 65,533 and 65,534 bytes are the two sides of the size limit, the same as on a live
  // connection.
  const std::pair<std::string, std::string_view> cases[] = {
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", ""},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n", ""},  // body still to come
      {"GET / HTTP/1.1\r\nHo", ""},                                      // cut short: no answer
      {"", ""},
      {"HELLO\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", "505 HTTP Version Not Supported"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(65533, 'v') + "\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(65534, 'v') + "\r\n\r\n",
       "431 Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\n" + std::string(70000, 'n') + ": v\r\n\r\n",
       "431 Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(1 << 20, 'v') + "\r\n\r\n",
       "431 Request Header Fields Too Large"},
  };
  for (const auto& [head, answer] : cases) {
    // Only the first 40 characters are traced, because some heads are larger than 1 MiB and would
    // flood the report.
    SCOPED_TRACE(head.substr(0, 40));
    EXPECT_EQ(RequestHeadRefusal(head), answer);
  }
}

}  // namespace
}  // namespace vantrel::net

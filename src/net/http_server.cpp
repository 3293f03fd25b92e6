// HttpServer: the accept loop, the per-connection request loop, answers and take-over.
//
// Each connection is one coroutine: wait for the first byte of a request (the connection is
// idle then, and Shutdown may close it), parse the header, hand the request to the handler,
// answer, and either go round again (keep-alive) or close. The request parser lives in the
// connection's shared state, so a handler that took the connection over keeps reading the body
// through it after the server has let go of the connection.
#include "net/http_server.hpp"

#include "common/condition.hpp"

#include "net/listen.hpp"

#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/authority_view.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <optional>
#include <unordered_set>

namespace vantrel::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kNotListening = "http: server is not listening";
constexpr std::string_view kAlreadyListening = "http: server is already listening";
constexpr std::string_view kAlreadyServing = "http: server is already serving";
constexpr std::string_view kAcceptPrefix = "http: accept: ";
constexpr std::string_view kAlreadyAnswered = "http: response already written";
constexpr std::string_view kWasTakenOver = "http: connection has been taken over";
constexpr std::string_view kBadStatus = "http: invalid status code";
constexpr std::string_view kBadTarget = "http: invalid request target";

constexpr std::string_view kAcceptRetry = "http: accept error, retrying";
constexpr std::string_view kHandlerFailed = "http: handler failed";
constexpr std::string_view kConnectionFailed = "http: connection failed";

constexpr std::string_view kBadVersion = "505 HTTP Version Not Supported";

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
constexpr std::size_t kFirstRead = 4096;
constexpr std::size_t kReadLimit = 65536;  // the most one socket read adds to the input buffer
constexpr std::chrono::milliseconds kFirstBackoff = 5ms;
constexpr std::chrono::milliseconds kMaxBackoff = 1s;
// How long a closing connection keeps reading (and dropping) input after its last answer, so
// that unread input does not make the kernel reset the connection before the answer arrives.
constexpr std::chrono::milliseconds kLingerTime = 500ms;

// Header text from a handler must not be able to end the field early.
std::string NoLineBreaks(std::string_view text) {
  std::string out(text);
  std::replace_if(
      out.begin(), out.end(), [](char ch) { return ch == '\r' || ch == '\n'; }, ' ');
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

bool IsSchemeChar(char ch, bool first) {
  const bool alpha = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
  if (first) return alpha;
  return alpha || (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.';
}

// Fills host, hostname and port from an authority ("user@host:port"); false when malformed.
bool SplitAuthority(std::string_view authority, RequestUrl& url) {
  auto parsed = boost::urls::parse_authority(authority);
  if (!parsed) return false;
  const boost::urls::authority_view& a = *parsed;
  url.host = std::string(a.encoded_host_and_port());
  url.hostname = std::string(a.encoded_host_address());
  url.port = a.has_port() ? std::string(a.port()) : std::string();
  return true;
}

void SplitPathAndQuery(std::string_view rest, RequestUrl& url) {
  const auto q = rest.find('?');
  url.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) {
    url.has_query = true;
    url.query = std::string(rest.substr(q + 1));
  }
}

}  // namespace

Outcome<RequestUrl> ParseRequestTarget(std::string_view method, std::string_view target) {
  RequestUrl url;
  const auto bad = [] { return Failure::Text(std::string(kBadTarget)); };
  if (target.empty()) return bad();
  if (method == "CONNECT" && target.front() != '/') {
    if (!SplitAuthority(target, url) || url.host.empty()) return bad();
    return url;
  }
  if (target == "*") {
    url.path = "*";
    return url;
  }
  if (target.front() == '/') {
    SplitPathAndQuery(target, url);
    return url;
  }
  // Absolute form: scheme ":" then "//" authority and path, or an opaque part.
  std::size_t colon = 0;
  while (colon < target.size() && IsSchemeChar(target[colon], colon == 0)) ++colon;
  if (colon == 0 || colon == target.size() || target[colon] != ':') return bad();
  url.scheme = Lower(target.substr(0, colon));
  std::string_view rest = target.substr(colon + 1);
  if (!rest.starts_with('/')) {
    const auto q = rest.find('?');
    url.opaque = std::string(rest.substr(0, q));
    if (q != std::string_view::npos) {
      url.has_query = true;
      url.query = std::string(rest.substr(q + 1));
    }
    return url;
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?");
    if (!SplitAuthority(rest.substr(0, end), url)) return bad();
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  SplitPathAndQuery(rest, url);
  return url;
}

namespace detail {

// One accepted connection, shared by the server's coroutine for it, the request being served
// and, after a take-over, the handler's TakenConnection.
struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)), head_timer(socket.get_executor()) {}

  tcp::socket socket;
  beast::flat_buffer in;  // bytes read from the socket and not yet parsed
  // Held by pointer: a parser cannot be moved, and MoveTo hands it to another connection.
  std::unique_ptr<http::request_parser<http::buffer_body>> parser;
  std::optional<Failure> body_err;  // sticky: the body cannot be read any further
  bool expect_continue = false;  // the client waits for "100 Continue" before the body
  bool continue_sent = false;
  bool answered = false;  // the answer to the current request went out (or was tried)
  bool taken = false;     // the handler took the connection over
  bool idle = true;       // between requests: Shutdown closes the connection
  // Runs while the server waits for a request head or writes an answer; closes the connection
  // when it expires.
  asio::steady_timer head_timer;
  bool awaiting_head = false;  // the timer runs
};

struct ServerState {
  ServerState(asio::any_io_executor e, std::shared_ptr<Handler> h,
              std::chrono::steady_clock::duration limit, std::size_t most)
      : ex(std::move(e)),
        handler(std::move(h)),
        head_limit(limit),
        max_connections(most),
        acceptor(ex),
        backoff(ex),
        drained(ex),
        room(ex) {}

  // The connection is no longer the server's; wakes Shutdown when it was the last, and the
  // accept loop when it waits for room.
  void Untrack(const std::shared_ptr<Conn>& c) {
    if (conns.erase(c) == 0) return;
    if (conns.empty()) drained.NotifyAll();
    if (conns.size() < max_connections) room.NotifyAll();
  }

  asio::any_io_executor ex;
  std::shared_ptr<Handler> handler;
  std::chrono::steady_clock::duration head_limit;
  std::size_t max_connections;
  tcp::acceptor acceptor;
  asio::steady_timer backoff;  // the pause after a temporary accept failure
  Condition drained;  // notified when `conns` becomes empty
  Condition room;     // notified when `conns` falls below the cap, and on a stop
  std::unordered_set<std::shared_ptr<Conn>> conns;  // connections the server owns
  bool closing = false;
  bool serving = false;
};

struct TakenState {
  std::shared_ptr<Conn> conn;
};

// One request being served: the request, its writer and what the answer decided.
struct Exchange {
  Exchange(std::shared_ptr<ServerState> s, std::shared_ptr<Conn> c)
      : server(std::move(s)), conn(std::move(c)) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  std::shared_ptr<ServerState> server;
  std::shared_ptr<Conn> conn;
  ServerRequest request;
  ResponseWriter writer{*this};
  unsigned version = 11;
  bool head = false;
  bool wants_keep_alive = false;
  bool keep_alive = false;  // the connection may serve another request after the answer
  bool write_failed = false;

  // Copies the parsed header into the request; the body stays with the connection.
  void FillRequest(const http::request_header<>& h, RequestUrl url) {
    ServerRequest& r = request;
    r.method_ = std::string(h.method_string());
    r.target_ = std::string(h.target());
    r.proto_ = fmt::format("HTTP/{}.{}", h.version() / 10, h.version() % 10);
    r.url_ = std::move(url);
    for (const auto& f : h) {
      if (f.name() == http::field::host) {
        r.host_ = std::string(f.value());
      } else {
        r.fields_.push_back({std::string(f.name_string()), std::string(f.value())});
      }
    }
    r.conn_ = conn;
  }
};

}  // namespace detail

namespace {

using detail::Conn;
using detail::Exchange;
using detail::ServerState;
using detail::TakenState;

using RequestParser = http::request_parser<http::buffer_body>;

// Parses what `in` holds. The field container cannot hold a name or a value of 64 KiB or more
// and throws for one; such a field fails the parse as an oversized header instead (the parser
// is unusable afterwards, so the connection must not be read any further).
error_code PutBuffered(RequestParser& parser, beast::flat_buffer& in) {
  error_code ec;
  try {
    in.consume(parser.put(in.data(), ec));
  } catch (const std::length_error&) {
    ec = http::error::header_limit;
  }
  return ec;
}

// One step of reading into the connection's parser, as http::async_read_some does it, but with
// the parse itself in this coroutine (see PutBuffered).
asio::awaitable<error_code> ReadSome(Conn& c) {
  auto& parser = *c.parser;
  if (c.in.size() > 0) {
    const error_code ec = PutBuffered(parser, c.in);
    if (ec != http::error::need_more) co_return ec;
  }
  for (;;) {
    const std::size_t size = beast::read_size(c.in, kReadLimit);
    if (size == 0) co_return error_code(http::error::buffer_overflow);
    auto [ec, n] = co_await c.socket.async_read_some(c.in.prepare(size), kUseTuple);
    c.in.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return error_code(http::error::end_of_stream);
      error_code eof_ec;
      parser.put_eof(eof_ec);
      co_return eof_ec;
    }
    if (ec) co_return ec;
    const error_code parsed = PutBuffered(parser, c.in);
    if (parsed != http::error::need_more) co_return parsed;
  }
}

asio::awaitable<error_code> ReadHead(Conn& c) {
  while (!c.parser->is_header_done()) {
    const error_code ec = co_await ReadSome(c);
    if (ec) co_return ec;
  }
  co_return error_code();
}

// Whether the unparsed request line ends in a well-formed version ("HTTP/2.0"): the parser
// takes only 1.0 and 1.1, and other versions deserve "505" rather than "400".
bool RequestLineNamesVersion(const beast::flat_buffer& in) {
  const std::string_view text(static_cast<const char*>(in.data().data()), in.size());
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() < 9) return false;
  const std::string_view v = line.substr(line.size() - 9);
  const auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  return v.starts_with(" HTTP/") && digit(v[6]) && v[7] == '.' && digit(v[8]);
}

// What becomes of a request whose head was read with `ec`: nothing to answer (the request goes
// to the handler when `ec` is clear, else the client is gone and the connection is dropped), or
// the status of the answer the server gives before closing the connection.
std::optional<std::string_view> HeadRefusal(const error_code& ec, const RequestParser& parser,
                                            const beast::flat_buffer& in,
                                            Outcome<RequestUrl>& url) {
  if (ec == http::error::header_limit) return kTooLarge;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec == http::error::bad_version && RequestLineNamesVersion(in)) return kBadVersion;
  if (ec && ec.category() == http::make_error_code(http::error::bad_target).category()) {
    return kBadRequest;
  }
  if (ec) return std::nullopt;
  const auto& h = parser.get();
  const auto hosts = h.count(http::field::host);
  url = ParseRequestTarget(h.method_string(), h.target());
  if (hosts > 1 || (hosts == 0 && h.version() == 11) || !url) return kBadRequest;
  return std::nullopt;
}

// --- request body ---------------------------------------------------------------------------

asio::awaitable<Outcome<std::size_t>> ReadBodyFrom(std::shared_ptr<Conn> c,
                                                   std::span<std::uint8_t> buf) {
  if (!c || !c->parser || buf.empty()) co_return std::size_t{0};
  if (c->body_err) co_return *c->body_err;
  auto& parser = *c->parser;
  if (parser.is_done()) co_return std::size_t{0};
  if (c->expect_continue && !c->continue_sent && !c->taken && !c->answered) {
    c->continue_sent = true;
    auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(kContinue), kUseTuple);
    if (ec) {
      c->body_err = Failure(ec);
      co_return *c->body_err;
    }
  }
  for (;;) {
    auto& body = parser.get().body();
    body.data = buf.data();
    body.size = buf.size();
    auto ec = co_await ReadSome(*c);
    const std::size_t got = buf.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      c->body_err = Failure(ec);
      // Bytes that did arrive are delivered; the error comes with the next read.
      if (got > 0) co_return got;
      co_return *c->body_err;
    }
    if (got > 0 || parser.is_done()) co_return got;
  }
}

// --- answers --------------------------------------------------------------------------------

// A client that never completes its request head, or never takes its answer, must not hold
// the connection for ever.
void ArmHeadTimer(const ServerState& srv, const std::shared_ptr<Conn>& c) {
  if (srv.head_limit == std::chrono::steady_clock::duration::max()) return;
  c->awaiting_head = true;
  c->head_timer.expires_after(srv.head_limit);
  c->head_timer.async_wait([weak = std::weak_ptr<Conn>(c)](error_code ec) {
    auto conn = weak.lock();
    if (ec || !conn || !conn->awaiting_head) return;
    error_code ignored;
    conn->socket.close(ignored);
  });
}

bool IsFramingField(std::string_view name) {
  return beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding");
}

asio::awaitable<Outcome<void>> SendReply(Exchange& x, unsigned status,
                                         std::vector<HeaderField> fields, std::string_view body) {
  Conn& c = *x.conn;
  if (c.taken) co_return Failure::Text(std::string(kWasTakenOver));
  if (c.answered) co_return Failure::Text(std::string(kAlreadyAnswered));
  if (status < 200 || status > 999) co_return Failure::Text(std::string(kBadStatus));
  c.answered = true;

  http::response<http::string_body> res;
  res.version(11);
  res.result(status);
  for (const auto& f : fields) {
    if (IsFramingField(f.name)) continue;  // the server frames the body itself
    res.insert(NoLineBreaks(f.name), NoLineBreaks(f.value));
  }
  const bool keep =
      x.wants_keep_alive && res.keep_alive() && c.parser->is_done() && !x.server->closing;
  res.keep_alive(keep);
  if (keep && x.version == 10) res.set(http::field::connection, "keep-alive");
  if (status != 204 && status != 304) {
    res.content_length(body.size());
    if (!x.head) res.body().assign(body.data(), body.size());
  }
  ArmHeadTimer(*x.server, x.conn);  // a client that takes nothing must not hold the answer
  auto [ec, n] = co_await http::async_write(c.socket, res, kUseTuple);
  c.awaiting_head = false;
  c.head_timer.cancel();
  if (ec) {
    x.write_failed = true;
    co_return Failure(ec);
  }
  x.keep_alive = keep;
  co_return Outcome<void>();
}

asio::awaitable<void> WriteErrorAnswer(Conn& c, std::string_view status) {
  const std::string text = ErrorAnswer(status);
  co_await asio::async_write(c.socket, asio::buffer(text), kUseTuple);
}

// --- connection loop ------------------------------------------------------------------------

enum class AfterRequest {
  kNext,       // answered; the connection may carry another request
  kClose,      // answered; close the connection gracefully
  kDrop,       // the client is gone or the exchange broke: close at once
  kTakenOver,  // the handler owns the connection now
};

void CloseNow(Conn& c) {
  error_code ec;
  c.socket.close(ec);
}

asio::awaitable<void> DrainInput(tcp::socket& socket) {
  std::array<char, 4096> sink;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kUseTuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> Pause(asio::steady_timer& timer) { co_await timer.async_wait(kUseTuple); }

// Ends our side, then drops the client's input until it closes too (or the linger time ends).
asio::awaitable<void> CloseGracefully(Conn& c) {
  using namespace asio::experimental::awaitable_operators;
  c.idle = true;
  error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    asio::steady_timer timer(c.socket.get_executor(), kLingerTime);
    co_await (DrainInput(c.socket) || Pause(timer));
  }
  CloseNow(c);
}

asio::awaitable<AfterRequest> ServeRequest(std::shared_ptr<ServerState> srv,
                                          std::shared_ptr<Conn> c) {
  c->parser = std::make_unique<http::request_parser<http::buffer_body>>();
  c->parser->header_limit(kMaxHeaderBytes);
  c->parser->body_limit(boost::none);
  c->body_err.reset();
  c->expect_continue = c->continue_sent = c->answered = false;

  const error_code ec = co_await ReadHead(*c);
  c->awaiting_head = false;
  c->head_timer.cancel();
  Outcome<RequestUrl> url;
  if (const auto refusal = HeadRefusal(ec, *c->parser, c->in, url)) {
    co_await WriteErrorAnswer(*c, *refusal);
    co_return AfterRequest::kClose;
  }
  if (ec) co_return AfterRequest::kDrop;

  const auto& h = c->parser->get();
  Exchange x(srv, c);
  x.FillRequest(h, std::move(*url));
  x.version = h.version();
  x.head = h.method() == http::verb::head;
  x.wants_keep_alive = h.keep_alive();
  c->expect_continue = h.version() == 11 && !c->parser->is_done() &&
                       beast::iequals(h[http::field::expect], "100-continue");

  try {
    co_await srv->handler->Handle(x.writer, x.request);
  } catch (const std::exception& e) {
    log::Error(kHandlerFailed, {log::F("error", e.what())});
    co_return c->taken ? AfterRequest::kTakenOver : AfterRequest::kDrop;
  } catch (...) {
    log::Error(kHandlerFailed, {log::F("error", "unknown exception")});
    co_return c->taken ? AfterRequest::kTakenOver : AfterRequest::kDrop;
  }
  if (c->taken) co_return AfterRequest::kTakenOver;
  if (!c->answered) co_await SendReply(x, 200, {}, {});
  if (x.write_failed) co_return AfterRequest::kDrop;
  co_return x.keep_alive ? AfterRequest::kNext : AfterRequest::kClose;
}

asio::awaitable<void> ServeConnection(std::shared_ptr<ServerState> srv, std::shared_ptr<Conn> c) {
  struct Untrack {
    ServerState& s;
    const std::shared_ptr<Conn>& c;
    ~Untrack() { s.Untrack(c); }
  } untrack{*srv, c};

  for (;;) {
    c->idle = true;
    if (srv->closing) break;
    ArmHeadTimer(*srv, c);
    if (c->in.size() == 0) {
      auto [ec, n] = co_await c->socket.async_read_some(c->in.prepare(kFirstRead), kUseTuple);
      if (ec) {
        CloseNow(*c);
        co_return;
      }
      c->in.commit(n);
    }
    c->idle = false;  // a request has begun: Shutdown waits for its answer
    switch (co_await ServeRequest(srv, c)) {
      case AfterRequest::kNext:
        continue;
      case AfterRequest::kClose:
        co_await CloseGracefully(*c);
        co_return;
      case AfterRequest::kDrop:
        CloseNow(*c);
        co_return;
      case AfterRequest::kTakenOver:
        co_return;
    }
  }
  co_await CloseGracefully(*c);
}

void StartConnection(const std::shared_ptr<ServerState>& srv, tcp::socket socket,
                     std::span<const std::uint8_t> read = {}) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  auto c = std::make_shared<Conn>(std::move(socket));
  if (!read.empty()) {
    c->in.commit(asio::buffer_copy(c->in.prepare(read.size()), asio::buffer(read)));
  }
  srv->conns.insert(c);  // before the coroutine runs, so Shutdown sees the connection at once
  asio::co_spawn(srv->ex, ServeConnection(srv, std::move(c)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log::Error(kConnectionFailed, {log::F("error", x.what())});
    } catch (...) {
      log::Error(kConnectionFailed, {log::F("error", "unknown exception")});
    }
  });
}

asio::awaitable<bool> WasCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<Failure> AcceptLoop(std::shared_ptr<ServerState> s) {
  if (s->closing) co_return Failure(Errc::server_closed);
  if (!s->acceptor.is_open()) co_return Failure::Text(std::string(kNotListening));
  if (s->serving) co_return Failure::Text(std::string(kAlreadyServing));
  s->serving = true;
  struct Reset {
    ServerState& s;
    ~Reset() { s.serving = false; }
  } reset{*s};

  std::chrono::milliseconds delay{0};
  for (;;) {
    // At the cap, new connections wait in the listen queue, holding no descriptor of ours.
    while (s->conns.size() >= s->max_connections && !s->closing) {
      auto [room_ec] = co_await s->room.async_wait(kUseTuple);
      if (room_ec && co_await WasCancelled()) co_return Failure(room_ec).Prefixed(kAcceptPrefix);
    }
    if (s->closing) co_return Failure(Errc::server_closed);
    auto [ec, socket] = co_await s->acceptor.async_accept(kUseTuple);
    if (s->closing) co_return Failure(Errc::server_closed);
    if (ec && !TemporaryAcceptError(ec)) co_return Failure(ec).Prefixed(kAcceptPrefix);
    if (ec) {
      delay = delay == 0ms ? kFirstBackoff : std::min(delay * 2, kMaxBackoff);
      log::Warn(kAcceptRetry, {log::F("error", ec.message()),
                               log::F("delay", fmt::format("{}ms", delay.count()))});
      s->backoff.expires_after(delay);
      auto [wait_ec] = co_await s->backoff.async_wait(kUseTuple);
      if (s->closing) co_return Failure(Errc::server_closed);
      bool cancelled = false;
      if (wait_ec) cancelled = co_await WasCancelled();
      if (cancelled) co_return Failure(wait_ec).Prefixed(kAcceptPrefix);
      continue;
    }
    delay = 0ms;
    StartConnection(s, std::move(socket));
  }
}

void StopServer(ServerState& s) {
  s.closing = true;
  error_code ignored;
  s.acceptor.close(ignored);
  s.backoff.cancel();
  s.room.NotifyAll();
  for (const auto& c : s.conns) {
    if (c->idle) c->socket.close(ignored);
  }
}

asio::awaitable<void> ShutdownServer(std::shared_ptr<ServerState> s) {
  StopServer(*s);
  while (!s->conns.empty()) {
    co_await s->drained.async_wait(kUseTuple);
    const bool cancelled = co_await WasCancelled();
    if (cancelled) co_return;
  }
}

}  // namespace

namespace {

// The split request target, or an empty one for a target the server refuses.
RequestUrl TargetOrEmpty(std::string_view method, std::string_view target) {
  auto url = ParseRequestTarget(method, target);
  return url ? *std::move(url) : RequestUrl();
}

}  // namespace

std::string_view RequestHeadRefusal(std::string_view bytes) {
  RequestParser parser;
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(boost::none);
  beast::flat_buffer in;
  in.commit(asio::buffer_copy(in.prepare(bytes.size()), asio::buffer(bytes)));
  error_code ec;
  while (!ec && !parser.is_header_done()) {
    ec = PutBuffered(parser, in);
    if (ec == http::error::need_more) {
      ec = http::error::end_of_stream;
      if (parser.got_some()) parser.put_eof(ec);
    }
  }
  Outcome<RequestUrl> url;
  return HeadRefusal(ec, parser, in, url).value_or(std::string_view());
}

// --- ServerRequest --------------------------------------------------------------------------------

ServerRequest::ServerRequest(std::string method, std::string target, std::string proto, std::string host,
                 std::vector<HeaderField> fields)
    : method_(std::move(method)),
      target_(std::move(target)),
      proto_(std::move(proto)),
      host_(std::move(host)),
      url_(TargetOrEmpty(method_, target_)),
      fields_(std::move(fields)) {}

tcp::endpoint ServerRequest::LocalEndpoint() const {
  error_code ec;
  if (!conn_) return {};
  return conn_->socket.local_endpoint(ec);
}

std::vector<std::string_view> ServerRequest::Values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& f : fields_) {
    if (beast::iequals(f.name, name)) values.push_back(f.value);
  }
  return values;
}

asio::awaitable<Outcome<std::size_t>> ServerRequest::ReadBody(std::span<std::uint8_t> buf) {
  return ReadBodyFrom(conn_, buf);
}

std::string ErrorAnswer(std::string_view status) {
  return fmt::format(
      "HTTP/1.1 {0}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {1}\r\n"
      "Connection: close\r\n\r\n{0}",
      status, status.size());
}

// --- TakenConnection ------------------------------------------------------------------------

TakenConnection& TakenConnection::operator=(TakenConnection&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

TakenConnection::~TakenConnection() { Close(); }

tcp::socket& TakenConnection::Socket() { return state_->conn->socket; }

std::vector<std::uint8_t> TakenConnection::TakeBuffered() {
  if (!state_) return {};
  auto& in = state_->conn->in;
  const auto* data = static_cast<const std::uint8_t*>(in.data().data());
  std::vector<std::uint8_t> out(data, data + in.size());
  in.consume(in.size());
  return out;
}

void TakenConnection::Close() {
  if (!state_) return;
  CloseNow(*state_->conn);
}

asio::awaitable<void> TakenConnection::CloseGracefully() {
  if (!state_) co_return;
  const auto state = state_;  // the connection outlives a move of this object meanwhile
  co_await ::vantrel::net::CloseGracefully(*state->conn);
}

Outcome<TakenConnection> TakenConnection::MoveTo(asio::any_io_executor ex, ServerRequest* r) {
  if (!state_) return Failure::Text(std::string(kWasTakenOver));
  Conn& from = *state_->conn;
  error_code ec;
  const bool non_blocking = from.socket.non_blocking();
  const tcp protocol = from.socket.local_endpoint(ec).protocol();
  const tcp::socket::native_handle_type fd = ec ? -1 : from.socket.release(ec);
  if (ec) {
    Close();
    state_.reset();
    return Failure(ec);
  }
  auto to = std::make_shared<Conn>(tcp::socket(ex, protocol, fd));
  // The new wrapper does not know what was set on the descriptor.
  to->socket.non_blocking(non_blocking, ec);
  to->in = std::move(from.in);
  to->parser = std::move(from.parser);
  to->body_err = std::move(from.body_err);
  to->expect_continue = from.expect_continue;
  to->continue_sent = from.continue_sent;
  to->answered = from.answered;
  to->taken = true;
  to->idle = false;
  if (r) r->conn_ = to;
  state_.reset();
  return TakenConnection(std::make_shared<TakenState>(TakenState{std::move(to)}));
}

// --- ResponseWriter -------------------------------------------------------------------------

asio::awaitable<Outcome<void>> ResponseWriter::Reply(unsigned status,
                                                     std::vector<HeaderField> fields,
                                                     std::string_view body) {
  return SendReply(x_, status, std::move(fields), body);
}

asio::awaitable<Outcome<void>> ResponseWriter::Reply(unsigned status,
                                                     std::string_view content_type,
                                                     std::string_view body) {
  std::vector<HeaderField> fields;
  if (!content_type.empty()) fields.push_back({"Content-Type", std::string(content_type)});
  return SendReply(x_, status, std::move(fields), body);
}

bool ResponseWriter::Replied() const { return x_.conn->answered; }

TakenConnection ResponseWriter::TakeOver() {
  auto& c = x_.conn;
  if (c->taken) return {};
  c->taken = true;
  c->idle = false;
  x_.server->Untrack(c);
  return TakenConnection(std::make_shared<TakenState>(TakenState{c}));
}

// --- HttpServer -----------------------------------------------------------------------------

HttpServer::HttpServer(asio::any_io_executor ex, std::shared_ptr<Handler> handler,
                       std::chrono::steady_clock::duration head_limit,
                       std::size_t max_connections)
    : state_(std::make_shared<ServerState>(std::move(ex), std::move(handler), head_limit,
                                           max_connections)) {}

HttpServer::~HttpServer() {
  state_->closing = true;
  error_code ignored;
  state_->acceptor.close(ignored);
  state_->backoff.cancel();
  for (const auto& c : state_->conns) c->socket.close(ignored);
}

Outcome<void> HttpServer::Listen(std::string_view host_port) {
  if (state_->closing) return Failure(Errc::server_closed);
  if (state_->acceptor.is_open()) return Failure::Text(std::string(kAlreadyListening));
  return ListenTcp(state_->ex, state_->acceptor, host_port);
}

tcp::endpoint HttpServer::LocalEndpoint() const {
  error_code ec;
  return state_->acceptor.local_endpoint(ec);
}

asio::awaitable<Failure> HttpServer::Serve() { return AcceptLoop(state_); }

void HttpServer::StopListening() { StopServer(*state_); }

void HttpServer::Adopt(tcp::socket socket, std::span<const std::uint8_t> read) {
  if (state_->closing) {
    error_code ignored;
    socket.close(ignored);
    return;
  }
  StartConnection(state_, std::move(socket), read);
}

asio::awaitable<void> HttpServer::Shutdown() { return ShutdownServer(state_); }

}  // namespace vantrel::net

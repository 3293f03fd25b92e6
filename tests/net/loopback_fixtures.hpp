// Loopback fixtures for the transport and HTTP client tests: a loop runner with a bound,
// a TCP server on 127.0.0.1:0, an HTTP origin (plain or TLS) that records what it was
// asked, and a small http proxy that tunnels CONNECT and answers absolute-form requests.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/tls_cert.hpp"

namespace vantrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Runs `task` on `io` until it finishes; throws when it takes longer than `limit`.
template <class T>
T RunLoop(asio::io_context& io, asio::awaitable<T> task,
          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    result.emplace(std::move(value));
    io.stop();
  });
  io.restart();
  io.run_for(limit);
  if (!result) throw std::runtime_error("the test's loop did not finish in time");
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// Runs `io` until `done()` holds (checked after each handler); false when `limit` passes first.
inline bool RunUntil(asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  io.restart();
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    io.run_one_for(end - now);
  }
  return true;
}

// Accepts connections on 127.0.0.1 (an ephemeral port) and runs `handler` on each.
class LoopbackServer {
 public:
  using Handler = std::function<asio::awaitable<void>(tcp::socket)>;

  LoopbackServer(asio::io_context& io, Handler handler)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        handler_(std::make_shared<Handler>(std::move(handler))),
        accepted_(std::make_shared<int>(0)) {
    asio::co_spawn(io, Accept(acceptor_, handler_, accepted_), asio::detached);
  }

  LoopbackServer(const LoopbackServer&) = delete;  // the accept loop refers to acceptor_
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return *accepted_; }
  std::string url(std::string_view scheme, std::string_view host = "127.0.0.1") const {
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port());
  }

 private:
  static asio::awaitable<void> Accept(tcp::acceptor& acceptor, std::shared_ptr<Handler> handler,
                                      std::shared_ptr<int> accepted) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      ++*accepted;
      asio::co_spawn(acceptor.get_executor(), (*handler)(std::move(socket)), asio::detached);
    }
  }

  tcp::acceptor acceptor_;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<int> accepted_;
};

// Echoes every byte until the peer closes.
template <class S>
asio::awaitable<void> Echo(S& stream) {
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return;
    auto [wec, m] = co_await asio::async_write(stream, asio::buffer(buf.data(), n), kTuple);
    (void)m;
    if (wec) co_return;
  }
}

inline LoopbackServer::Handler EchoHandler() {
  return [](tcp::socket s) -> asio::awaitable<void> { co_await Echo(s); };
}

// What a TLS server saw of one handshake.
struct TlsSeen {
  bool handshake_ok = false;
  std::string sni;  // "" when the client sent none
};

// A TLS echo server presenting `cert`; records each handshake.
struct TlsEchoServer {
  TlsEchoServer(asio::io_context& io, const TlsCert& cert)
      : ctx(std::make_shared<asio::ssl::context>(MakeServerContext(cert))),
        seen(std::make_shared<std::vector<TlsSeen>>()),
        server(io, [ctx = ctx, seen = seen](tcp::socket s) -> asio::awaitable<void> {
          asio::ssl::stream<tcp::socket> tls(std::move(s), *ctx);
          auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple);
          const char* sni = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
          seen->push_back({!ec, sni ? sni : ""});
          if (!ec) co_await Echo(tls);
        }) {}

  std::shared_ptr<asio::ssl::context> ctx;
  std::shared_ptr<std::vector<TlsSeen>> seen;
  LoopbackServer server;
};

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// An HTTP/1.1 origin: one request per connection, answered by `reply`, recorded in `seen`.
// With `eof_body` the answer carries no length and its body ends with the connection.
struct HttpOrigin {
  using Reply = std::function<HttpResponse(const HttpRequest&)>;

  struct State {
    Reply reply;
    std::vector<HttpRequest> seen;
    bool eof_body = false;
    std::shared_ptr<asio::ssl::context> tls;
  };

  HttpOrigin(asio::io_context& io, Reply reply, std::optional<TlsCert> cert = std::nullopt)
      : state(std::make_shared<State>(State{std::move(reply), {}, false, nullptr})),
        server(io, [st = state](tcp::socket s) -> asio::awaitable<void> {
          if (!st->tls) {
            co_await Serve(*st, s);
            boost::system::error_code ignored;
            s.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
          }
          asio::ssl::stream<tcp::socket> tls(std::move(s), *st->tls);
          auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple);
          if (!ec) co_await Serve(*st, tls);  // then closes without close_notify
        }) {
    if (cert) state->tls = std::make_shared<asio::ssl::context>(MakeServerContext(*cert));
  }

  template <class S>
  static asio::awaitable<void> Serve(State& st, S& stream) {
    beast::flat_buffer buffer;
    HttpRequest req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, kTuple);
    (void)n;
    if (ec) co_return;
    st.seen.push_back(req);
    HttpResponse res = st.reply(req);
    res.version(11);
    res.keep_alive(false);
    if (!st.eof_body) res.prepare_payload();
    auto [wec, m] = co_await http::async_write(stream, res, kTuple);
    (void)wec;
    (void)m;
  }

  std::string url(std::string_view scheme = "http", std::string_view host = "127.0.0.1") const {
    return server.url(scheme, host);
  }

  std::shared_ptr<State> state;
  LoopbackServer server;
};

// An answer with a status, optional headers and a body.
inline HttpResponse Answer(unsigned status, std::string body = {},
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpResponse res{static_cast<http::status>(status), 11};
  for (auto& [k, v] : headers) res.insert(k, v);
  res.body() = std::move(body);
  return res;
}

// An http proxy. CONNECT host:port opens a tunnel to 127.0.0.1:port, whatever the host (so a
// made-up name proves the client left name lookup to the proxy), unless `refuse_status` is
// set. Other requests (absolute form) get the answer "via proxy". Every request is recorded.
struct ProxyFixture {
  struct State {
    std::vector<http::request<http::empty_body>> seen;
    unsigned refuse_status = 0;
  };

  explicit ProxyFixture(asio::io_context& io)
      : state(std::make_shared<State>()),
        server(io, [st = state](tcp::socket s) -> asio::awaitable<void> {
          co_await Handle(st, std::move(s));
        }) {}

  static asio::awaitable<void> Pipe(std::shared_ptr<tcp::socket> from,
                                    std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      auto [wec, m] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kTuple);
      (void)m;
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  static asio::awaitable<void> Reply(tcp::socket& s, std::string text) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(text), kTuple);
    (void)ec;
    (void)n;
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }

  static asio::awaitable<void> Handle(std::shared_ptr<State> st, tcp::socket s) {
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    auto [ec, n] = co_await http::async_read_header(s, buffer, parser, kTuple);
    (void)n;
    if (ec) co_return;
    auto req = parser.release();
    st->seen.push_back(req);
    if (req.method() != http::verb::connect) {
      co_await Reply(s,
                     "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy");
      co_return;
    }
    if (st->refuse_status != 0) {
      co_await Reply(s, "HTTP/1.1 " + std::to_string(st->refuse_status) +
                            " Refused By Test\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    const std::string target(req.target());
    const auto port = static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1)));
    auto upstream = std::make_shared<tcp::socket>(s.get_executor());
    auto [cec] = co_await upstream->async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
    if (cec) {
      co_await Reply(s, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    auto client = std::make_shared<tcp::socket>(std::move(s));
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [wec, m] = co_await asio::async_write(*client, asio::buffer(ok), kTuple);
    (void)m;
    if (wec) co_return;
    auto ex = client->get_executor();
    asio::co_spawn(ex, Pipe(client, upstream), asio::detached);
    asio::co_spawn(ex, Pipe(upstream, client), asio::detached);
  }

  std::string url() const { return server.url("http"); }

  std::shared_ptr<State> state;
  LoopbackServer server;
};

// Sets an environment variable for the life of the object, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Every proxy variable unset, for tests that must run without a proxy.
struct NoProxyEnv {
  ScopedEnv a{"HTTP_PROXY", nullptr}, b{"http_proxy", nullptr}, c{"HTTPS_PROXY", nullptr},
      d{"https_proxy", nullptr}, e{"NO_PROXY", nullptr}, f{"no_proxy", nullptr};
};

}  // namespace vantrel::testing

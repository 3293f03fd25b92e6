// Scripted WebSocket server.
#include "support/ws_peer.hpp"

#include "common/event_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace vantrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

ScriptedWsServer::ScriptedWsServer(asio::any_io_executor ex, Script script)
    : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), script_(std::move(script)) {
  port_ = acceptor_.local_endpoint().port();
  Spawn(ex, Accept(), "scripted ws accept");
}

ScriptedWsServer::~ScriptedWsServer() {
  asio::post(acceptor_.get_executor(), [this] {
    // Set before the sockets are closed, so that coroutines resumed by the closing see it and
    // stop.
    closing_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // Scripts waiting on their connection wake up with an error and return.
    for (ServerWs* ws : live_) beast::get_lowest_layer(*ws).socket().close(ignored);
    // Needed when the accept loop has already ended by itself and no session is left: nothing else
    // would then set ended_.
    EndedIfDone();
  });
  if (ended_.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // A script that never returns would use this server after it is gone.
    std::fprintf(stderr, "scripted ws server: a script did not return within 20 s\n");
    std::_Exit(3);
  }
}

// Called at each event that may be the last one: closing, the end of the accept loop, the end of a
// session. ended_set_ matters because setting a promise twice throws.
void ScriptedWsServer::EndedIfDone() {
  if (!closing_ || accepting_ || running_ > 0 || ended_set_) return;
  ended_set_ = true;
  ended_.set_value();
}

std::vector<net::HeaderMap> ScriptedWsServer::Handshakes() const {
  std::lock_guard lock(mu_);
  return handshakes_;
}

asio::awaitable<void> ScriptedWsServer::Accept() {
  while (true) {
    auto [ec, socket] = co_await acceptor_.async_accept(kUseTuple);
    // An accept that completed just before the close still delivers a socket without an error, so
    // closing_ is tested as well.
    if (ec || closing_) break;
    // Counted here and not inside Session, so that the destructor also waits for a session that is
    // spawned but has not started.
    ++running_;
    Spawn(acceptor_.get_executor(), Session(std::move(socket)), "scripted ws session");
  }
  accepting_ = false;
  EndedIfDone();
}

asio::awaitable<void> ScriptedWsServer::Session(tcp::socket socket) {
  ServerWs ws(beast::tcp_stream(std::move(socket)));
  live_.insert(&ws);
  struct Untrack {
    ScriptedWsServer& server;
    ServerWs* ws;
    // untrack is declared after ws and so destroyed before it: the pointer leaves live_ while the
    // stream still exists.
    ~Untrack() {
      server.live_.erase(ws);
      --server.running_;
      server.EndedIfDone();
    }
  } untrack{*this, &ws};
  // A session that first runs after the destructor's sweep was not in live_ then, so nobody would
  // close its socket.
  if (closing_) co_return;

  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  // The upgrade request is read here and handed to async_accept below, so that its headers can be
  // recorded.
  auto [rec, n] = co_await http::async_read(ws.next_layer(), buffer, req, kUseTuple);
  if (rec || closing_) co_return;
  {
    net::HeaderMap headers;
    for (const auto& f : req) {
      headers[net::CanonicalHeaderKey(f.name_string())].emplace_back(f.value());
    }
    std::lock_guard lock(mu_);
    // Recorded before the upgrade is accepted, so a client whose handshake is complete finds it in
    // Handshakes().
    handshakes_.push_back(std::move(headers));
  }
  websocket::permessage_deflate pmd;
  pmd.server_enable = true;
  ws.set_option(pmd);
  // 67,108,864 bytes; a longer message makes the script's read fail.
  ws.read_message_max(64 * 1024 * 1024);
  auto [aec] = co_await ws.async_accept(req, kUseTuple);
  if (aec || closing_) co_return;
  // ws lives in this coroutine's frame, so a script must not keep the reference after it returns.
  co_await script_(ws);
}

// An empty message and a failed read give the same result, so a script cannot tell them apart
// here.
asio::awaitable<std::string> ReadText(ServerWs& ws) {
  beast::flat_buffer buf;
  auto [ec, n] = co_await ws.async_read(buf, kUseTuple);
  if (ec) co_return std::string();
  co_return beast::buffers_to_string(buf.cdata());
}

// text is taken by value so that the coroutine owns the bytes until the write is done. A failed
// write is not reported to the script.
asio::awaitable<void> SendText(ServerWs& ws, std::string text) {
  ws.text(true);
  co_await ws.async_write(asio::buffer(text), kUseTuple);
}

// Messages that arrive before the close frame are read and dropped. A peer that closes with code
// 1000 gives 1000.
asio::awaitable<int> WaitForClose(ServerWs& ws) {
  beast::flat_buffer buf;
  while (true) {
    buf.consume(buf.size());
    auto [ec, n] = co_await ws.async_read(buf, kUseTuple);
    if (ec) co_return static_cast<int>(ws.reason().code);
  }
}

}  // namespace vantrel::testing

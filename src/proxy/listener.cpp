// The local listener and the life of one application connection.
#include "proxy/listener.hpp"

#include "common/event_loop.hpp"
#include "common/log.hpp"
#include "net/listen.hpp"
#include "proxy/bypass_list.hpp"
#include "proxy/conn_records.hpp"
#include "proxy/connect_codec.hpp"
#include "proxy/connect_frontend.hpp"
#include "proxy/direct_route.hpp"
#include "proxy/relay.hpp"
#include "proxy/socks5_codec.hpp"
#include "proxy/socks5_frontend.hpp"
#include "proxy/tunnel_request.hpp"
#include "tunnel/errors.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/tunnel_mux.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace vantrel::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kFirstReadSize = 1024;
constexpr std::chrono::milliseconds kFirstBackoff{5};
constexpr std::chrono::milliseconds kMaxBackoff{1000};

constexpr std::string_view kOnlySocksOrHttp = "only socks5 or http(s) proxy";
constexpr std::string_view kAcceptError = "tcp accept error: ";
constexpr std::string_view kReplyError = "reply error: ";
constexpr std::string_view kHandshakeTimeout = "proxy request not completed in time";

}  // namespace

Listener::Listener(asio::any_io_executor ex, ListenerPeriods periods)
    : ex_(ex),
      periods_(periods),
      acceptor_(ex),
      relays_ended_(ex, asio::steady_timer::time_point::max()),
      backoff_(ex) {}

Listener::~Listener() = default;

Outcome<void> Listener::Listen(std::string_view addr) {
  auto listening = net::ListenTcp(ex_, acceptor_, addr);
  if (!listening) return listening;
  // Linux gives accepted sockets the listener's TCP_NODELAY; Prepare checks
  // that once and sets it on each socket where it is not so.
  boost::system::error_code ignored;
  acceptor_.set_option(tcp::no_delay(true), ignored);
  return listening;
}

void Listener::Prepare(tcp::socket& conn) {
  boost::system::error_code ignored;
  // Every use of an application connection is asynchronous or expects
  // would_block, so it is non-blocking from the start, in one call.
  conn.non_blocking(true, ignored);
  if (nodelay_inherited_ == Inherited::unknown) {
    tcp::no_delay nodelay;
    boost::system::error_code ec;
    conn.get_option(nodelay, ec);
    nodelay_inherited_ = !ec && nodelay.value() ? Inherited::yes : Inherited::no;
  }
  if (nodelay_inherited_ == Inherited::no) conn.set_option(tcp::no_delay(true), ignored);
}

tcp::endpoint Listener::LocalEndpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

asio::awaitable<Failure> Listener::Serve(std::shared_ptr<ConnRecord> record,
                                         std::shared_ptr<tunnel::TunnelMux> mux, bool http_enabled,
                                         std::function<void()> on_listening) {
  return Serve(std::move(record), tunnel::TunnelLink::Holding(std::move(mux)), http_enabled,
               std::move(on_listening));
}

asio::awaitable<Failure> Listener::Serve(std::shared_ptr<ConnRecord> record,
                                         std::shared_ptr<tunnel::TunnelLink> link,
                                         bool http_enabled, std::function<void()> on_listening) {
  if (!acceptor_.is_open()) co_return Failure::Text("not a tcp listener");
  if (on_listening) on_listening();
  auto backoff = kFirstBackoff;
  while (true) {
    if (stop_) co_return Failure(tunnel::Errc::stopped);
    auto [ec, conn] = co_await acceptor_.async_accept(kUseTuple);
    if (ec && !stop_ && net::TemporaryAcceptError(ec)) {
      log::Error(std::string(kAcceptError) + ec.message(),
                 {log::F("retry in", fmt::format("{}ms", backoff.count()))});
      backoff_.expires_after(backoff);
      co_await backoff_.async_wait(kUseTuple);
      backoff = std::min(backoff * 2, kMaxBackoff);
      continue;
    }
    // Closed on purpose: the accept was cut, nothing went wrong.
    if (ec && stop_) co_return Failure(tunnel::Errc::stopped);
    if (ec) co_return Failure(ec).Prefixed(kAcceptError);
    backoff = kFirstBackoff;
    Prepare(conn);
    Spawn(ex_, ServeConn(std::move(conn), record, link, http_enabled), "local connection");
  }
}

asio::awaitable<void> Listener::ServeConn(tcp::socket conn, std::shared_ptr<ConnRecord> record,
                                          std::shared_ptr<tunnel::TunnelLink> link,
                                          bool http_enabled) {
  // An application that never completes its request must not hold the
  // connection for ever: at the limit the connection is closed under the
  // handshake, which then fails. (A plain timer rather than a race of two
  // coroutines: nothing more to make per connection.)
  Recognised recognised;
  bool timed_out = false;
  asio::steady_timer limit(ex_, periods_.handshake_limit);
  limit.async_wait([&conn, &timed_out](boost::system::error_code ec) {
    if (ec) return;  // cancelled: `conn` and `timed_out` may be gone
    timed_out = true;
    boost::system::error_code ignored;
    conn.close(ignored);
  });
  const Outcome<void> recognition =
      co_await Recognise(conn, http_enabled, recognised, auth_ ? &*auth_ : nullptr);
  if (limit.cancel() == 0 && !timed_out) {
    // It expired just now and its handler is already queued: let it run
    // while what it refers to still lives.
    co_await asio::post(ex_, asio::use_awaitable);
  }
  if (timed_out) {
    log::Error(std::string(kReplyError) + std::string(kHandshakeTimeout));
    co_return;
  }
  if (!recognition) {
    // A refused login is logged (at info level) where it was refused.
    if (recognition.error().code != AuthErrc::refused) {
      log::Error(std::string(kReplyError) + recognition.error().text);
    }
    co_return;  // `conn` closes with this frame
  }
  if (direct_ && direct_->Matches(recognised.request.addr)) {
    ++live_;
    co_await ServeDirect(conn, recognised.proxy_type, std::move(recognised.request), *record);
    if (--live_ == 0 && closed_) relays_ended_.cancel();
    co_return;
  }
  // While the client reconnects, the request waits for the tunnel a while.
  std::shared_ptr<tunnel::TunnelMux> mux = co_await link->Await(periods_.down_wait);
  if (!mux) {
    log::Error(tunnel::kNoTunnel,
               {log::F("address", recognised.request.addr)});
    co_await RefuseWithoutTunnel(conn, recognised.proxy_type);
    co_return;
  }
  // The first read's 1 KiB buffer carries the first data; an idle relay must
  // not hold it for its whole life.
  recognised.request.first_data.shrink_to_fit();
  ++live_;
  co_await RelayRequest(*mux, *record, conn, recognised.proxy_type, std::move(recognised.request),
                        early_reply_);
  if (--live_ == 0 && closed_) relays_ended_.cancel();
}

asio::awaitable<Outcome<void>> Listener::Recognise(tcp::socket& conn, bool http_enabled,
                                                   Recognised& out, const ProxyAuth* auth) {
  std::vector<std::uint8_t> first(kFirstReadSize);
  auto [ec, n] = co_await conn.async_read_some(asio::buffer(first), kUseTuple);
  if (ec) co_return Failure(ec);
  first.resize(n);
  Outcome<ProxyRequest> request;
  if (IsSocks5(first)) {
    out.proxy_type = tunnel::ProxyTypeSocks5;
    request = co_await Socks5Handshake(conn, std::move(first), auth);
  } else if (http_enabled && IsConnect(first)) {
    out.proxy_type = tunnel::ProxyTypeHttps;
    request = co_await ConnectHandshake(conn, std::move(first), auth);
  } else {
    co_return Failure::Text(std::string(kOnlySocksOrHttp));
  }
  if (!request) co_return std::move(request).error();
  out.request = std::move(*request);
  co_return Outcome<void>();
}

asio::awaitable<boost::system::error_code> Listener::Close(bool wait) {
  if (closed_) co_return boost::system::error_code();
  closed_ = true;
  stop_ = true;
  boost::system::error_code ec;
  acceptor_.close(ec);
  backoff_.cancel();
  while (wait && live_ > 0) co_await relays_ended_.async_wait(kUseTuple);
  co_return ec;
}

}  // namespace vantrel::proxy

// The local listener and the life of one application connection.
#include "proxy/listener.hpp"

#include "common/event_loop.hpp"
#include "common/log.hpp"
#include "net/http_server.hpp"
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
#include <mutex>
#include <set>
#include <utility>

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

// How many peer addresses are remembered as told; later ones are noted at trace level only.
constexpr std::size_t kMaxNotedPeers = 1024;

std::string HttpProxyOffAnswer() {
  return fmt::format(
      "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      kHttpProxyOffAnswer.size(), kHttpProxyOffAnswer);
}

// "ip:port" of the connection's peer ("" when it is gone).
std::string PeerText(const tcp::socket& conn) {
  boost::system::error_code ec;
  const tcp::endpoint peer = conn.remote_endpoint(ec);
  if (ec) return {};
  const std::string ip = peer.address().to_string();
  return peer.address().is_v6() ? fmt::format("[{}]:{}", ip, peer.port())
                                : fmt::format("{}:{}", ip, peer.port());
}

// Every connection through one link on the listener's own loop.
class OneTunnel final : public TunnelChooser {
 public:
  OneTunnel(asio::any_io_executor ex, std::shared_ptr<tunnel::TunnelLink> link)
      : choice_{std::move(ex), std::move(link), 0} {}
  Choice Choose() override { return choice_; }
  void Ended(std::size_t) override {}

 private:
  Choice choice_;
};

}  // namespace

class Listener::PeerNotes {
 public:
  // True the first time `peer` comes.
  bool First(const asio::ip::address& peer) {
    std::lock_guard lock(mu_);
    if (seen_.size() >= kMaxNotedPeers) return false;
    return seen_.insert(peer).second;
  }

 private:
  std::mutex mu_;
  std::set<asio::ip::address> seen_;
};

class Listener::JunkNotes : public std::enable_shared_from_this<JunkNotes> {
 public:
  JunkNotes(asio::any_io_executor home, std::chrono::steady_clock::duration period)
      : home_(std::move(home)), period_(period), timer_(home_) {}

  // Any loop: logs one connection at trace level and counts it for the next summary, which the
  // first of a quiet spell schedules.
  void Note(std::string_view reason, std::string peer) {
    log::Trace(std::string(kReplyError) + std::string(reason), {log::F("peer", peer)});
    std::lock_guard lock(mu_);
    ++count_;
    last_reason_ = std::string(reason);
    last_peer_ = std::move(peer);
    if (std::exchange(scheduled_, true)) return;
    asio::post(home_, [self = shared_from_this()] {
      self->timer_.expires_after(self->period_);
      self->timer_.async_wait([self](boost::system::error_code) { self->Summarise(); });
    });
  }
  // The listener's loop: the summary comes now (the listener closes).
  void Flush() { timer_.cancel(); }

 private:
  void Summarise() {
    std::unique_lock lock(mu_);
    const std::size_t count = std::exchange(count_, 0);
    const std::string reason = std::move(last_reason_);
    const std::string peer = std::move(last_peer_);
    scheduled_ = false;
    lock.unlock();
    if (count == 0) return;
    log::Info(kJunkSummary, {log::F("connections", count), log::F("last reason", reason),
                             log::F("last peer", peer)});
  }

  asio::any_io_executor home_;
  std::chrono::steady_clock::duration period_;
  asio::steady_timer timer_;  // on the listener's loop
  std::mutex mu_;
  std::size_t count_ = 0;
  std::string last_reason_;
  std::string last_peer_;
  bool scheduled_ = false;
};

void Listener::Relays::Leave(const std::shared_ptr<Relays>& relays) {
  if (relays->live.fetch_sub(1) == 1 && relays->closing.load()) {
    // The condition belongs to the listener's loop; this may be another one.
    asio::post(relays->ex, [ended = relays->ended] {
      if (auto condition = ended.lock()) condition->NotifyAll();
    });
  }
}

Listener::Listener(asio::any_io_executor ex, ListenerPeriods periods)
    : ex_(ex),
      periods_(periods),
      acceptor_(ex),
      http_off_peers_(std::make_shared<PeerNotes>()),
      junk_(std::make_shared<JunkNotes>(ex, periods.junk_summary)),
      relays_ended_(std::make_shared<Condition>(ex)),
      relays_(std::make_shared<Relays>()),
      backoff_(ex) {
  relays_->ex = ex;
  relays_->ended = relays_ended_;
}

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
  return Serve(std::move(record), std::make_shared<OneTunnel>(ex_, std::move(link)), http_enabled,
               std::move(on_listening));
}

void Listener::Hand(tcp::socket conn, const std::shared_ptr<ConnRecord>& record,
                    const std::shared_ptr<TunnelChooser>& chooser,
                    const std::shared_ptr<const ConnPolicy>& policy) {
  TunnelChooser::Choice choice = chooser->Choose();
  if (choice.ex == ex_) {
    Spawn(ex_, ServeConn(std::move(conn), record, chooser, std::move(choice), policy, relays_),
          "local connection");
    return;
  }
  // Another tunnel's loop: the descriptor moves there and is wrapped anew.
  boost::system::error_code ec;
  const tcp protocol = conn.local_endpoint(ec).protocol();
  const tcp::socket::native_handle_type fd = ec ? -1 : conn.release(ec);
  if (ec) {
    chooser->Ended(choice.index);
    log::Error(std::string(kAcceptError) + ec.message());
    return;
  }
  auto ex = choice.ex;
  asio::post(ex, [fd, protocol, record, chooser, choice = std::move(choice), policy,
                  relays = relays_]() mutable {
    boost::system::error_code ignored;
    tcp::socket moved(choice.ex, protocol, fd);
    // The new wrapper does not know the descriptor is non-blocking.
    moved.non_blocking(true, ignored);
    auto at = choice.ex;
    Spawn(at, ServeConn(std::move(moved), std::move(record), std::move(chooser), std::move(choice),
                        std::move(policy), std::move(relays)),
          "local connection");
  });
}

asio::awaitable<Failure> Listener::Serve(std::shared_ptr<ConnRecord> record,
                                         std::shared_ptr<TunnelChooser> chooser,
                                         bool http_enabled, std::function<void()> on_listening) {
  if (!acceptor_.is_open()) co_return Failure::Text("not a tcp listener");
  if (on_listening) on_listening();
  const auto policy = std::make_shared<const ConnPolicy>(
      ConnPolicy{periods_, http_enabled, early_reply_, direct_, direct_observer_, auth_, ex_,
                 http_server_, http_off_peers_, junk_});
  auto backoff = kFirstBackoff;
  while (true) {
    if (closed_) co_return Failure(tunnel::Errc::stopped);
    auto [ec, conn] = co_await acceptor_.async_accept(kUseTuple);
    if (ec && !closed_ && net::TemporaryAcceptError(ec)) {
      log::Error(std::string(kAcceptError) + ec.message(),
                 {log::F("retry in", fmt::format("{}ms", backoff.count()))});
      backoff_.expires_after(backoff);
      co_await backoff_.async_wait(kUseTuple);
      backoff = std::min(backoff * 2, kMaxBackoff);
      continue;
    }
    // Closed on purpose: the accept was cut, nothing went wrong.
    if (ec && closed_) co_return Failure(tunnel::Errc::stopped);
    if (ec) co_return Failure(ec).Prefixed(kAcceptError);
    backoff = kFirstBackoff;
    Prepare(conn);
    Hand(std::move(conn), record, chooser, policy);
  }
}

asio::awaitable<void> Listener::ServeConn(tcp::socket conn, std::shared_ptr<ConnRecord> record,
                                          std::shared_ptr<TunnelChooser> chooser,
                                          TunnelChooser::Choice choice,
                                          std::shared_ptr<const ConnPolicy> policy,
                                          std::shared_ptr<Relays> relays) {
  const ListenerPeriods& periods = policy->periods;
  // However it ends, the connection no longer counts for its tunnel.
  struct Placed {
    TunnelChooser& chooser;
    std::size_t index;
    bool ended = false;
    void End() {
      if (!std::exchange(ended, true)) chooser.Ended(index);
    }
    ~Placed() { End(); }
  } placed{*chooser, choice.index};
  const asio::any_io_executor ex = conn.get_executor();
  const std::shared_ptr<tunnel::TunnelLink>& link = choice.link;
  // An application that never completes its request must not hold the
  // connection for ever: at the limit the connection is closed under the
  // handshake, which then fails. (A plain timer rather than a race of two
  // coroutines: nothing more to make per connection.)
  Recognised recognised;
  bool timed_out = false;
  std::string late_peer;  // of a connection closed at the limit
  asio::steady_timer limit(ex, periods.handshake_limit);
  limit.async_wait([&conn, &timed_out, &late_peer](boost::system::error_code ec) {
    if (ec) return;  // cancelled: what it refers to may be gone
    timed_out = true;
    late_peer = PeerText(conn);
    boost::system::error_code ignored;
    conn.close(ignored);
  });
  const Outcome<void> recognition =
      co_await Recognise(conn, policy->http_enabled, recognised,
                         policy->auth ? &*policy->auth : nullptr);
  if (limit.cancel() == 0 && !timed_out) {
    // It expired just now and its handler is already queued: let it run
    // while what it refers to still lives.
    co_await asio::post(ex, asio::use_awaitable);
  }
  if (timed_out) {
    policy->junk->Note(kHandshakeTimeout, std::move(late_peer));
    co_return;
  }
  if (!recognition) {
    // A refused login is logged (at info level) where it was refused.
    if (recognition.error().code != Errc::auth_refused) {
      policy->junk->Note(recognition.error().text, PeerText(conn));
    }
    co_return;  // `conn` closes with this frame
  }
  if (!recognised.http_request.empty()) {
    // The HTTP proxy places the request itself; this placement must not weigh on that.
    placed.End();
    co_await ServeHttpRequest(std::move(conn), std::move(recognised.http_request), *policy);
    co_return;
  }
  if (policy->direct && policy->direct->Matches(recognised.request.addr)) {
    ++relays->live;
    co_await ServeDirect(conn, recognised.proxy_type, std::move(recognised.request), *record,
                         policy->direct_observer.get());
    Relays::Leave(relays);
    co_return;
  }
  // While the client reconnects, the request waits for the tunnel a while.
  std::shared_ptr<tunnel::TunnelMux> mux = co_await link->Await(periods.down_wait);
  if (!mux) {
    log::Error(tunnel::kNoTunnel,
               {log::F("address", recognised.request.addr)});
    co_await RefuseWithoutTunnel(conn, recognised.proxy_type);
    co_return;
  }
  // The first read's 1 KiB buffer carries the first data; an idle relay must
  // not hold it for its whole life.
  recognised.request.first_data.shrink_to_fit();
  ++relays->live;
  co_await RelayRequest(*mux, *record, conn, recognised.proxy_type, std::move(recognised.request),
                        policy->early_reply);
  Relays::Leave(relays);
}

asio::awaitable<Outcome<void>> Listener::Recognise(tcp::socket& conn, bool http_enabled,
                                                   Recognised& out, const ProxyAuth* auth) {
  std::vector<std::uint8_t> first(kFirstReadSize);
  auto [ec, n] = co_await conn.async_read_some(asio::buffer(first), kUseTuple);
  if (ec) co_return Failure(ec);
  first.resize(n);
  Outcome<ProxyRequest> request;
  if (IsSocks5(first)) {
    out.proxy_type = tunnel::kProxyTypeSocks5;
    request = co_await Socks5Handshake(conn, std::move(first), auth);
  } else if (http_enabled && IsConnect(first)) {
    out.proxy_type = tunnel::kProxyTypeHttps;
    request = co_await ConnectHandshake(conn, std::move(first), auth);
  } else if (IsHttpRequest(first)) {
    out.http_request = std::move(first);
    co_return Outcome<void>();
  } else {
    co_return Failure::Text(std::string(kOnlySocksOrHttp));
  }
  if (!request) co_return std::move(request).error();
  out.request = std::move(*request);
  co_return Outcome<void>();
}

asio::awaitable<void> Listener::ServeHttpRequest(tcp::socket conn, std::vector<std::uint8_t> first,
                                                 const ConnPolicy& policy) {
  if (policy.http_enabled && !policy.http_server.expired()) {
    // The HTTP proxy's server takes it on its own loop, the listener's.
    if (conn.get_executor() == policy.home) {
      if (auto server = policy.http_server.lock()) server->Adopt(std::move(conn), first);
      co_return;
    }
    boost::system::error_code ec;
    const tcp protocol = conn.local_endpoint(ec).protocol();
    const tcp::socket::native_handle_type fd = ec ? -1 : conn.release(ec);
    if (ec) co_return;
    asio::post(policy.home, [fd, protocol, first = std::move(first), home = policy.home,
                             server = policy.http_server] {
      tcp::socket moved(home, protocol, fd);
      if (auto s = server.lock()) s->Adopt(std::move(moved), first);
    });
    co_return;
  }
  boost::system::error_code ec;
  const tcp::endpoint peer = conn.remote_endpoint(ec);
  const bool first_time = !ec && policy.http_off_peers->First(peer.address());
  log::Log(first_time ? log::Level::Info : log::Level::Trace, kHttpProxyOffNotice,
           {log::F("peer", PeerText(conn))});
  co_await AnswerAndLinger(conn, HttpProxyOffAnswer());
}

asio::awaitable<boost::system::error_code> Listener::Close(bool wait) {
  if (closed_) co_return boost::system::error_code();
  closed_ = true;
  relays_->closing = true;
  boost::system::error_code ec;
  acceptor_.close(ec);
  backoff_.cancel();
  junk_->Flush();
  if (wait) co_await relays_ended_->WaitUntil([&] { return relays_->live.load() == 0; });
  co_return ec;
}

}  // namespace vantrel::proxy

// Plain HTTP proxy front end.
#include "proxy/http_frontend.hpp"

#include "common/event_loop.hpp"
#include "common/log.hpp"
#include "proxy/bypass_list.hpp"
#include "proxy/conn_records.hpp"
#include "proxy/direct_route.hpp"
#include "proxy/http_utils.hpp"
#include "proxy/relay.hpp"
#include "proxy/relay_log.hpp"
#include "proxy/tunnel_request.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/tunnel_mux.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <vector>

namespace vantrel::proxy {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tunnel::StreamEnd;

namespace {

constexpr std::size_t kBodyChunk = 32768;
constexpr std::string_view kWriteHeaderError = "write header error:";
constexpr std::string_view kWriteBodyError = "write body error:";
constexpr std::string_view kCloseError = "close error";

// The fields of an answer the proxy gives itself; the connection closes after it.
std::vector<net::HeaderField> RefusalFields() {
  return {net::HeaderField{"Content-Type", "text/plain; charset=utf-8"},
          net::HeaderField{"Connection", "close"}};
}

// Completes when nothing will carry the stream's bytes any more: the tunnel
// has ended or the client stopped the stream (each wakes the stream).
asio::awaitable<void> TunnelEnded(tunnel::TunnelMux& mux, tunnel::Stream& s) {
  while (!mux.ended() && s.end() != StreamEnd::stopped) co_await s.Wait();
}

// The way out when "est" could not be sent: nothing was relayed yet, so the
// stream is settled and the connection closed.
void GiveUp(tunnel::TunnelMux& mux, tunnel::Stream& s, net::TakenConnection& conn,
            const std::string& what) {
  log::Error(std::string(kWriteHeaderError) + what);
  s.End(StreamEnd::app_failed);
  if (auto fin = mux.Settle(s)) log::Error(std::string(kCloseError) + fin.message());
  conn.Close();
}

// The upload of a plain request: waits for the server's go-ahead, sends the
// body, then watches for the application to close. A failed send ends the
// stream (the session then closes the connection).
asio::awaitable<bool> SendBodyThenWatch(tunnel::TunnelMux& mux, std::shared_ptr<tunnel::Stream> s,
                                        net::ServerRequest& r, boost::asio::ip::tcp::socket& local) {
  const auto give_up = [&s](const std::string& what) {
    log::Error(std::string(kWriteBodyError) + what);
    s->End(StreamEnd::app_failed);
  };
  // The go-ahead; or the server finished (or failed) first, or the tunnel ended.
  while (!s->go_ahead() && !s->ended()) co_await s->Wait();
  s->TakeGoAhead();
  if (s->go_ahead() == tunnel::kTagAbort) s->End(StreamEnd::server_finished);

  // A server that finishes after its go-ahead still gets the body.
  if (s->go_ahead() == tunnel::kTagContinue && !mux.ended()) {
    std::vector<std::uint8_t> chunk(kBodyChunk);
    while (true) {
      // An application that stalls mid-body must not keep the request alive once
      // the tunnel is gone: nothing could carry its bytes any more.
      auto read = co_await (r.ReadBody(chunk) || TunnelEnded(mux, *s));
      if (read.index() == 1) break;
      auto& got = std::get<0>(read);
      if (!got) {
        give_up(got.error().text);
        co_return false;
      }
      const std::size_t n = *got;
      if (n == 0) {
        if (auto sent = mux.SendData(s->id(), tunnel::kTagBodyEnd, {})) {
          give_up(sent.message());
          co_return false;
        }
        break;
      }
      if (auto sent = mux.SendData(s->id(), tunnel::kTagData, {chunk.data(), n})) {
        give_up(sent.message());
        co_return false;
      }
      co_await mux.socket().WaitForRoom();
    }
  }
  co_return co_await WatchForClose(*s, local);
}

// The chosen tunnel counts the request until it ends, on whichever loop that is.
class Placed {
 public:
  Placed(std::shared_ptr<TunnelChooser> chooser, std::size_t index)
      : chooser_(std::move(chooser)), index_(index) {}
  Placed(Placed&& other) noexcept
      : chooser_(std::move(other.chooser_)), index_(other.index_) {}
  Placed& operator=(Placed&&) = delete;
  ~Placed() {
    if (chooser_) chooser_->Ended(index_);
  }

 private:
  std::shared_ptr<TunnelChooser> chooser_;
  std::size_t index_ = 0;
};

// The "502 Bad Gateway" the server gives a request without a tunnel, written
// on a connection already taken over (it moved to another loop): the same
// bytes, then the same close.
asio::awaitable<void> RefuseTaken(net::TakenConnection conn) {
  namespace http = boost::beast::http;
  http::response<http::string_body> res;
  res.version(11);
  res.result(502);
  for (const auto& f : RefusalFields()) res.insert(f.name, f.value);
  res.keep_alive(false);
  res.content_length(0);
  auto [ec, n] = co_await http::async_write(conn.Socket(), res, asio::as_tuple(asio::use_awaitable));
  if (!ec) co_await conn.CloseGracefully();
}

// A plain request from the stream's opening on, through `mux`; the connection is taken over.
asio::awaitable<void> RelayPlain(tunnel::TunnelMux& mux, net::TakenConnection conn,
                                 net::ServerRequest& r, const std::string& addr,
                                 ConnRecord& record, bool strip_auth) {
  auto opened = mux.Open(addr, true);
  if (!opened) {
    log::Error(opened.error().message());
    co_return;
  }
  std::shared_ptr<tunnel::Stream> s = *opened;

  // The table names the host as the request wrote it; a "name:port" target has
  // no host part, so it is counted under the address it names.
  const ConnStatus counted{r.url().host.empty() ? addr : r.url().host, true,
                           tunnel::kProxyTypeHttp};
  record.Update(counted);
  struct CountEnd {
    ConnRecord& record;
    ConnStatus status;
    ~CountEnd() { record.Update(status); }
  } count_end{record, ConnStatus{counted.address, false, counted.type}};

  std::string header;
  HttpRequestHeader(header, r, strip_auth ? kProxyAuthorization : std::string_view());
  const std::span<const std::uint8_t> header_bytes(
      reinterpret_cast<const std::uint8_t*>(header.data()), header.size());
  if (auto est = mux.Establish(*s, header_bytes, tunnel::kProxyTypeHttp, addr)) {
    GiveUp(mux, *s, conn, est.message());
    co_return;
  }
  // Bytes of the answer are delivered as they arrive, beside the body: a
  // keep-alive origin must not leave the application waiting for bytes the
  // client already holds.
  const auto relay_err =
      co_await Relay(mux, s, conn.Socket(), SendBodyThenWatch(mux, s, r, conn.Socket()));
  if (relay_err) LogRelayFailure("", relay_err, addr);
  conn.Close();
}

// The rest of a plain request on the loop of the tunnel it was placed on.
// Owns what it uses: the server's handler call has returned.
asio::awaitable<void> PlainOnTunnel(net::TakenConnection conn, net::ServerRequest r,
                                    std::string addr, std::shared_ptr<tunnel::TunnelLink> link,
                                    std::chrono::steady_clock::duration down_wait,
                                    std::shared_ptr<ConnRecord> record, bool strip_auth,
                                    [[maybe_unused]] Placed placed) {
  // While the client reconnects, the request waits for the tunnel a while.
  const std::shared_ptr<tunnel::TunnelMux> mux = co_await link->Await(down_wait);
  if (!mux) {
    log::Error(std::string(tunnel::kNoTunnel), {log::F("address", addr)});
    co_await RefuseTaken(std::move(conn));
    co_return;
  }
  co_await RelayPlain(*mux, std::move(conn), r, addr, *record, strip_auth);
}

// A CONNECT request, taken over, through the tunnel `link` holds; on its loop.
asio::awaitable<void> ConnectOnTunnel(net::TakenConnection conn, std::string addr,
                                      std::shared_ptr<tunnel::TunnelLink> link,
                                      std::chrono::steady_clock::duration down_wait,
                                      std::shared_ptr<ConnRecord> record, bool early_reply,
                                      [[maybe_unused]] Placed placed) {
  // The relay reads the application without blocking, as on the SOCKS5 port.
  boost::system::error_code ignored;
  conn.Socket().non_blocking(true, ignored);
  // While the client reconnects, the request waits for the tunnel a while.
  const std::shared_ptr<tunnel::TunnelMux> mux = co_await link->Await(down_wait);
  if (!mux) {
    log::Error(tunnel::kNoTunnel, {log::F("address", addr)});
    co_await RefuseWithoutTunnel(conn.Socket(), tunnel::kProxyTypeHttps);
    co_return;
  }
  // Bytes the application sent after its header block (a TLS hello, say) are the first data.
  ProxyRequest request{std::move(addr), conn.TakeBuffered()};
  co_await RelayRequest(*mux, *record, conn.Socket(), tunnel::kProxyTypeHttps, std::move(request),
                        early_reply);
}

}  // namespace

HttpFrontend::HttpFrontend(std::shared_ptr<tunnel::TunnelMux> mux,
                           std::shared_ptr<ConnRecord> record)
    : HttpFrontend(tunnel::TunnelLink::Holding(std::move(mux)), std::move(record)) {}

HttpFrontend::HttpFrontend(std::shared_ptr<tunnel::TunnelLink> link,
                           std::shared_ptr<ConnRecord> record,
                           std::chrono::steady_clock::duration down_wait)
    : link_(std::move(link)), record_(std::move(record)), down_wait_(down_wait) {}

HttpFrontend::HttpFrontend(std::shared_ptr<TunnelChooser> chooser,
                           std::shared_ptr<ConnRecord> record,
                           std::chrono::steady_clock::duration down_wait)
    : chooser_(std::move(chooser)), record_(std::move(record)), down_wait_(down_wait) {}

TunnelChooser::Choice HttpFrontend::Choose(const asio::any_io_executor& here) {
  if (chooser_) return chooser_->Choose();
  return TunnelChooser::Choice{here, link_, 0};
}

asio::awaitable<void> HttpFrontend::ServeConnect(net::ResponseWriter& w, net::ServerRequest& r) {
  auto addr = ConnectTargetAddress(r.target());
  if (!addr) {
    co_await w.Reply(400, RefusalFields(), addr.error().text);
    co_return;
  }
  net::TakenConnection conn = w.TakeOver();
  if (direct_ && direct_->Matches(*addr)) {
    boost::system::error_code ignored;
    conn.Socket().non_blocking(true, ignored);
    ProxyRequest request{*std::move(addr), conn.TakeBuffered()};
    co_await ServeDirect(conn.Socket(), tunnel::kProxyTypeHttps, std::move(request), *record_,
                         direct_observer_.get());
    co_return;
  }
  const auto here = co_await asio::this_coro::executor;
  TunnelChooser::Choice choice = Choose(here);
  Placed placed(chooser_, choice.index);
  if (choice.ex == here) {
    co_await ConnectOnTunnel(std::move(conn), *std::move(addr), std::move(choice.link), down_wait_,
                             record_, early_reply_, std::move(placed));
    co_return;
  }
  auto moved = conn.MoveTo(choice.ex);
  if (!moved) {
    log::Error(moved.error().text);
    co_return;
  }
  Spawn(choice.ex,
        ConnectOnTunnel(*std::move(moved), *std::move(addr), std::move(choice.link), down_wait_,
                        record_, early_reply_, std::move(placed)),
        "http proxy connection");
}

asio::awaitable<void> HttpFrontend::Handle(net::ResponseWriter& w, net::ServerRequest& r) {
  // Every request on a shared proxy authenticates first, whatever it asks for.
  if (auth_) {
    const HttpAuth judged = JudgeBasic(*auth_, r.Values(kProxyAuthorization));
    if (judged != HttpAuth::granted) {
      net::TakenConnection refused = w.TakeOver();
      co_await RefuseHttp(refused.Socket(), judged);
      refused.Close();
      co_return;
    }
  }
  if (r.method() == "CONNECT") {
    co_await ServeConnect(w, r);
    co_return;
  }
  if (r.url().scheme.empty()) {
    co_await w.Reply(403, RefusalFields(), kNonProxyAnswer);
    co_return;
  }
  auto parsed = UrlTargetAddress(r.url());
  if (!parsed) {
    co_await w.Reply(400, RefusalFields(), parsed.error().text);
    co_return;
  }
  std::string addr = *std::move(parsed);
  if (direct_ && direct_->Matches(addr)) {
    co_await ForwardDirect(w, r, addr, r.url().host.empty() ? addr : r.url().host, *record_,
                           direct_observer_.get());
    co_return;
  }
  const auto here = co_await asio::this_coro::executor;
  TunnelChooser::Choice choice = Choose(here);
  Placed placed(chooser_, choice.index);
  if (choice.ex != here) {
    auto moved = w.TakeOver().MoveTo(choice.ex, &r);
    if (!moved) {
      log::Error(moved.error().text);
      co_return;
    }
    // The request goes along whole: nothing of the moved connection stays behind
    // on this loop once the handler returns.
    Spawn(choice.ex,
          PlainOnTunnel(*std::move(moved), std::move(r), std::move(addr), std::move(choice.link), down_wait_,
                        record_, auth_.has_value(), std::move(placed)),
          "http proxy connection");
    co_return;
  }
  // While the client reconnects, the request waits for the tunnel a while.
  const std::shared_ptr<tunnel::TunnelMux> mux = co_await choice.link->Await(down_wait_);
  if (!mux) {
    log::Error(std::string(tunnel::kNoTunnel), {log::F("address", addr)});
    co_await w.Reply(502, RefusalFields(), "");
    co_return;
  }
  co_await RelayPlain(*mux, w.TakeOver(), r, addr, *record_, auth_.has_value());
}

}  // namespace vantrel::proxy

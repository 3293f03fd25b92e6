// Plain HTTP proxy front end.
#include "proxy/proxy_client_http.hpp"

#include "common/log.hpp"
#include "proxy/conn_records.hpp"
#include "proxy/http_utils.hpp"
#include "tunnel/messages.hpp"
#include "proxy/vantrel_client.hpp"
#include "tunnel/websocket_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <optional>
#include <vector>

namespace vantrel::wss {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBodyChunk = 32768;
constexpr std::string_view kWriteHeaderError = "write header error:";
constexpr std::string_view kWriteBodyError = "write body error:";
constexpr std::string_view kCloseError = "close error";
constexpr std::size_t kDoneQueue = 2;

// What the handler shares with the callbacks on the tunnel's reader. The
// callbacks never wait: they record what happened and wake the handler. (No
// channel here: a channel whose receive was cancelled by a race with `||` drops
// every later try_send, which lost the server's finish.)
struct Exchange {
  explicit Exchange(const asio::any_io_executor& ex)
      : wake(ex, asio::steady_timer::time_point::max()) {}

  // The first go-ahead (tag 1 or 2) while the handler still wants one; later ones are dropped.
  std::optional<std::int64_t> go_ahead;
  bool go_ahead_taken = false;
  // End signals, at most kDoneQueue; more are dropped. One is taken.
  std::vector<Done> done;
  bool tunnel_gone = false;
  asio::steady_timer wake;  // cancelled to wake the handler

  net::TakenConnection conn;
  bool ending = false;
  int writing = 0;
  Context idle = Context::WithCancel(Context());

  void Wake() { wake.cancel(); }
};

void Signal(Exchange& x, Done d) {
  if (x.done.size() < kDoneQueue) x.done.push_back(std::move(d));
  x.Wake();
}

// Waits until `ready` holds; everything runs on the loop, so a wake-up between
// the test and the wait cannot be missed.
asio::awaitable<void> WaitUntil(Exchange& x, std::function<bool()> ready) {
  while (!ready()) {
    x.wake.expires_at(asio::steady_timer::time_point::max());
    co_await x.wake.async_wait(kUseTuple);
  }
}

// The fields of an answer the proxy gives itself; the connection closes after it.
std::vector<net::HeaderField> RefusalFields() {
  return {net::HeaderField{"Content-Type", "text/plain; charset=utf-8"},
          net::HeaderField{"Connection", "close"}};
}

asio::awaitable<void> GiveUp(WebSocketClient& wsc, const ConnId& id, std::string_view prefix,
                             const Error& err) {
  log::Error(std::string(prefix) + err.Message());
  wsc.RemoveProxy(id);
  auto close_err = co_await wsc.TellClose(id);
  if (close_err) {
    log::Error(std::string(kCloseError) + close_err.Message());
  }
}

// The way out: no more bytes for the application once a data callback in
// progress has finished; what is buffered is flushed, then the connection closes.
asio::awaitable<void> Finish(Exchange& x) {
  x.ending = true;
  x.go_ahead_taken = true;
  boost::system::error_code ignored;
  x.conn.Socket().cancel(ignored);  // a write to a stalled application
  if (x.writing > 0) co_await x.idle.Wait();
  co_await x.conn.Flush();
  x.conn.Close();
}

}  // namespace

HttpClient::HttpClient(std::shared_ptr<WebSocketClient> wsc, std::shared_ptr<ConnRecord> record)
    : wsc_(std::move(wsc)), record_(std::move(record)) {}

std::int64_t HttpClient::ProxyType() { return ProxyTypeHttp; }

asio::awaitable<void> HttpClient::ServeHTTP(net::ResponseWriter& w, net::ServerRequest& r) {
  if (r.url().scheme.empty()) {
    co_await w.Reply(403, RefusalFields(), kNonProxyAnswer);
    co_return;
  }
  auto [addr, addr_err] = parseUrl(r.url());
  if (addr_err) {
    co_await w.Reply(400, RefusalFields(), addr_err.Message());
    co_return;
  }
  WebSocketClient& wsc = *wsc_;
  auto x = std::make_shared<Exchange>(wsc.executor());
  x->conn = w.TakeOver();

  auto [entry, new_err] = wsc.NewProxy(
      [x](const ConnId&, ServerData& data) -> asio::awaitable<void> {
        if (data.Tag == TagContinue || data.Tag == TagAbort) {
          if (!x->go_ahead && !x->go_ahead_taken) x->go_ahead = data.Tag;
          x->Wake();
          co_return;
        }
        if (x->ending) co_return;
        // Delivered as it arrives: a keep-alive origin must not leave the
        // application waiting for bytes the client already holds.
        ++x->writing;
        Error err = co_await x->conn.Write(data.Data);
        if (!err) err = co_await x->conn.Flush();
        if (err) Signal(*x, Done{true, err});
        if (--x->writing == 0 && x->ending) x->idle.Cancel();
      },
      [x](const ConnId&, bool tell) { Signal(*x, Done{tell, {}}); },
      [x](const ConnId&, const Error& err) { Signal(*x, Done{true, err}); });
  if (new_err) {
    log::Error(new_err.Message());
    co_return;
  }
  const ConnId id = entry->Id;
  // The tunnel's end wakes the handler wherever it waits.
  const auto on_tunnel_end = wsc.Ended().OnDone([x] {
    x->tunnel_gone = true;
    x->Wake();
  });

  // The table names the host as the request wrote it; a "name:port" target has
  // no host part, so it is counted under the address it names.
  const ConnStatus opened{r.url().host.empty() ? addr : r.url().host, true, ProxyTypeHttp};
  record_->Update(opened);
  struct CountEnd {
    ConnRecord& record;
    ConnStatus status;
    ~CountEnd() { record.Update(status); }
  } count_end{*record_, ConnStatus{opened.Address, false, opened.Type}};

  std::string header;
  HttpRequestHeader(header, r);
  const std::span<const std::uint8_t> header_bytes(reinterpret_cast<const std::uint8_t*>(header.data()),
                                                   header.size());
  const Error est_err = co_await entry->Establish(wsc, header_bytes, ProxyTypeHttp, addr);
  if (est_err) {
    co_await GiveUp(wsc, id, kWriteHeaderError, est_err);
    co_await Finish(*x);
    co_return;
  }

  // The go-ahead; or the server finished (or failed) first, or the tunnel ended.
  Exchange* const xp = x.get();
  co_await WaitUntil(*x, [xp] { return xp->go_ahead || !xp->done.empty() || xp->tunnel_gone; });
  x->go_ahead_taken = true;
  if (!x->go_ahead) {
    wsc.RemoveProxy(id);
    if (!x->done.empty()) {
      const Done early = x->done.front();
      if (early.tell && !x->tunnel_gone) {
        auto close_err = co_await wsc.TellClose(id);
        if (close_err) log::Error(close_err.Message());
      }
      if (early.err) log::Error(early.err.Message());
    }
    co_await Finish(*x);
    co_return;
  }
  if (*x->go_ahead == TagAbort) {
    wsc.RemoveProxy(id);
    co_await Finish(*x);
    co_return;
  }

  auto body = NewWebSocketWriter(wsc, id, Context());
  std::vector<std::uint8_t> chunk(kBodyChunk);
  while (true) {
    // An application that stalls mid-body must not keep the request alive once
    // the tunnel is gone: nothing could carry its bytes any more.
    auto read = co_await (r.ReadBody(chunk) || wsc.Ended().Wait());
    if (read.index() == 1) {
      wsc.RemoveProxy(id);
      co_await Finish(*x);
      co_return;
    }
    auto [n, err] = std::get<0>(read);
    if (!err && n > 0) {
      auto written = co_await body->Write({chunk.data(), n});
      err = written.err;
    }
    if (err) {
      co_await GiveUp(wsc, id, kWriteBodyError, err);
      co_await Finish(*x);
      co_return;
    }
    if (n == 0) break;
  }
  chunk = {};
  const Context end_of_body = Context::WithCancel(Context());
  ScopedCancel release(end_of_body);
  const Error end_err = co_await wsc.WriteProxyMessage(end_of_body, id, TagBodyEnd, {});
  if (end_err) {
    co_await GiveUp(wsc, id, kWriteBodyError, end_err);
    co_await Finish(*x);
    co_return;
  }

  co_await WaitUntil(*x, [xp] { return !xp->done.empty() || xp->tunnel_gone; });
  Done end;
  if (!x->done.empty()) end = x->done.front();
  wsc.RemoveProxy(id);
  if (!x->tunnel_gone && end.tell) {
    auto close_err = co_await wsc.TellClose(id);
    if (close_err) log::Error(close_err.Message());
  }
  if (end.err) log::Error(end.err.Message());
  co_await Finish(*x);
}

}  // namespace vantrel::wss

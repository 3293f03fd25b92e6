// Plain HTTP proxy front end.
#include "wss/proxy_client_http.hpp"

#include "common/log.hpp"
#include "wss/conn_records.hpp"
#include "wss/http_utils.hpp"
#include "wss/messages.hpp"
#include "wss/vantrel_client.hpp"
#include "wss/websocket_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::wss {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBodyChunk = 32768;
constexpr std::string_view kWriteHeaderError = "write header error:";
constexpr std::string_view kWriteBodyError = "write body error:";
constexpr std::string_view kCloseError = "close error";

using DoneQueue = asio::experimental::channel<void(boost::system::error_code, Done)>;
using GoAheadQueue = asio::experimental::channel<void(boost::system::error_code, std::int64_t)>;

// What the handler shares with the callbacks on the tunnel's reader.
struct Exchange {
  explicit Exchange(const asio::any_io_executor& ex) : done(ex, 2), go_ahead(ex, 1) {}
  DoneQueue done;
  // Taken once; a later or second go-ahead finds it full or closed and is dropped,
  // so the reader never waits on it.
  GoAheadQueue go_ahead;
  net::TakenConnection conn;
  bool ending = false;
  int writing = 0;
  Context idle = Context::WithCancel(Context());
};

// The fields of an answer the proxy gives itself; the connection closes after it.
std::vector<net::HeaderField> RefusalFields() {
  return {net::HeaderField{"Content-Type", "text/plain; charset=utf-8"},
          net::HeaderField{"Connection", "close"}};
}

void Signal(DoneQueue& q, Done d) { q.try_send(boost::system::error_code{}, std::move(d)); }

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
  x.go_ahead.close();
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
          x->go_ahead.try_send(boost::system::error_code{}, data.Tag);
          co_return;
        }
        log::Info("DBG onData", {log::F("tag", data.Tag), log::F("n", data.Data.size()), log::F("ending", x->ending)});
        if (x->ending) co_return;
        // Delivered as it arrives: a keep-alive origin must not leave the
        // application waiting for bytes the client already holds.
        ++x->writing;
        Error err = co_await x->conn.Write(data.Data);
        if (!err) err = co_await x->conn.Flush();
        log::Info("DBG onData written", {log::F("err", err.Message())});
        if (err) Signal(x->done, Done{true, err});
        if (--x->writing == 0 && x->ending) x->idle.Cancel();
      },
      [x](const ConnId&, bool tell) { log::Info("DBG onClosed"); Signal(x->done, Done{tell, {}}); },
      [x](const ConnId&, const Error& err) { Signal(x->done, Done{true, err}); });
  if (new_err) {
    log::Error(new_err.Message());
    co_return;
  }
  const ConnId id = entry->Id;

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

  log::Info("DBG est sent");
  // The go-ahead; or the server finished (or failed) first, or the tunnel ended.
  auto waited = co_await (x->go_ahead.async_receive(kUseTuple) ||
                          x->done.async_receive(kUseTuple) || wsc.Ended().Wait());
  if (waited.index() != 0 || std::get<0>(std::get<0>(waited))) {
    wsc.RemoveProxy(id);
    if (waited.index() == 1) {
      Done early = std::get<1>(std::get<1>(waited));
      if (early.tell) {
        auto close_err = co_await wsc.TellClose(id);
        if (close_err) log::Error(close_err.Message());
      }
      if (early.err) log::Error(early.err.Message());
    }
    co_await Finish(*x);
    co_return;
  }
  log::Info("DBG go-ahead taken");
  if (std::get<1>(std::get<0>(waited)) == TagAbort) {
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
  log::Info("DBG body read");
  chunk = {};
  const Context end_of_body = Context::WithCancel(Context());
  ScopedCancel release(end_of_body);
  const Error end_err = co_await wsc.WriteProxyMessage(end_of_body, id, TagBodyEnd, {});
  if (end_err) {
    co_await GiveUp(wsc, id, kWriteBodyError, end_err);
    co_await Finish(*x);
    co_return;
  }

  log::Info("DBG waiting for end");
  Done end;
  auto ended = co_await (x->done.async_receive(kUseTuple) || wsc.Ended().Wait());
  const bool tunnel_gone = ended.index() == 1;
  if (!tunnel_gone) end = std::get<1>(std::get<0>(ended));
  log::Info("DBG ended", {log::F("gone", tunnel_gone)});
  wsc.RemoveProxy(id);
  if (!tunnel_gone && end.tell) {
    auto close_err = co_await wsc.TellClose(id);
    if (close_err) log::Error(close_err.Message());
  }
  if (end.err) log::Error(end.err.Message());
  co_await Finish(*x);
}

}  // namespace vantrel::wss

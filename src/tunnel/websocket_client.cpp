// The tunnel multiplexer: entries, control messages and the reader loop.
#include "tunnel/websocket_client.hpp"

#include "common/log.hpp"

#include <boost/asio/this_coro.hpp>

namespace vantrel::wss {

namespace asio = boost::asio;

const Error& StoppedError() {
  static const Error err = Error::New("listener stopped");
  return err;
}

// The send has its own context, bounded only by kControlSendLimit. A failure is logged and
// returned but the entry stays in the table; the caller has to remove it, as HttpClient's GiveUp
// does.
asio::awaitable<Error> ProxyClient::Establish(
    WebSocketClient& wsc, const std::optional<std::span<const std::uint8_t>>& first,
    std::int64_t proxy_type, std::string_view addr) {
  const Context limit = Context::WithTimeout(Context(), wsc.executor(), kControlSendLimit);
  ScopedCancel release(limit);
  Error err = co_await wsc.WsConn().WriteText(limit, EncodeEst(Id, proxy_type, addr, first));
  if (err) log::Error("json error:" + err.Message());
  co_return err;
}

asio::awaitable<Result<std::shared_ptr<WebSocketClient>>> WebSocketClient::NewWebSocketClient(
    const Context& ctx, std::string_view url, net::HttpClient& client,
    const net::HeaderMap& headers) {
  auto [ws, err] = co_await ConcurrentWebSocket::Dial(ctx, url, client, headers);
  if (err) co_return Result<std::shared_ptr<WebSocketClient>>{nullptr, err};
  auto ex = co_await asio::this_coro::executor;
  co_return Result<std::shared_ptr<WebSocketClient>>{
      std::make_shared<WebSocketClient>(std::move(ws), ex), {}};
}

WebSocketClient::WebSocketClient(std::shared_ptr<ConcurrentWebSocket> ws, asio::any_io_executor ex)
    : ws_(std::move(ws)), ex_(std::move(ex)) {}

Result<std::shared_ptr<ProxyClient>> WebSocketClient::NewProxy(
    ProxyClient::DataCallback on_data, ProxyClient::ClosedCallback on_closed,
    ProxyClient::ErrorCallback on_error) {
  auto [id, err] = NewConnId();
  if (err) return {nullptr, err};
  auto entry = std::make_shared<ProxyClient>();
  entry->Id = id;
  entry->onData = std::move(on_data);
  entry->onClosed = std::move(on_closed);
  entry->onError = std::move(on_error);
  proxies_[id] = entry;
  return {std::move(entry), {}};
}

// Returns an owning pointer, which keeps the entry and its callbacks alive while the reader awaits
// onData, even if RemoveProxy erases the id meanwhile.
std::shared_ptr<ProxyClient> WebSocketClient::GetProxyById(const ConnId& id) const {
  const auto it = proxies_.find(id);
  return it == proxies_.end() ? nullptr : it->second;
}

void WebSocketClient::RemoveProxy(const ConnId& id) { proxies_.erase(id); }

asio::awaitable<Error> WebSocketClient::TellClose(const ConnId& id) {
  const Context limit = Context::WithTimeout(Context(), ex_, kControlSendLimit);
  ScopedCancel release(limit);
  auto awaited = co_await ws_->WriteText(limit, EncodeFinish(id));
  co_return awaited;
}

asio::awaitable<Error> WebSocketClient::WriteProxyMessage(const Context& ctx, const ConnId& id,
                                                          std::int64_t tag,
                                                          std::span<const std::uint8_t> data) {
  auto awaited = co_await ws_->WriteText(ctx, EncodeData(id, tag, data));
  co_return awaited;
}

// Messages that DecodeMessage rejects, that carry an unparsable id or that name an id not in the
// table are skipped; only a stop or a failed read ends the loop. A finish does not erase the entry
// here: that is left to whoever registered it.
asio::awaitable<Error> WebSocketClient::ListenIncomeMsg(std::uint64_t limit) {
  cancel_.emplace(Context::WithCancel(Context()));
  ws_->SetReadLimit(limit);
  // The read itself is not cut by a stop: Close sends a normal close frame and
  // the pending read ends with the closing.
  const Context reading;
  ServerData data;  // reused: one message is handled at a time
  Error result;
  while (true) {
    // stopped_ covers a Close made before this reader started, when cancel_ was still empty and
    // could not be cancelled.
    if (stopped_ || cancel_->Done()) {
      result = StoppedError();
      break;
    }
    auto [text, err] = co_await ws_->Read(reading);
    if (err) {
      result = err;
      break;
    }
    Error data_err;
    auto msg = DecodeMessage(text, data, data_err);
    if (!msg) continue;
    auto [id, id_err] = ParseConnId(msg->Id);
    if (id_err) continue;
    auto entry = GetProxyById(id);
    if (!entry) continue;
    if (msg->Type == TypeData) {
      if (data_err) {
        if (entry->onError) entry->onError(id, data_err);
      } else if (entry->onData) {
        // `data` is reused for the next message, so the callback must be done with it when its
        // task ends. One slow local application therefore delays the messages of the other
        // connections.
        co_await entry->onData(id, data);
      }
    } else if (msg->Type == TypeFinish) {
      // The server itself ended the connection, so `tell` is false and the HTTP handler sends no
      // finish back.
      if (entry->onClosed) entry->onClosed(id, false);
    }
  }
  // Both exits of the loop come through here; tasks waiting on Ended(), such as an HTTP request
  // reading its body, could otherwise keep waiting on a dead tunnel.
  ended_.Cancel();
  co_return result;
}

asio::awaitable<Error> WebSocketClient::Close() {
  stopped_ = true;
  if (cancel_) cancel_->Cancel();
  auto awaited = co_await ws_->Close();
  co_return awaited;
}

// Leaves stopped_ and cancel_ alone, so a reader waiting in Read ends with that read's error
// instead of StoppedError.
asio::awaitable<Error> WebSocketClient::WSClose() { co_return co_await ws_->Close(); }

WebSocketWriter::WebSocketWriter(WebSocketClient& wsc, const ConnId& id, Context ctx,
                                 bool with_mutex)
    : wsc_(wsc), id_(id), ctx_(std::move(ctx)) {
  if (with_mutex) mu_.emplace(wsc.executor());
}

asio::awaitable<Result<std::size_t>> WebSocketWriter::Write(std::span<const std::uint8_t> data) {
  if (mu_) co_await mu_->Lock();
  // Built only once the lock is held, and releases it on every way out, including the early
  // returns below.
  struct Unlock {
    std::optional<AsyncMutex>& mu;
    ~Unlock() {
      if (mu) mu->Unlock();
    }
  } unlock{mu_};
  // Checked after taking the lock, because CloseWsWriter may have cancelled the context while this
  // Write was waiting for it.
  if (ctx_.Done()) co_return Result<std::size_t>{0, ctx_.Err()};
  auto err = co_await wsc_.WriteProxyMessage(ctx_, id_, TagData, data);
  if (err) {
    co_return Result<std::size_t>{0, err};
  }
  co_return Result<std::size_t>{data.size(), {}};
}

// Taking the mutex first lets a Write in progress finish before the cancel, and a Write still
// waiting then finds the context done and returns 0. Without a mutex nothing holds the cancel
// back.
asio::awaitable<void> WebSocketWriter::CloseWsWriter() {
  if (mu_) co_await mu_->Lock();
  ctx_.Cancel();
  if (mu_) mu_->Unlock();
}

std::unique_ptr<WebSocketWriter> NewWebSocketWriter(WebSocketClient& wsc, const ConnId& id,
                                                    Context ctx) {
  return std::make_unique<WebSocketWriter>(wsc, id, std::move(ctx), false);
}

std::unique_ptr<WebSocketWriter> NewWebSocketWriterWithMutex(WebSocketClient& wsc,
                                                             const ConnId& id, Context ctx) {
  return std::make_unique<WebSocketWriter>(wsc, id, std::move(ctx), true);
}

}  // namespace vantrel::wss

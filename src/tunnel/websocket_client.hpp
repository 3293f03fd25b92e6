// WebSocketClient: the tunnel multiplexer.
//
// Owns the one WebSocket to the server and the table of live tunnelled
// connections (ProxyClient entries keyed by ConnId). Front ends register an
// entry, send "est", "data" and "finish" for it; the single reader
// (ListenIncomeMsg) decodes every incoming message and runs the callbacks of
// the entry it names, one message at a time: the next message is read only
// after the callback has finished (a data callback finishes when its bytes are
// written to the local application).
//
// Loop-bound: every member is used on the loop that dialled the client.
#pragma once

#include "common/conn_id.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "net/headers.hpp"
#include "tunnel/concurrent_websocket.hpp"
#include "tunnel/messages.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

namespace vantrel::net {
class HttpClient;
}

namespace vantrel::wss {

// "listener stopped": returned by a stopped reader and by a stopped local listener.
const Error& StoppedError();

// How long sending "est" or "finish" may take.
inline constexpr std::chrono::seconds kControlSendLimit{60};

class WebSocketClient;

// One tunnelled connection's entry and its callbacks (run on the reader).
class ProxyClient {
 public:
  // A "data" message arrived; the reader waits until the returned task ends.
  using DataCallback = std::function<boost::asio::awaitable<void>(const ConnId&, ServerData&)>;
  // The connection is over; `tell` says whether the server must still be told.
  using ClosedCallback = std::function<void(const ConnId&, bool tell)>;
  // A message for this connection failed to decode.
  using ErrorCallback = std::function<void(const ConnId&, const Error&)>;

  ConnId Id;
  DataCallback onData;
  ClosedCallback onClosed;
  ErrorCallback onError;

  // Sends "est" for this entry: `first` (present, even empty, means "with_data"),
  // the proxy type and the target. Returns at once after the write; logs
  // "json error:" + the error when the write fails.
  boost::asio::awaitable<Error> Establish(
      WebSocketClient& wsc, const std::optional<std::span<const std::uint8_t>>& first,
      std::int64_t proxy_type, std::string_view addr);
};

class WebSocketClient : public std::enable_shared_from_this<WebSocketClient> {
 public:
  // Dials the server; the table starts empty. `ctx` bounds the dial.
  static boost::asio::awaitable<Result<std::shared_ptr<WebSocketClient>>> NewWebSocketClient(
      const Context& ctx, std::string_view url, net::HttpClient& client,
      const net::HeaderMap& headers);

  explicit WebSocketClient(std::shared_ptr<ConcurrentWebSocket> ws,
                           boost::asio::any_io_executor ex);

  // A new entry with a fresh id, already in the table (so no answer can miss
  // it). Fails only when no id can be made.
  Result<std::shared_ptr<ProxyClient>> NewProxy(ProxyClient::DataCallback on_data,
                                                ProxyClient::ClosedCallback on_closed,
                                                ProxyClient::ErrorCallback on_error);
  std::shared_ptr<ProxyClient> GetProxyById(const ConnId& id) const;
  // Drops the entry; later messages for the id are ignored. Absent ids are fine.
  void RemoveProxy(const ConnId& id);
  std::size_t ProxyCount() const { return proxies_.size(); }

  // Sends "finish" for `id` (60 s limit).
  boost::asio::awaitable<Error> TellClose(const ConnId& id);
  // Sends one "data" message; no time limit beyond `ctx`.
  boost::asio::awaitable<Error> WriteProxyMessage(const Context& ctx, const ConnId& id,
                                                  std::int64_t tag,
                                                  std::span<const std::uint8_t> data);

  // The reader: raises the read limit to `limit` and dispatches every message
  // until the connection fails (that error) or Close was called ("listener stopped").
  boost::asio::awaitable<Error> ListenIncomeMsg(std::uint64_t limit);

  // Stops the reader and performs the close handshake (status 1000).
  boost::asio::awaitable<Error> Close();
  // Only the close handshake.
  boost::asio::awaitable<Error> WSClose();

  ConcurrentWebSocket& WsConn() { return *ws_; }
  const boost::asio::any_io_executor& executor() const { return ex_; }
  // Ends when the WebSocket has failed or been closed (the reader has returned).
  const Context& Ended() const { return ended_; }

 private:
  std::shared_ptr<ConcurrentWebSocket> ws_;
  boost::asio::any_io_executor ex_;
  std::unordered_map<ConnId, std::shared_ptr<ProxyClient>, ConnIdHash> proxies_;
  std::optional<Context> cancel_;  // set while the reader runs
  bool stopped_ = false;
  Context ended_ = Context::WithCancel(Context());
};

// The byte sink through which a connection's bytes go to the server, one
// "data" message (tag 0) per Write. Once its context has ended it sends nothing
// more. With a mutex, CloseWsWriter waits for a Write in progress, so no data
// message for the id leaves after CloseWsWriter returns.
class WebSocketWriter {
 public:
  WebSocketWriter(WebSocketClient& wsc, const ConnId& id, Context ctx, bool with_mutex);

  // Sends `data` as one message; the full length, or 0 and the error.
  boost::asio::awaitable<Result<std::size_t>> Write(std::span<const std::uint8_t> data);
  // Cancels the writer's context (after a Write in progress, when it has a mutex).
  boost::asio::awaitable<void> CloseWsWriter();

 private:
  WebSocketClient& wsc_;
  ConnId id_;
  Context ctx_;
  std::optional<AsyncMutex> mu_;
};

// A writer without a mutex (the plain HTTP proxy passes a context that never ends).
std::unique_ptr<WebSocketWriter> NewWebSocketWriter(WebSocketClient& wsc, const ConnId& id,
                                                    Context ctx);
// A writer with a mutex of its own (the relays pass a cancellable context).
std::unique_ptr<WebSocketWriter> NewWebSocketWriterWithMutex(WebSocketClient& wsc,
                                                             const ConnId& id, Context ctx);

}  // namespace vantrel::wss

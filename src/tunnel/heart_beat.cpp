// Heartbeat ticker.
#include "tunnel/heart_beat.hpp"

#include "tunnel/messages.hpp"
#include "tunnel/websocket_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::wss {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Writes one fixed message per period until a context ends or a write fails. `NewHeartBeat` hands
// the same cancellable context to the object and to its caller, who passes it to `Start`; `Close`
// cancels the object's copy, which ends the loop.
HeartBeat::HeartBeat(std::shared_ptr<WebSocketClient> wsc, Context ctx,
                     std::chrono::steady_clock::duration period)
    : wsc_(std::move(wsc)), ctx_(std::move(ctx)), period_(period) {}

std::pair<std::shared_ptr<HeartBeat>, Context> NewHeartBeat(
    std::shared_ptr<WebSocketClient> wsc, std::chrono::steady_clock::duration period) {
  Context ctx = Context::WithCancel(Context());
  return {std::make_shared<HeartBeat>(std::move(wsc), ctx, period), ctx};
}

// Watches only the `ctx` argument, not `ctx_`, so `Close` stops it only when that argument is, or
// descends from, the context from `NewHeartBeat`.
asio::awaitable<Error> HeartBeat::Start(Context ctx, std::chrono::steady_clock::duration limit) {
  static const std::string kMessage = EncodeHeartBeat();
  asio::steady_timer ticker(wsc_->executor());
  auto next = std::chrono::steady_clock::now() + period_;
  while (!ctx.Done()) {
    ticker.expires_at(next);
    // Whichever side finishes first cancels the other. `as_tuple` returns the timer's error as a
    // value instead of throwing it.
    co_await (ticker.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
    if (ctx.Done()) break;
    // Made anew for each send, so every write gets the full `limit`.
    const Context send = Context::WithTimeout(ctx, wsc_->executor(), limit);
    ScopedCancel release(send);
    auto err = co_await wsc_->WsConn().WriteText(send, kMessage);
    if (err) {
      if (ctx.Done()) break;  // stopped mid-send: a stop, not a failure
      co_return err;
    }
    // One tick missed during the send is served at once; any further are dropped.
    next += period_;
    const auto now = std::chrono::steady_clock::now();
    // With a 15 s period, a send begun at 15 and finished at 50 leaves `next` at 30; it moves to
    // 50, and the following tick is 65.
    if (next < now) next = now;
  }
  co_return Error();
}

void HeartBeat::Close() {
  if (closed_) return;
  closed_ = true;
  ctx_.Cancel();
}

}  // namespace vantrel::wss

// HeartBeat: keeps an idle tunnel alive with a "heart_beat" message every
// period (15 s), the first one period after Start. Ticks that fall while a
// send is under way are held (one at most) and served when it ends.
#pragma once

#include "common/context.hpp"
#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <utility>

namespace vantrel::wss {

class WebSocketClient;

inline constexpr std::chrono::seconds kHeartBeatPeriod{15};

class HeartBeat {
 public:
  HeartBeat(std::shared_ptr<WebSocketClient> wsc, Context ctx,
            std::chrono::steady_clock::duration period);

  // Sends heartbeats until the context from NewHeartBeat ends (success) or a
  // send fails (its error); `limit` bounds each send.
  boost::asio::awaitable<Error> Start(Context ctx, std::chrono::steady_clock::duration limit);
  // Stops the heartbeat; a send in progress is cut off. Later calls do nothing.
  void Close();
  bool IsClosed() const { return closed_; }

 private:
  std::shared_ptr<WebSocketClient> wsc_;
  Context ctx_;
  std::chrono::steady_clock::duration period_;
  bool closed_ = false;
};

// The heartbeat of `wsc` and its context (cancelled by Close).
std::pair<std::shared_ptr<HeartBeat>, Context> NewHeartBeat(
    std::shared_ptr<WebSocketClient> wsc,
    std::chrono::steady_clock::duration period = kHeartBeatPeriod);

}  // namespace vantrel::wss

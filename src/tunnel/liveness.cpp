// Silence detection with WebSocket pings.
#include "tunnel/liveness.hpp"

#include "common/log.hpp"
#include "tunnel/tunnel_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::tunnel {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

Liveness::Liveness(std::shared_ptr<TunnelSocket> socket, std::string remote,
                   LivenessPeriods periods)
    : socket_(std::move(socket)),
      remote_(std::move(remote)),
      periods_(periods) {}

asio::awaitable<void> Liveness::Run() {
  // The silence a ping was sent for: one ping per silence, not one per wake-up.
  std::optional<Clock::time_point> pinged_for;
  asio::steady_timer timer(socket_->executor());
  while (true) {
    const auto now = Clock::now();
    Clock::time_point wake = now + periods_.ping_after;
    if (const auto since = socket_->SilentSince()) {
      if (now - *since >= periods_.silence_limit) {
        gave_up_ = true;
        log::Error(kStoppedAnswering, {log::F("remote", remote_)});
        socket_->Abort();
        co_return;
      }
      if (now - *since >= periods_.ping_after) {
        if (pinged_for != *since) socket_->Ping();
        pinged_for = *since;
        wake = *since + periods_.silence_limit;
      } else {
        wake = *since + periods_.ping_after;
      }
    }
    timer.expires_at(wake);
    // Only a cancellation ends the wait early.
    if (auto [cancelled] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        cancelled) {
      co_return;
    }
  }
}

}  // namespace vantrel::tunnel

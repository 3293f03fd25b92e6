// Heartbeat ticker.
#include "tunnel/heartbeat.hpp"

#include "tunnel/messages.hpp"
#include "tunnel/tunnel_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::tunnel {

namespace asio = boost::asio;

Heartbeat::Heartbeat(std::shared_ptr<TunnelSocket> socket,
                     std::chrono::steady_clock::duration period)
    : socket_(std::move(socket)), period_(period) {}

asio::awaitable<boost::system::error_code> Heartbeat::Run() {
  static const std::string kMessage = EncodeHeartBeat();
  asio::steady_timer ticker(socket_->executor());
  auto next = std::chrono::steady_clock::now() + period_;
  while (true) {
    ticker.expires_at(next);
    // Only a cancellation ends the wait early.
    if (auto [cancelled] = co_await ticker.async_wait(asio::as_tuple(asio::use_awaitable));
        cancelled) {
      break;
    }
    if (auto ec = socket_->Send(kMessage)) co_return ec;
    next += period_;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
  }
  co_return boost::system::error_code{};
}

}  // namespace vantrel::tunnel

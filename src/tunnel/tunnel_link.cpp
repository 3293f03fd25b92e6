// The current tunnel and the wait for the next one.
#include "tunnel/tunnel_link.hpp"

#include "tunnel/tunnel_mux.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::tunnel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Holds the current tunnel and lets coroutines wait for the next one. Up, Down and Close change
// the state, then cancel a timer that otherwise never expires, so a waiting Await resumes and
// checks again. After Close, Await returns null even if a tunnel is still held.
TunnelLink::TunnelLink(asio::any_io_executor ex)
    : changed_(ex, asio::steady_timer::time_point::max()) {}

std::shared_ptr<TunnelLink> TunnelLink::Holding(std::shared_ptr<TunnelMux> mux) {
  auto link = std::make_shared<TunnelLink>(mux->executor());
  link->Up(std::move(mux));
  return link;
}

void TunnelLink::Up(std::shared_ptr<TunnelMux> mux) {
  mux_ = std::move(mux);
  changed_.cancel();
}

void TunnelLink::Down() {
  mux_.reset();
  changed_.cancel();
}

void TunnelLink::Close() {
  closed_ = true;
  changed_.cancel();
}

asio::awaitable<std::shared_ptr<TunnelMux>> TunnelLink::Await(
    std::chrono::steady_clock::duration limit) {
  if (mux_ || closed_) co_return closed_ ? nullptr : mux_;
  asio::steady_timer until(changed_.get_executor(), limit);
  // Down wakes waiters too, so waking alone does not mean a tunnel is there; until is armed once,
  // so extra wakes don't extend the limit.
  while (!mux_ && !closed_) {
    auto woke = co_await (changed_.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                          until.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (woke.index() == 1) break;
  }
  co_return closed_ ? nullptr : mux_;
}

}  // namespace vantrel::tunnel

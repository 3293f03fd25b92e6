// The current tunnel and the wait for the next one.
#include "tunnel/tunnel_link.hpp"

#include "tunnel/tunnel_mux.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::tunnel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TunnelLink::TunnelLink(asio::any_io_executor ex) : changed_(std::move(ex)) {}

std::shared_ptr<TunnelLink> TunnelLink::Holding(std::shared_ptr<TunnelMux> mux) {
  // The executor is taken from `mux` before the next line moves it away.
  auto link = std::make_shared<TunnelLink>(mux->executor());
  link->Up(std::move(mux));
  return link;
}

void TunnelLink::Up(std::shared_ptr<TunnelMux> mux) {
  mux_ = std::move(mux);
  changed_.NotifyAll();
}

void TunnelLink::Down() {
  // Drops only the link's own reference; callers that already got the tunnel keep theirs.
  mux_.reset();
  changed_.NotifyAll();
}

void TunnelLink::Close() {
  // `mux_` may stay set: Await tests `closed_` first and returns null regardless.
  closed_ = true;
  changed_.NotifyAll();
}

asio::awaitable<std::shared_ptr<TunnelMux>> TunnelLink::Await(
    std::chrono::steady_clock::duration limit) {
  const auto there = [this] { return mux_ != nullptr || closed_; };
  if (!there()) {
    asio::steady_timer until(changed_.get_executor(), limit);
    // Whichever finishes first cancels the other; as_tuple hands over the timer's error as a value
    // instead of throwing it.
    co_await (changed_.WaitUntil(there) || until.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  // Reads the state afresh, whichever wait won: after a timeout `mux_` is still null.
  co_return closed_ ? nullptr : mux_;
}

}  // namespace vantrel::tunnel

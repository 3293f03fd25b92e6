// AwaitStream: for tests that drive a tunnel stream by hand, a wait on the
// stream's own loop until a condition over it holds. The multiplexer wakes a
// stream on every piece, go-ahead and end it gets, so the condition is checked
// again at each wake; a timer bounds the wait.
#pragma once

#include "tunnel/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>

namespace vantrel::testing {

// Whether `done` held before `limit` passed. Run it on the stream's loop.
inline boost::asio::awaitable<bool> AwaitStream(
    tunnel::Stream& stream, std::function<bool()> done,
    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer bound(co_await boost::asio::this_coro::executor, limit);
  while (!done()) {
    const auto woken = co_await (
        stream.Wait() || bound.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (woken.index() == 1) co_return done();
  }
  co_return true;
}

}  // namespace vantrel::testing

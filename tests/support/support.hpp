// Test support: an event loop on a fixture thread, and small local peers.
#pragma once

#include "common/event_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>

namespace vantrel::testing {

// Runs `make()`'s coroutine on `loop` and returns its value; a coroutine that
// has not finished after `limit` fails the test and ends the process (a hung
// test must not hang CI).
template <class T>
T RunOn(EventLoop& loop, std::function<boost::asio::awaitable<T>()> make,
        std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::future<T> result =
      boost::asio::co_spawn(loop.executor(), std::move(make), boost::asio::use_future);
  if (result.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "test coroutine did not finish within " << limit.count() << " s";
    std::_Exit(3);
  }
  return result.get();
}

// Runs `fn` on the loop behind `ex` and waits until it has run: for closing
// a peer's sockets, which belong to its loop, from a fixture's destructor.
void RunThere(const boost::asio::any_io_executor& ex, const std::function<void()>& fn);

// A TCP server on 127.0.0.1 that echoes every byte back until the peer closes.
class EchoServer {
 public:
  explicit EchoServer(boost::asio::any_io_executor ex);
  ~EchoServer();
  std::uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
};

// A loopback port nobody listens on just now (bound, read, released): another
// process may still take it before the test binds it.
std::uint16_t FreePort();

// Waits (polling briefly) until `cond` holds or `limit` passes; returns whether it held.
// Only for state that changes without an event a test can wait on; where a fake
// peer or a capture can tell, wait on a ChangeSignal (change_signal.hpp) instead.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

}  // namespace vantrel::testing

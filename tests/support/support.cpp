// Test support.
#include "support/support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

namespace vantrel::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Runs an echo server on a given executor, with helpers for crossing to a loop's thread, finding a
// port and polling a condition. The EchoServer constructor binds and spawns AcceptLoop, which
// spawns one Echo coroutine per connection. Both coroutines take I/O errors as values and return
// at the first one. The destructor relies on that: it closes the acceptor on its own loop, which
// makes the pending accept complete with an error.
asio::awaitable<void> Echo(tcp::socket socket) {
  std::array<char, 16384> buf;
  while (true) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto [wec, m] = co_await asio::async_write(socket, asio::buffer(buf.data(), n),
                                               asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    Spawn(acceptor.get_executor(), Echo(std::move(socket)), "echo");
  }
}

}  // namespace

EchoServer::EchoServer(asio::any_io_executor ex)
    : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  // The bind to port 0 let the system choose, so the real number has to be read back.
  port_ = acceptor_.local_endpoint().port();
  Spawn(ex, AcceptLoop(acceptor_), "echo accept");
}

// Blocks the caller until `fn` has run, so a call from the loop's only thread would wait forever.
// The wait also keeps the captured references valid.
void RunThere(const asio::any_io_executor& ex, const std::function<void()>& fn) {
  std::promise<void> done;
  asio::post(ex, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

EchoServer::~EchoServer() {
  RunThere(acceptor_.get_executor(), [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
}

std::uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is checked before the clock, so it gets one check even with a zero limit.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vantrel::testing

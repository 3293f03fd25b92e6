// TunnelLink: the tunnel new local connections go through, across reconnects.
//
// The front ends ask it for the tunnel when a connection has made its request.
// While the client reconnects there is none: a caller waits up to its limit
// for the next one and is refused (null) when none came in time, or at once
// once the link is closed for good. Without reconnecting the link keeps the
// one tunnel, ended or not, and answers at once.
//
// Loop-bound: use it on the client's loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include "common/condition.hpp"


#include <chrono>
#include <memory>
#include <string_view>

namespace vantrel::tunnel {

class TunnelMux;

// How long a local connection accepted while the tunnel is down waits for it.
inline constexpr std::chrono::seconds kDownWait{10};
inline constexpr std::string_view kNoTunnel = "no connection to vantrel server";

class TunnelLink {
 public:
  explicit TunnelLink(boost::asio::any_io_executor ex);
  // A link that holds `mux` from the start (front-end tests, the loopback server).
  static std::shared_ptr<TunnelLink> Holding(std::shared_ptr<TunnelMux> mux);

  // The tunnel is (again) up: waiting callers get it.
  void Up(std::shared_ptr<TunnelMux> mux);
  // The tunnel was lost and another is being made.
  void Down();
  // No tunnel will come any more: waiting and later callers get none.
  void Close();

  // The tunnel now or, while down, the next one within `limit`; null when none came.
  boost::asio::awaitable<std::shared_ptr<TunnelMux>> Await(
      std::chrono::steady_clock::duration limit);

 private:
  std::shared_ptr<TunnelMux> mux_;
  bool closed_ = false;  // for good: no tunnel comes any more
  Condition changed_;    // notified at every change
};

}  // namespace vantrel::tunnel

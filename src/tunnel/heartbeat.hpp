// Heartbeat: keeps an idle tunnel alive with a "heart_beat" message every
// period (15 s), the first one period after Run. A tick missed while the loop
// was busy is served at once; any further are dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>

namespace vantrel::tunnel {

class TunnelSocket;

inline constexpr std::chrono::seconds kHeartBeatPeriod{15};

class Heartbeat {
 public:
  explicit Heartbeat(std::shared_ptr<TunnelSocket> socket,
                     std::chrono::steady_clock::duration period = kHeartBeatPeriod);

  // Sends heartbeats until Stop (success) or until one cannot be sent (its error).
  boost::asio::awaitable<boost::system::error_code> Run();
  // Ends Run; later calls do nothing. Before Run, Run returns at once.
  void Stop();
  bool stopped() const { return stopped_; }

 private:
  std::shared_ptr<TunnelSocket> socket_;
  std::chrono::steady_clock::duration period_;
  boost::asio::steady_timer ticker_;
  bool stopped_ = false;
};

}  // namespace vantrel::tunnel

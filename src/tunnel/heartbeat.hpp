// Heartbeat: keeps an idle tunnel alive with a "heart_beat" message every
// period (15 s), the first one period after Run. A tick missed while the loop
// was busy is served at once; any further are dropped. Run ends when it is
// cancelled (the tunnel it keeps alive has ended).
#pragma once

#include <boost/asio/awaitable.hpp>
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

  // Sends heartbeats until cancelled (success) or until one cannot be sent (its error).
  boost::asio::awaitable<boost::system::error_code> Run();

 private:
  std::shared_ptr<TunnelSocket> socket_;
  std::chrono::steady_clock::duration period_;
};

}  // namespace vantrel::tunnel

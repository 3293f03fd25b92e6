// Liveness: notices a server that stopped answering while its TCP connection
// stays open (a frozen host, a dead NAT entry), where heartbeats still vanish
// into kernel buffers without an error.
//
// While the reader waits for the server, silence is counted from the last
// thing that arrived. After `ping_after` of it a WebSocket ping goes out
// (every server answers one, so an idle but live server is heard again);
// after `silence_limit` the connection is given up: logged at error level with
// the remote, then aborted, which ends the reader like any lost tunnel.
//
// Loop-bound: use it on the loop of its socket.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::tunnel {

class TunnelSocket;

inline constexpr std::chrono::seconds kPingAfter{15};
inline constexpr std::chrono::seconds kSilenceLimit{45};
inline constexpr std::string_view kStoppedAnswering = "vantrel server stopped answering";

struct LivenessPeriods {
  std::chrono::steady_clock::duration ping_after = kPingAfter;
  std::chrono::steady_clock::duration silence_limit = kSilenceLimit;
};

class Liveness {
 public:
  // `remote` names the server in the log line.
  Liveness(std::shared_ptr<TunnelSocket> socket, std::string remote,
           LivenessPeriods periods = LivenessPeriods());

  // Watches until cancelled (the tunnel has ended), or until the server is given up.
  boost::asio::awaitable<void> Run();
  // Whether the connection was given up for silence.
  bool gave_up() const { return gave_up_; }

 private:
  std::shared_ptr<TunnelSocket> socket_;
  std::string remote_;
  LivenessPeriods periods_;
  bool gave_up_ = false;
};

}  // namespace vantrel::tunnel

// TCP options of the tunnel's connection.
#include "tunnel/tcp_tuning.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vantrel::tunnel {

namespace {

void SetNotSentLowWater(boost::asio::ip::tcp::socket& socket, std::size_t bytes) {
  if (!socket.is_open()) return;
  const int lowat = static_cast<int>(bytes);
  // Best effort: a kernel without the option sends as before.
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat,
                     sizeof lowat);
}

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const auto begin = text.find_first_not_of(" \t\n");
    if (begin == std::string_view::npos) break;
    text.remove_prefix(begin);
    const auto end = std::min(text.find_first_of(" \t\n"), text.size());
    words.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return words;
}

bool SetCongestion(int fd, std::string_view name) {
  return ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name.data(),
                      static_cast<socklen_t>(name.size())) == 0;
}

// The system's list, read once: it changes only by an operator's hand.
const std::string& AllowedCongestionControls() {
  static const std::string allowed = [] {
    std::ifstream in("/proc/sys/net/ipv4/tcp_allowed_congestion_control");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return allowed;
}

// The `index`th number of a system setting; 0 when it cannot be read.
std::size_t ReadSysctl(const char* path, std::size_t index) {
  std::ifstream in(path);
  std::size_t value = 0;
  for (std::size_t i = 0; i <= index; ++i) {
    if (!(in >> value)) return 0;
  }
  return value;
}

// The kernel's tcp_info goes on past the fields the C library declares, first
// with the pacing rate (Linux 4.0 and later).
struct TcpInfoWithPacing {
  ::tcp_info known;
  std::uint64_t pacing_rate;
};
static_assert(offsetof(TcpInfoWithPacing, pacing_rate) == 104, "the kernel's layout");

}  // namespace

bool RestartCongestionControl(int fd, std::string_view allowed) {
  char current[64] = {};
  socklen_t size = sizeof current - 1;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, current, &size) != 0) return false;
  const std::string_view own(current, ::strnlen(current, size));
  const auto names = Words(allowed);
  if (own.empty() || std::find(names.begin(), names.end(), own) == names.end()) return false;
  // Reno, built into every kernel, when allowed: nothing to load, nothing to set up.
  auto other = std::find(names.begin(), names.end(), std::string_view("reno"));
  if (other == names.end() || *other == own) {
    other = std::find_if(names.begin(), names.end(), [&](std::string_view n) { return n != own; });
  }
  if (other == names.end() || !SetCongestion(fd, *other)) return false;
  if (SetCongestion(fd, own)) return true;
  // Refused the way back after all (the list changed under us): the stand-in
  // stays, a working algorithm, and the caller stops trying.
  return false;
}

std::uint64_t PacingRate(boost::asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return 0;
  TcpInfoWithPacing info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  if (size < sizeof info) return 0;
  // All ones: no rate set.
  return info.pacing_rate == ~std::uint64_t{0} ? 0 : info.pacing_rate;
}

bool RestartCongestionControl(boost::asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return false;
  return RestartCongestionControl(socket.native_handle(), AllowedCongestionControls());
}

std::size_t BatchBytes(std::uint64_t pacing_rate) {
  if (pacing_rate == 0) return kMostBatchBytes;
  // Bytes per kBatchTime, in steps that cannot overflow: the rate is at most ~2^64 / 1e6.
  const std::uint64_t per_batch = pacing_rate / 1000 * kBatchTime.count() / 1000;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(per_batch, kLeastBatchBytes, kMostBatchBytes));
}

int TunnelSendBuffer(std::size_t most_asked, std::size_t most_autotuned) {
  if (most_asked == 0 || most_autotuned == 0) return 0;
  const std::size_t asked = std::min(kTunnelSendBuffer, most_asked);
  // The kernel doubles what is asked; autotuning's largest size is the buffer itself.
  if (2 * asked <= most_autotuned) return 0;
  return static_cast<int>(asked);
}

void TuneTunnelSocket(boost::asio::ip::tcp::socket& socket) {
  SetNotSentLowWater(socket, kNotSentLowWater);
  // Read once: the limits change only by an operator's hand.
  static const int send_buffer = TunnelSendBuffer(ReadSysctl("/proc/sys/net/core/wmem_max", 0),
                                                  ReadSysctl("/proc/sys/net/ipv4/tcp_wmem", 2));
  if (send_buffer == 0 || !socket.is_open()) return;
  // Best effort: refused, the socket keeps autotuning.
  (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &send_buffer,
                     sizeof send_buffer);
}

int ReceiveBufferShare(std::size_t streams) {
  const std::size_t share = kSharedReceiveBytes / std::max<std::size_t>(streams, 1);
  return static_cast<int>(std::clamp(share, kLeastReceiveBuffer, kMostReceiveBuffer));
}

void TuneApplicationSocket(boost::asio::ip::tcp::socket& socket, std::size_t streams) {
  SetNotSentLowWater(socket, kApplicationNotSentLowWater);
  const int share = ReceiveBufferShare(streams);
  if (!socket.is_open()) return;
  (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &share, sizeof share);
}

}  // namespace vantrel::tunnel

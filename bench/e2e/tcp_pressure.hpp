// TcpPressure: the machine's TCP memory pushed past its pressure threshold
// (/proc/sys/net/ipv4/tcp_mem, second figure) by this process, for as long as
// the object lives.
//
// It opens loopback connections whose receiving ends ask for the largest
// buffer the system allows and never read, and fills each from its sending
// end until the kernel takes no more, connection after connection, until
// /proc/net/sockstat counts the threshold plus a margin. Past the threshold
// the kernel holds every socket of the machine to its smallest buffers and
// prunes queues, which is what a busy machine does to a tunnel. It stops
// short of the hard limit (the third figure), where the kernel would refuse
// memory to every socket outright, and at kMostPairs connections. The
// destructor closes them all.
#pragma once

#include "socket_memory.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <vector>

namespace vantrel::bench {

class TcpPressure {
 public:
  static constexpr std::size_t kMostPairs = 4000;

  TcpPressure() {
    std::uint64_t low = 0, pressure = 0, hard = 0;
    std::ifstream("/proc/sys/net/ipv4/tcp_mem") >> low >> pressure >> hard;
    pressure_ = pressure * 4096;
    hard_ = hard * 4096;
    if (pressure_ == 0) return;
    // A tenth of the way from the threshold to the hard limit.
    const std::uint64_t goal = pressure_ + (hard_ - pressure_) / 10;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 128);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<char> bytes(1 << 20, 'p');
    std::size_t barren = 0;  // connections in a row that took nothing more
    while (MachineTcpMemory() < goal && fds_.size() / 2 < kMostPairs && barren < 64) {
      const int sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int big = 64 << 20;  // capped by the kernel at its maximum
      ::setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
      if (::connect(sender, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(sender);
        break;
      }
      const int receiver = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (receiver < 0) {
        ::close(sender);
        break;
      }
      ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      fds_.push_back(sender);
      fds_.push_back(receiver);
      ::fcntl(sender, F_SETFL, ::fcntl(sender, F_GETFL) | O_NONBLOCK);
      std::uint64_t filled = 0;
      while (MachineTcpMemory() < goal) {
        const ssize_t n = ::send(sender, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        filled += static_cast<std::uint64_t>(n);
      }
      held_ += filled;
      barren = filled < (64u << 10) ? barren + 1 : 0;
    }
    reached_ = MachineTcpMemory();
  }
  ~TcpPressure() {
    for (int fd : fds_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  TcpPressure(const TcpPressure&) = delete;
  TcpPressure& operator=(const TcpPressure&) = delete;

  // The machine's TCP memory once filled, the threshold, the bytes written
  // into the unread connections, and how many there are.
  std::uint64_t Reached() const { return reached_; }
  std::uint64_t Threshold() const { return pressure_; }
  std::uint64_t Held() const { return held_; }
  std::size_t Pairs() const { return fds_.size() / 2; }
  bool Over() const { return pressure_ > 0 && MachineTcpMemory() > pressure_; }

 private:
  int listener_ = -1;
  std::vector<int> fds_;
  std::uint64_t pressure_ = 0, hard_ = 0, held_ = 0, reached_ = 0;
};

}  // namespace vantrel::bench

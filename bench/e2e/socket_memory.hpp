// The kernel's TCP memory, for the benchmarks that open thousands of
// connections at once.
//
// The kernel counts the memory of every TCP socket on the machine against one
// budget (/proc/sys/net/ipv4/tcp_mem); past its second figure, the pressure
// threshold, it stops growing buffers and drops arriving segments, the
// tunnel's included. On a shared machine other work holds part of it, so a
// benchmark reports both the machine's figure (/proc/net/sockstat) and what
// its own sockets hold, by role (NETLINK_SOCK_DIAG: the receive queue, the
// send queue and the reserve the kernel charged for each socket).
#pragma once

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace vantrel::bench {

// The machine's TCP memory in bytes, and its pressure threshold (0 when unknown).
inline std::uint64_t MachineTcpMemory() {
  std::ifstream in("/proc/net/sockstat");
  std::string word;
  while (in >> word) {
    if (word != "mem") continue;
    std::uint64_t pages = 0;
    in >> pages;
    return pages * 4096;  // the first "mem" is the TCP line's
  }
  return 0;
}
inline std::uint64_t TcpPressureThreshold() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_mem");
  std::uint64_t low = 0, pressure = 0;
  in >> low >> pressure;
  return pressure * 4096;
}

// Charged bytes of the IPv4 TCP sockets with `port` as their local port
// (`local`) and with it as their peer's port (`peer`).
struct PortMemory {
  std::uint16_t port = 0;
  std::uint64_t local = 0;
  std::uint64_t peer = 0;
};

// Fills `ports[i].local` and `.peer` from one dump of the machine's sockets;
// false when the kernel refuses the dump.
inline bool SampleSocketMemory(std::vector<PortMemory>& ports) {
  for (auto& p : ports) p.local = p.peer = 0;
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  ask.request.idiag_ext = 1u << (INET_DIAG_SKMEMINFO - 1);
  bool ok = ::send(fd, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask);
  std::vector<char> buf(1 << 16);
  for (bool done = !ok; !done;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        ok = h->nlmsg_type == NLMSG_DONE;
        done = true;
        break;
      }
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      const std::uint16_t local = ntohs(msg->id.idiag_sport);
      const std::uint16_t peer = ntohs(msg->id.idiag_dport);
      int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
      for (auto* a = reinterpret_cast<const rtattr*>(msg + 1); RTA_OK(a, left);
           a = RTA_NEXT(a, left)) {
        if (a->rta_type != INET_DIAG_SKMEMINFO) continue;
        const auto* m = static_cast<const std::uint32_t*>(RTA_DATA(a));
        const std::uint64_t charged = std::uint64_t{m[SK_MEMINFO_RMEM_ALLOC]} +
                                      m[SK_MEMINFO_WMEM_QUEUED] + m[SK_MEMINFO_FWD_ALLOC];
        for (auto& p : ports) {
          if (p.port == local) p.local += charged;
          if (p.port == peer) p.peer += charged;
        }
      }
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace vantrel::bench

// RawConn.
#include "support/raw_conn.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vantrel::testing {

// Drives one blocking IPv4 loopback socket whose reads are bounded by a deadline. Read and
// ReadUntil turn their limit into a single end time and loop over ReadSome, which polls through
// Wait before it receives, so the bound covers the whole call and not each piece. End of stream or
// a receive error sets eof_, which stays set and makes later reads return at once. A failed
// connect leaves fd_ at -1, so a test checks ok() before it sends.
RawConn::RawConn(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Close();
}

void RawConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error the assertion reports, instead of
    // a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << "send failed: " << std::strerror(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RawConn::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void RawConn::Reset() {
  const linger now{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  Close();
}

std::string RawConn::Read(std::size_t n, std::chrono::milliseconds limit) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (out.size() < n && ReadSome(out, n - out.size(), end)) {
  }
  return out;
}

std::string RawConn::ReadUntil(std::string_view needle, std::chrono::milliseconds limit) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  // The result can run past `needle`: bytes that arrived with it are returned too, and a later
  // read won't see them.
  while (out.find(needle) == std::string::npos && ReadSome(out, 65536, end)) {
  }
  return out;
}

std::optional<std::string> RawConn::ReadToEnd(std::chrono::milliseconds limit) {
  std::string out = Read(std::string::npos, limit);
  // Without eof_ the limit ran out, and the bytes read so far are dropped.
  if (!eof_) return std::nullopt;
  return out;
}

void RawConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConn::ReadSome(std::string& out, std::size_t max,
                       std::chrono::steady_clock::time_point end) {
  if (eof_ || !Wait(end)) return false;
  char buf[65536];
  const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, max), 0);
  if (got <= 0) {
    reset_ = got < 0 && errno == ECONNRESET;
    eof_ = true;
    return false;
  }
  out.append(buf, static_cast<std::size_t>(got));
  return true;
}

bool RawConn::Wait(std::chrono::steady_clock::time_point end) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // The cast truncates, so 0.7 ms left counts as 0 and ends the wait.
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

}  // namespace vantrel::testing

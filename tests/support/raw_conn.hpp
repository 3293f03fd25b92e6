// RawConn: a local application on a blocking loopback socket, for tests that
// speak a proxy's protocol byte by byte. Every read has a bound, so a peer
// that never answers fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::testing {

class RawConn {
 public:
  // Connects to 127.0.0.1:`port`; ok() tells whether it did.
  explicit RawConn(std::uint16_t port);
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  ~RawConn() { Close(); }

  bool ok() const { return fd_ >= 0; }

  void Send(std::string_view bytes);
  void ShutdownWrite();
  // Closes with a reset (linger 0), as an application that gives up does.
  void Reset();

  // Up to `n` bytes: fewer when the stream ends or the limit passes first.
  std::string Read(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Bytes until `needle` has arrived (or the stream ends, or the limit passes).
  std::string ReadUntil(std::string_view needle,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Everything until the peer closes; nullopt when it does not close within the limit.
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return ReadToEnd(limit).has_value();
  }
  // Whether the stream ended with a reset rather than an orderly close.
  bool WasReset() const { return reset_; }

  void Close();

 private:
  // One receive of at most `max` bytes appended to `out`; false at the end of
  // the stream or when nothing arrives before `end`.
  bool ReadSome(std::string& out, std::size_t max, std::chrono::steady_clock::time_point end);
  bool Wait(std::chrono::steady_clock::time_point end);

  int fd_ = -1;
  bool eof_ = false;
  bool reset_ = false;
};

}  // namespace vantrel::testing

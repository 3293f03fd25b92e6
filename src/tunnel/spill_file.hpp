// SpillFile: the bytes of one stream that its application has no room for
// yet, kept on disk and read back in order, as a reverse proxy buffers the
// answer for a slow client in a temporary file.
//
// The file has no name (O_TMPFILE, or unlinked at once where the file system
// lacks it), so nothing is left behind however the process ends, and only its
// user may read it. Its bytes are given back to the file system as they are
// read back. Every system call runs on a small pool of disk threads shared by
// the process, never on an event loop: a slow or failing disk holds up only
// the streams that spill. Two threads, because writes go to the page cache
// and reads mostly come back from it; a pool keeps the code portable and
// small where io_uring would add a dependency for no measured gain.
//
// One Append and one Read may run at once (they touch different bytes); each
// of them one at a time. Once every byte was read back, the next Append starts
// the file afresh, so a stream that spills now and then keeps a small file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantrel::tunnel {

// The folder spill files go to when none is set: $XDG_RUNTIME_DIR/vantrel when
// that variable is set, else the system's temporary folder.
std::string DefaultSpillDir();

class SpillFile {
 public:
  struct Made {
    boost::system::error_code ec;
    std::shared_ptr<SpillFile> file;
  };
  // A new, empty file in `dir` (made, for the user only, when missing).
  static boost::asio::awaitable<Made> Create(std::string dir);

  explicit SpillFile(int fd) : fd_(fd) {}
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile();

  // Appends `pieces` after every byte appended before.
  boost::asio::awaitable<boost::system::error_code> Append(
      std::vector<std::vector<std::uint8_t>> pieces);

  struct Got {
    boost::system::error_code ec;
    std::vector<std::uint8_t> bytes;
  };
  // The next `n` bytes in order; `n` must not exceed what was appended and not yet read.
  boost::asio::awaitable<Got> Read(std::size_t n);

 private:
  int fd_;
  std::uint64_t write_at_ = 0;              // Append's alone
  std::atomic<std::uint64_t> read_at_{0};   // Read's, and Append's once all is read
};

}  // namespace vantrel::tunnel

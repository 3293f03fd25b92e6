// Spill files on the disk threads.
#include "tunnel/spill_file.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

namespace vantrel::tunnel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kDiskThreads = 2;

asio::thread_pool& DiskThreads() {
  static asio::thread_pool pool(kDiskThreads);
  return pool;
}

error_code LastError() { return error_code(errno, boost::system::system_category()); }

// What a write gives back; not a bare error_code, which the awaitable would throw.
struct Wrote {
  error_code ec;
};

// Runs `work` on a disk thread; the caller resumes on its own loop with its result.
template <class Work>
auto OnDiskThread(Work work) {
  using Result = decltype(work());
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Result)>(
      [](auto handler, Work w) {
        asio::post(DiskThreads(), [w = std::move(w), handler = std::move(handler)]() mutable {
          Result result = w();
          // Counted as work of the loop until the result is handed over, so the
          // loop cannot end (and go) while this thread still posts to it.
          const auto back = asio::prefer(asio::get_associated_executor(handler),
                                         asio::execution::outstanding_work.tracked);
          asio::post(back, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(work));
}

SpillFile::Made MakeFile(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {LastError(), nullptr};
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files here: a named one, gone from the folder at once.
    std::string path = dir + "/vantrel-spill-XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
  }
  if (fd < 0) return {LastError(), nullptr};
  // Closing a file that still holds bytes gives its blocks back, which can take a
  // while: the last owner, on a loop, hands it to a disk thread.
  return {{}, std::shared_ptr<SpillFile>(new SpillFile(fd), [](SpillFile* file) {
            asio::post(DiskThreads(), [owned = std::unique_ptr<SpillFile>(file)] {});
          })};
}

}  // namespace

std::string DefaultSpillDir() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    return std::string(runtime) + "/vantrel";
  }
  std::error_code ec;
  const auto temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : temp.string();
}

asio::awaitable<SpillFile::Made> SpillFile::Create(std::string dir) {
  auto work = [dir = std::move(dir)] { return MakeFile(dir); };
  co_return co_await OnDiskThread(std::move(work));
}

SpillFile::~SpillFile() { ::close(fd_); }

asio::awaitable<error_code> SpillFile::Append(std::vector<std::vector<std::uint8_t>> pieces) {
  auto work = [this, pieces = std::move(pieces)]() -> Wrote {
    std::vector<iovec> iov;
    iov.reserve(pieces.size());
    for (const auto& p : pieces) {
      if (!p.empty()) iov.push_back({const_cast<std::uint8_t*>(p.data()), p.size()});
    }
    // Nothing is left to read back (no Read can be under way): start afresh.
    if (write_at_ > 0 && read_at_.load() == write_at_ && ::ftruncate(fd_, 0) == 0) {
      write_at_ = 0;
      read_at_.store(0);
    }
    std::size_t first = 0;
    while (first < iov.size()) {
      const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
      const ssize_t n = ::pwritev(fd_, &iov[first], count, static_cast<off_t>(write_at_));
      if (n < 0) {
        if (errno == EINTR) continue;
        return {LastError()};
      }
      write_at_ += static_cast<std::uint64_t>(n);
      // Past the pieces written whole, then into the one written in part.
      auto left = static_cast<std::size_t>(n);
      while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (first < iov.size()) {
        iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    return {};
  };
  const Wrote wrote = co_await OnDiskThread(std::move(work));
  co_return wrote.ec;
}

asio::awaitable<SpillFile::Got> SpillFile::Read(std::size_t n) {
  auto work = [this, n] {
    Got got;
    got.bytes.resize(n);
    std::size_t done = 0;
    while (done < n) {
      const ssize_t r = ::pread(fd_, got.bytes.data() + done, n - done,
                                static_cast<off_t>(read_at_.load() + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        got.ec = r < 0 ? LastError() : error_code(EIO, boost::system::system_category());
        return got;
      }
      done += static_cast<std::size_t>(r);
    }
    const std::uint64_t at = read_at_.load();
    // Read bytes are not needed again; where the file system cannot free a
    // range, the file keeps its size until it is started afresh.
    (void)::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                      static_cast<off_t>(n));
    read_at_.store(at + n);
    return got;
  };
  co_return co_await OnDiskThread(std::move(work));
}

}  // namespace vantrel::tunnel

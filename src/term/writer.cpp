// The terminal view's buffered output.
#include "term/writer.hpp"

#include "common/terminal.hpp"
#include "term/clear_lines_unix.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vantrel::term {

// Buffers a drawing and, on Flush, puts it in place of the previous one, using the line count the
// last flush left to know how far up to erase. Buffer and count share one mutex, which
// clearLinesLocked expects its caller to hold. Bytes leave through OutDev.
bool FdWriter::IsTerminal() const { return terminal::IsTerminal(Fd()); }

FdOutput::FdOutput(int fd) : fd_(fd) {}

Outcome<std::size_t> FdOutput::Write(std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure(boost::system::error_code(errno, boost::system::system_category()));
    }
    // A short write only moves the offset: if 4 of 10 bytes are taken, the next pass sends the
    // other 6.
    written += static_cast<std::size_t>(n);
  }
  return written;
}

std::shared_ptr<FdWriter> StdoutDevice() { return std::make_shared<FdOutput>(STDOUT_FILENO); }

Writer::Writer(std::shared_ptr<OutDevice> out) : out_dev(std::move(out)) {}

std::size_t Writer::Write(std::string_view bytes) {
  std::lock_guard lock(mtx_);
  buf_.append(bytes);
  return bytes.size();
}

namespace {

// The outcome of a write whose count does not matter.
Outcome<void> WrittenOut(const Outcome<std::size_t>& written) {
  if (!written) return written.error();
  return {};
}

}  // namespace

Outcome<void> Writer::Flush(std::function<Outcome<void>()> callback) {
  std::lock_guard lock(mtx_);
  if (buf_.empty()) return {};
  ClearLinesLocked();
  if (callback) {
    if (auto ran = callback(); !ran) return ran;
  }
  line_count_ = static_cast<std::size_t>(std::count(buf_.begin(), buf_.end(), '\n'));
  auto written = out_dev->Write(buf_);
  buf_.clear();
  return WrittenOut(written);
}

void Writer::ClearLines() {
  std::lock_guard lock(mtx_);
  ClearLinesLocked();
}

Outcome<void> Writer::WriteAbove(std::string_view text) {
  std::lock_guard lock(mtx_);
  ClearLinesLocked();
  line_count_ = 0;
  return WrittenOut(out_dev->Write(text));
}

bool Writer::IsTerminal() const {
  const auto* fd_out = dynamic_cast<const FdWriter*>(out_dev.get());
  return fd_out != nullptr && fd_out->IsTerminal();
}

void Writer::ClearLinesLocked() {
  if (!IsTerminal()) return;
  EraseLines(*static_cast<FdWriter*>(out_dev.get()), line_count_);
}

}  // namespace vantrel::term

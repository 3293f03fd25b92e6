// Writer: the terminal view's output. Text is buffered until Flush, which
// erases the previous drawing (on a terminal), writes the buffered text and
// remembers its height in lines so the next Flush can erase it again.
#pragma once

#include "common/failure.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vantrel::term {

// Where the view's text finally goes.
class OutDevice {
 public:
  virtual ~OutDevice() = default;
  // Writes all of `bytes`; gives their count, or the failure that stopped it.
  virtual Outcome<std::size_t> Write(std::string_view bytes) = 0;
};

// An output that can also give its file descriptor.
class FdWriter : public OutDevice {
 public:
  virtual int Fd() const = 0;
  // Whether the descriptor is a terminal (the view only erases drawings there).
  virtual bool IsTerminal() const;
};

// An FdWriter on a descriptor it does not own (standard output by default).
class FdOutput final : public FdWriter {
 public:
  explicit FdOutput(int fd);
  Outcome<std::size_t> Write(std::string_view bytes) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// Standard output as an FdWriter.
std::shared_ptr<FdWriter> StdoutDevice();

class Writer {
 public:
  // A writer on `out` with a new lock, nothing buffered and no drawing yet.
  explicit Writer(std::shared_ptr<OutDevice> out);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Where everything is finally written.
  const std::shared_ptr<OutDevice> out_dev;

  // Appends `bytes` to the buffer; gives their count.
  std::size_t Write(std::string_view bytes);

  // With nothing buffered: does nothing and succeeds (`callback` is not run).
  // Otherwise erases the previous drawing, runs `callback` (when it fails, its
  // failure is returned and the buffer kept), then writes the buffer out, empties
  // it and gives the write's outcome. The written text's line feeds are the
  // height the next Flush erases.
  Outcome<void> Flush(std::function<Outcome<void>()> callback = {});

  // Erases the last drawing when out_dev is a terminal; otherwise does nothing.
  void ClearLines();

  // Erases the last drawing and writes `text` straight to out_dev, leaving no
  // drawing behind; the buffer is untouched. For text that must reach the
  // screen without a table under it.
  Outcome<void> WriteAbove(std::string_view text);

  // Whether out_dev is an FdWriter on a terminal.
  bool IsTerminal() const;

 private:
  void ClearLinesLocked();

  std::string buf_;
  std::mutex mtx_;
  std::size_t line_count_ = 0;
};

}  // namespace vantrel::term

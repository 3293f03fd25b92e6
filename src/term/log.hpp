// ProgressLog: draws the connection table at the bottom of the terminal and
// keeps it there while log records scroll above it.
//
// It is the logger's output while a client runs with standard output on a
// terminal: each record erases the table, is written where the table stood,
// and the table is drawn again below it. A table change redraws it in place
// (SetLogBuffer, then writer.Flush() without a callback, from on_change).
//
// Locks, always in this order: the logger's, the table's (ConnRecord::Mutex),
// the view's. Nothing here logs through the logger while holding the table's
// lock: a failure to read the terminal's height is formatted here and written
// straight to the screen.
#pragma once

#include "common/failure.hpp"
#include "common/log.hpp"
#include "proxy/conn_records.hpp"
#include "term/writer.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace vantrel::term {

using proxy::ConnRecord;

// Gives the terminal's height in rows, or why it cannot be read.
using HeightFunc = std::function<Outcome<int>()>;

class ProgressLog final : public log::Output {
 public:
  ProgressLog(std::shared_ptr<ConnRecord> record, std::shared_ptr<OutDevice> out,
              HeightFunc height);

  // The view's output.
  term::Writer writer;

  // Draws `table` into writer's buffer; nothing reaches the screen until Flush.
  // The caller holds the table's lock. The drawing fits a terminal of H rows in
  // H - 1 lines: the header, at most H - 3 address rows and the total (with
  // the count of rows left out), or only the header when H is below 3. When
  // the height cannot be read, the error is written to the screen at error
  // level and nothing is drawn.
  void SetLogBuffer(ConnRecord& table);

  // Writes one formatted log record above the table and redraws the table
  // below it; gives the record's length, or the failure of writing it out. When
  // the height cannot be read, the error and then the record are written with
  // no table. Called from inside the table's on_change on the same thread, the
  // record is written straight out instead (the lock is already held there).
  Outcome<std::size_t> WriteEntry(std::string_view entry);

  // log::Output: WriteEntry, for the logger (which has nowhere to report a failure).
  void Write(std::string_view record) override;
  // Whether the out device is a terminal.
  bool IsTerminal() const override;

 private:
  // Draws `table` into the buffer, or gives the error of reading the height.
  Outcome<void> Draw(ConnRecord& table);
  // The error record for `failure`, in the format the logger would use here.
  std::string ErrorRecord(const Failure& failure) const;

  std::shared_ptr<ConnRecord> record_;
  HeightFunc height_;
};

// A view of `record` whose Writer has a new lock and no drawing yet. `out`
// defaults to standard output and `height` to the height of the terminal on
// standard output.
std::shared_ptr<ProgressLog> MakeProgressLog(std::shared_ptr<ConnRecord> record,
                                             std::shared_ptr<OutDevice> out = nullptr,
                                             HeightFunc height = nullptr);

}  // namespace vantrel::term

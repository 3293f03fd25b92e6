// The terminal view of the connection table.
#include "term/log.hpp"

#include "common/tab_writer.hpp"
#include "common/terminal.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string>

namespace vantrel::term {

namespace {

constexpr std::string_view kHeader = "TARGETs\tCONNECTIONs\t\n";
constexpr std::string_view kRowFormat = "{}\t{}\t\n";
constexpr std::string_view kTotalFormat = "TOTAL\t{}\t\n";
constexpr std::string_view kTotalHiddenFormat = "TOTAL\t{}\t({} record(s) hidden)\t\n";

// Rows the header and the total line take, plus the line the cursor rests on.
constexpr int kReservedRows = 3;

// Seconds in the terminal record format count from here, as the logger's do
// (both are set while the process starts).
const auto kProcessStart = std::chrono::steady_clock::now();

}  // namespace

ProgressLog::ProgressLog(std::shared_ptr<ConnRecord> table, std::shared_ptr<OutDevice> out,
                         HeightFunc heightOf)
    : writer(std::move(out)), record_(std::move(table)), height_(std::move(heightOf)) {}

Outcome<void> ProgressLog::Draw(ConnRecord& table) {
  const auto measured = height_();
  if (!measured) return measured.error();
  const int rows = *measured;

  TabWriter tw([this](std::string_view text) { writer.Write(text); });
  tw.Write(kHeader);
  if (rows >= kReservedRows) {
    const auto limit = static_cast<std::size_t>(rows - kReservedRows);
    std::size_t written = 0;
    for (const auto& [address, count] : table.addresses) {
      if (written >= limit) break;
      tw.Write(fmt::format(kRowFormat, address, count));
      ++written;
    }
    const std::size_t hidden = table.addresses.size() - written;
    if (hidden != 0) {
      tw.Write(fmt::format(kTotalHiddenFormat, table.conn_size, hidden));
    } else {
      tw.Write(fmt::format(kTotalFormat, table.conn_size));
    }
  }
  tw.Flush();
  return {};
}

std::string ProgressLog::ErrorRecord(const Failure& failure) const {
  return log::Format(log::Level::Error, failure.text, {}, IsTerminal(),
                     std::chrono::system_clock::now(),
                     std::chrono::steady_clock::now() - kProcessStart);
}

void ProgressLog::SetLogBuffer(ConnRecord& table) {
  // Called with the table's lock held: the logger would take its own lock
  // after ours, against the lock order, and come back here for the table's.
  if (auto drawn = Draw(table); !drawn) writer.WriteAbove(ErrorRecord(drawn.error()));
}

namespace {

// The length of `entry` once the write succeeded.
Outcome<std::size_t> Counted(std::string_view entry, const Outcome<void>& written) {
  if (!written) return written.error();
  return entry.size();
}

}  // namespace

Outcome<std::size_t> ProgressLog::WriteEntry(std::string_view entry) {
  if (record_->HeldByThisThread()) return Counted(entry, writer.WriteAbove(entry));

  std::lock_guard lock(record_->Mutex());
  if (auto drawn = Draw(*record_); !drawn) {
    // No table to draw under the record, but the record itself is not lost.
    return Counted(entry, writer.WriteAbove(ErrorRecord(drawn.error()) + std::string(entry)));
  }
  const Outcome<void> flushed = writer.Flush([this, entry]() -> Outcome<void> {
    auto written = writer.out_dev->Write(entry);
    if (!written) return written.error();
    return {};
  });
  return Counted(entry, flushed);
}

void ProgressLog::Write(std::string_view text) { WriteEntry(text); }

bool ProgressLog::IsTerminal() const { return writer.IsTerminal(); }

std::shared_ptr<ProgressLog> MakeProgressLog(std::shared_ptr<ConnRecord> record,
                                             std::shared_ptr<OutDevice> out, HeightFunc height) {
  if (!out) out = StdoutDevice();
  if (!height) height = &terminal::StdoutHeight;
  return std::make_shared<ProgressLog>(std::move(record), std::move(out), std::move(height));
}

}  // namespace vantrel::term

#include "term/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/terminal.hpp"
#include "proxy/conn_records.hpp"
#include "term/clear_lines_unix.hpp"
#include "term/writer.hpp"

namespace vantrel::term {
using proxy::ConnRecord;
using proxy::ConnStatus;
using proxy::NewConnRecord;
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A screen in memory that may claim to be a terminal.
class Screen final : public FdWriter {
 public:
  explicit Screen(bool terminal) : terminal_(terminal) {}
  Outcome<std::size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    // Once set, the failure stays: each later Write returns it and stores nothing.
    if (fail_) return *fail_;
    text_.append(bytes);
    return bytes.size();
  }
  // There is no real descriptor to ask for a size, so the fixture supplies the height through its
  // own callback.
  int Fd() const override { return -1; }
  bool IsTerminal() const override { return terminal_; }

  // What was written since the last Take.
  std::string Take() {
    std::lock_guard lock(mu_);
    return std::exchange(text_, {});
  }
  void FailWith(Failure failure) {
    std::lock_guard lock(mu_);
    fail_ = std::move(failure);
  }

 private:
  const bool terminal_;
  std::mutex mu_;
  std::string text_;
  std::optional<Failure> fail_;
};

// An output with no descriptor at all.
class Plain final : public OutDevice {
 public:
  Outcome<std::size_t> Write(std::string_view bytes) override {
    text.append(bytes);
    return bytes.size();
  }
  std::string text;
};

std::string Clears(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += kClearLine;
  return text;
}

// Runs `fn` on its own thread; a deadlock ends the test program with a message
// instead of hanging it (the stuck thread still holds locks the teardown needs).
void ExpectNoDeadlock(std::function<void()> fn) {
  // Shared with the detached thread, which may still be inside set_value when the caller has
  // already moved on.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: the operation did not finish within 20 s\n");
    std::_Exit(1);
  }
}

// A table with its view on an in-memory screen of a settable height, wired
// the way a running client wires it.
class View : public ::testing::Test {
 protected:
  void Make(bool terminal) {
    screen = std::make_shared<Screen>(terminal);
    record = NewConnRecord();
    plog = MakeProgressLog(record, screen, [this] {
      std::lock_guard lock(rows_mu);
      return rows;
    });
    record->on_change = [raw = plog.get(), table = record.get()](const ConnStatus&) {
      raw->SetLogBuffer(*table);
      raw->writer.Flush();
    };
  }
  void SetUp() override { Make(true); }
  void TearDown() override { log::SetOutput(nullptr); }

  void SetRows(Outcome<int> r) {
    std::lock_guard lock(rows_mu);
    rows = std::move(r);
  }
  // Draws the table as a redraw would, without a table change.
  void Redraw() {
    std::lock_guard lock(record->Mutex());
    plog->SetLogBuffer(*record);
    ASSERT_TRUE(plog->writer.Flush());
  }

  std::mutex rows_mu;
  Outcome<int> rows = 24;
  std::shared_ptr<Screen> screen;
  std::shared_ptr<ConnRecord> record;
  // Declared last and so destroyed first, because its height callback uses rows and rows_mu.
  std::shared_ptr<ProgressLog> plog;
};

// Each cell is padded to the widest one in its column plus five spaces: "TARGETs" takes 7 + 5 = 12
// characters here, and with "example.com:443" the column is 15 + 5 = 20.
const std::string kEmpty24 =
    "TARGETs     CONNECTIONs     \n"
    "TOTAL       0               \n";

TEST(Clear, IsCursorUpThenEraseLine) {
  EXPECT_EQ(kClearLine, "\x1b[1A\x1b[2K");
  Screen screen(false);
  EraseLines(screen, 3);
  EXPECT_EQ(screen.Take(), kClearLine + kClearLine + kClearLine);
  EraseLines(screen, 0);
  EXPECT_EQ(screen.Take(), "");
}

TEST_F(View, DrawingsFitTheTerminalHeight) {
  struct Case {
    std::string name;
    int rows;
    std::vector<std::string> addresses;
    std::string drawing;
  };
  // A drawing takes at most rows - 1 lines, because its final newline puts the cursor on one more
  // row. With 3 rows that leaves header and total, with 2 only the header; the header is drawn
  // even for 0 rows. A taller drawing would scroll, and cursor-up could not reach its top again.
  const std::vector<Case> cases = {
      {"empty table, 24 rows", 24, {}, kEmpty24},
      {"one address, 24 rows",
       24,
       {"example.com:443", "example.com:443"},
       "TARGETs             CONNECTIONs     \n"
       "example.com:443     2               \n"
       "TOTAL               2               \n"},
      {"3 rows: header and total", 3, {"a:1", "b:2"},
       "TARGETs     CONNECTIONs     \n"
       "TOTAL       2               (2 record(s) hidden)     \n"},
      {"3 rows, empty table", 3, {}, kEmpty24},
      {"2 rows: header only", 2, {"a:1"}, "TARGETs     CONNECTIONs     \n"},
      {"0 rows: header only", 0, {}, "TARGETs     CONNECTIONs     \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a terminal no erase codes are written, so the output is just the drawing.
    Make(false);
    SetRows(c.rows);
    for (const auto& address : c.addresses) record->Update({address, true, 0});
    // Drops the drawings that the updates themselves caused.
    screen->Take();
    Redraw();
    EXPECT_EQ(screen->Take(), c.drawing);
  }
}

TEST_F(View, TenAddressesOnSixRowsHideSeven) {
  Make(false);
  SetRows(6);
  {
    std::lock_guard lock(record->Mutex());
    for (int i = 0; i < 10; ++i) {
      record->addresses["10.0.0." + std::to_string(i) + ":443"] = 1;
    }
    record->conn_size = 10;
  }
  Redraw();
  // Which three are shown is up to the table's order.
  std::string expected = "TARGETs          CONNECTIONs     \n";
  int shown = 0;
  for (const auto& [address, count] : record->addresses) {
    if (shown++ == 3) break;
    expected += address + "     1               \n";
  }
  expected += "TOTAL            10              (7 record(s) hidden)     \n";
  EXPECT_EQ(screen->Take(), expected);
}

TEST_F(View, FlushWithNothingBufferedWritesNothing) {
  Redraw();
  screen->Take();
  bool ran = false;
  EXPECT_TRUE(plog->writer.Flush([&]() -> Outcome<void> {
    ran = true;
    if (auto written = screen->Write("entry\n"); !written) return written.error();
    return {};
  }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(screen->Take(), "");  // not even the erasing of the last drawing
}

TEST_F(View, FailingFlushCallbackKeepsTheBuffer) {
  const Failure failed = Failure::Text("entry lost");
  plog->writer.Write("one\ntwo\n");
  EXPECT_EQ(plog->writer.Flush([&]() -> Outcome<void> { return failed; }).error().text,
            failed.text);
  EXPECT_EQ(screen->Take(), "");
  EXPECT_TRUE(plog->writer.Flush());
  EXPECT_EQ(screen->Take(), "one\ntwo\n");

  screen->FailWith(Failure::Text("disk full"));
  plog->writer.Write("x\n");
  EXPECT_EQ(plog->writer.Flush().error().text, "disk full");
}

TEST(Writer, ClearLinesErasesOnlyOnATerminal) {
  struct Case {
    std::string name;
    std::shared_ptr<OutDevice> out;
    bool erases;
  };
  const std::vector<Case> cases = {
      {"terminal", std::make_shared<Screen>(true), true},
      {"descriptor that is no terminal", std::make_shared<Screen>(false), false},
      {"output without a descriptor", std::make_shared<Plain>(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writer writer(c.out);
    writer.ClearLines();  // no drawing yet: nothing to erase
    // Two newlines, so two lines count as drawn; the unfinished "d" is not counted.
    writer.Write("a\tb\nc\nd");
    ASSERT_TRUE(writer.Flush());
    writer.ClearLines();
    writer.Write("e\n");
    ASSERT_TRUE(writer.Flush());
    // Clears(2) appears twice because the explicit ClearLines erases and keeps its line count, and
    // Flush then erases the last drawing by itself. Without a terminal neither writes a code.
    const std::string expected =
        c.erases ? "a\tb\nc\nd" + Clears(2) + Clears(2) + "e\n" : "a\tb\nc\nde\n";
    // The two outputs keep their text in different ways, so the real type decides how it is read.
    if (auto* screen = dynamic_cast<Screen*>(c.out.get())) {
      EXPECT_EQ(screen->Take(), expected);
    } else {
      EXPECT_EQ(static_cast<Plain*>(c.out.get())->text, expected);
    }
    EXPECT_EQ(writer.IsTerminal(), c.erases);
  }
}

TEST_F(View, TableChangesRedrawInPlace) {
  record->Update({"a:1", true, 0});
  const std::string one =
      "TARGETs     CONNECTIONs     \n"
      "a:1         1               \n"
      "TOTAL       1               \n";
  EXPECT_EQ(screen->Take(), one);
  record->Update({"a:1", true, 0});
  EXPECT_EQ(screen->Take(), Clears(3) +
                                "TARGETs     CONNECTIONs     \n"
                                "a:1         2               \n"
                                "TOTAL       2               \n");
  // The flag tells an opened connection from a closed one: the count for a:1 goes 1, 2, 1, 0
  // through this test.
  record->Update({"a:1", false, 0});
  EXPECT_EQ(screen->Take(), Clears(3) + one);
  record->Update({"a:1", false, 0});
  // At zero the address row disappears. Three lines are erased although only two are drawn, since
  // the count is that of the previous drawing.
  EXPECT_EQ(screen->Take(), Clears(3) + kEmpty24);
}

TEST_F(View, LogEntryGoesAboveTheTable) {
  record->Update({"a:1", true, 0});
  screen->Take();
  const std::string entry = "INFO[0001] listening on local address\n";
  const auto count = plog->WriteEntry(entry);
  ASSERT_TRUE(count) << count.error().text;
  // The result counts the entry's bytes alone, without the erase codes and the table written along
  // with it.
  EXPECT_EQ(*count, entry.size());
  EXPECT_EQ(screen->Take(), Clears(3) + entry +
                                "TARGETs     CONNECTIONs     \n"
                                "a:1         1               \n"
                                "TOTAL       1               \n");
  // The next entry erases exactly the table, not the entry above it.
  plog->Write("second\n");
  // Three lines again: had the entry been counted with the table, a fourth would be erased and the
  // entry lost.
  EXPECT_THAT(screen->Take(), StartsWith(Clears(3) + "second\nTARGETs"));
}

TEST_F(View, IsTheLoggersTerminalOutput) {
  EXPECT_TRUE(plog->IsTerminal());
  log::SetOutput(plog);
  log::Info("hello there", {log::F("address", "a:1")});
  const std::string text = screen->Take();
  // The logger adds colour codes because its output reports a terminal; 36 is cyan.
  EXPECT_THAT(text, StartsWith("\x1b[36mINFO\x1b[0m["));
  EXPECT_THAT(text, HasSubstr("hello there"));
  // No connection was ever added, yet the empty table is there: writing an entry draws the table
  // again below it.
  EXPECT_THAT(text, EndsWith(kEmpty24));

  Make(false);
  EXPECT_FALSE(plog->IsTerminal());
}

// A logger output that holds the logger's lock until it is let go.
class Gate final : public log::Output {
 public:
  void Write(std::string_view) override {
    // One mutex and one condition variable serve both directions, so each side waits for its own
    // flag and both notify everyone.
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  bool IsTerminal() const override { return false; }
  void AwaitEntered() {
    std::unique_lock lock(mu_);
    // The flag makes the order irrelevant: if the writer has already entered, this returns at
    // once.
    cv_.wait(lock, [this] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

TEST_F(View, HeightFailureDuringTableChangeIsShownWithoutTheLogger) {
  record->Update({"a:1", true, 0});
  screen->Take();
  SetRows(Failure::Text("no terminal size"));

  // Another task is inside the logger: the report must not wait for it while
  // it holds the table's lock (that task may be on its way to that lock).
  const auto gate = std::make_shared<Gate>();
  log::SetOutput(gate);
  std::thread logging([] { log::Info("busy"); });
  // From here on the other thread is known to be blocked inside the logger, so the update below
  // really meets a held lock.
  gate->AwaitEntered();
  ExpectNoDeadlock([record = record] { record->Update({"b:2", true, 0}); });
  // Must come before the join, as the logging thread cannot return until the gate opens.
  gate->Open();
  logging.join();

  const std::string text = screen->Take();
  // The old three-line table is erased and the error line (31 is red) takes its place; without a
  // height no table is drawn.
  EXPECT_THAT(text, StartsWith(Clears(3) + "\x1b[31mERRO\x1b[0m["));
  EXPECT_THAT(text, HasSubstr("no terminal size"));
  EXPECT_THAT(text, Not(HasSubstr("TARGETs")));
  EXPECT_THAT(text, EndsWith("\n"));
}

TEST_F(View, HeightFailureDuringTableChangeDoesNotWaitOnItself) {
  // The logger now writes to plog itself, so an error reported through the logger would come back
  // into the writer in the middle of its own redraw.
  log::SetOutput(plog);
  SetRows(Failure::Text("no terminal size"));
  ExpectNoDeadlock([record = record] { record->Update({"b:2", true, 0}); });
  EXPECT_THAT(screen->Take(), HasSubstr("no terminal size"));
}

TEST_F(View, HeightFailureStillWritesTheLogEntry) {
  log::SetOutput(plog);
  Redraw();
  screen->Take();
  SetRows(Failure::Text("no terminal size"));
  ExpectNoDeadlock([] { log::Warn("entry that triggered the redraw"); });
  const std::string text = screen->Take();
  // Two lines, because the table drawn by Redraw was empty: header and total.
  EXPECT_THAT(text, StartsWith(Clears(2)));
  const auto error_at = text.find("no terminal size");
  const auto entry_at = text.find("entry that triggered the redraw");
  ASSERT_NE(error_at, std::string::npos);
  ASSERT_NE(entry_at, std::string::npos);
  // The redraw's error is written before the entry that set it off, and the entry is still not
  // lost.
  EXPECT_LT(error_at, entry_at);
  EXPECT_THAT(text, Not(HasSubstr("TARGETs")));

  // Once the height can be read again the table comes back, and the lines
  // written without it are not erased.
  SetRows(24);
  plog->WriteEntry("next\n");
  // There are no erase codes: the last output held no table, so no lines count as drawn.
  EXPECT_EQ(screen->Take(), "next\n" + kEmpty24);
}

TEST_F(View, LoggingFromInsideATableChangeDoesNotWaitOnItself) {
  log::SetOutput(plog);
  record->on_change = [raw = plog.get(), table = record.get()](const ConnStatus& status) {
    log::Info("new proxy connection", {log::F("address", status.address)});
    raw->SetLogBuffer(*table);
    raw->writer.Flush();
  };
  ExpectNoDeadlock([record = record] { record->Update({"a:1", true, 0}); });
  const std::string text = screen->Take();
  EXPECT_THAT(text, HasSubstr("new proxy connection"));
  EXPECT_THAT(text, EndsWith("TOTAL       1               \n"));
}

TEST_F(View, ConcurrentLoggingAndTableChangesKeepTheLockOrder) {
  log::SetOutput(plog);
  ExpectNoDeadlock([record = record] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([record, t] {
        for (int i = 0; i < 200; ++i) {
          // Threads 0 and 2 change the table while 1 and 3 log, so the locks are approached from
          // both ends at once. Each pair of updates returns the count to zero, so the final table
          // is empty whichever thread finishes last.
          if (t % 2 == 0) {
            record->Update({"h:1", true, 0});
            record->Update({"h:1", false, 0});
          } else {
            log::Info("tick");
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
  });
  // Every drawing ends where the screen ends: the last write is a whole table.
  EXPECT_THAT(screen->Take(), EndsWith(kEmpty24));
}

// Real descriptors: a pipe and, where the system has one, a pseudo-terminal.
class Descriptors : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(pipe_fds), 0); }
  void TearDown() override {
    for (int fd : {pipe_fds[0], pipe_fds[1], master, slave}) {
      // -1 marks a descriptor that was never opened, which is the case for the pair in tests
      // without a pseudo-terminal.
      if (fd >= 0) ::close(fd);
    }
  }
  // Opens a pseudo-terminal pair in raw mode with `rows` rows; false when there is none.
  bool OpenPty(unsigned short rows) {
    // O_NOCTTY keeps the pair from becoming the test program's controlling terminal. The slave
    // side can be opened only after grantpt and unlockpt.
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return false;
    const char* name = ::ptsname(master);
    if (name == nullptr) return false;
    slave = ::open(name, O_RDWR | O_NOCTTY);
    if (slave < 0) return false;
    // Raw mode turns off output processing; otherwise each "\n" would reach the master as "\r\n"
    // and the byte comparison would fail.
    termios mode{};
    if (::tcgetattr(slave, &mode) != 0) return false;
    ::cfmakeraw(&mode);
    if (::tcsetattr(slave, TCSANOW, &mode) != 0) return false;
    winsize size{};
    size.ws_row = rows;
    size.ws_col = 80;
    // Both ends share one window size, so setting it on the master is what the height read from
    // the slave returns.
    return ::ioctl(master, TIOCSWINSZ, &size) == 0;
  }
  // The bytes may arrive in several pieces, so this reads on until it has enough. If nothing comes
  // for 5 seconds it returns what it has, and the caller's comparison shows the gap. A read may
  // also bring more than want.
  std::string ReadMaster(std::size_t want) {
    std::string text;
    while (text.size() < want) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;
      char buf[256];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }

  int pipe_fds[2] = {-1, -1};
  int master = -1;
  int slave = -1;
};

TEST_F(Descriptors, PipeIsNoTerminal) {
  EXPECT_FALSE(terminal::IsTerminal(pipe_fds[1]));
  const auto rows = terminal::Height(pipe_fds[1]);
  ASSERT_FALSE(rows);
  EXPECT_THAT(rows.error().text, StartsWith("reading terminal size: "));

  FdOutput out(pipe_fds[1]);
  EXPECT_EQ(out.Fd(), pipe_fds[1]);
  EXPECT_FALSE(out.IsTerminal());
  EXPECT_EQ(out.Write("hello\n").value(), 6u);
  // Zero-filled, so the six bytes read below are followed by the terminator that the string
  // conversion needs.
  char buf[16] = {};
  ASSERT_EQ(::read(pipe_fds[0], buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf), "hello\n");
}

TEST_F(Descriptors, PseudoTerminalGivesItsHeightAndIsErased) {
  if (!OpenPty(24)) GTEST_SKIP() << "no pseudo-terminal available";
  EXPECT_TRUE(terminal::IsTerminal(slave));
  const auto rows = terminal::Height(slave);
  ASSERT_TRUE(rows) << rows.error().text;
  EXPECT_EQ(*rows, 24);

  const auto record = NewConnRecord();
  const auto plog = MakeProgressLog(record, std::make_shared<FdOutput>(slave),
                                    [this] { return terminal::Height(slave); });
  EXPECT_TRUE(plog->IsTerminal());
  plog->WriteEntry("first\n");
  plog->WriteEntry("second\n");
  const std::string expected = "first\n" + kEmpty24 + Clears(2) + "second\n" + kEmpty24;
  EXPECT_EQ(ReadMaster(expected.size()), expected);
}

TEST(MakeProgressLog, DefaultsToStandardOutput) {
  const auto plog = MakeProgressLog(NewConnRecord());
  EXPECT_EQ(plog->IsTerminal(), terminal::IsTerminal(STDOUT_FILENO));
}

}  // namespace
}  // namespace vantrel::term

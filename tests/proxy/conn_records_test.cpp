#include "proxy/conn_records.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "term/log.hpp"

namespace vantrel::proxy {
namespace {

using Counts = std::map<std::string, std::uint64_t>;

Counts CountsOf(const ConnRecord& record) {
  return Counts(record.addresses.begin(), record.addresses.end());
}

TEST(ConnRecord, StartsFresh) {
  const auto record = NewConnRecord();
  EXPECT_EQ(record->conn_size, 0u);
  EXPECT_TRUE(record->addresses.empty());
  EXPECT_FALSE(record->on_change);
}

// Each step's counts as the table holds them afterwards and as on_change sees them.
TEST(ConnRecord, CountsStartsAndEndsPerAddress) {
  struct Step {
    ConnStatus status;
    std::uint64_t size;
    Counts counts;
  };
  const std::vector<Step> steps = {
      {{"a:1", true, 0}, 1, {{"a:1", 1}}},
      {{"a:1", true, 0}, 2, {{"a:1", 2}}},
      {{"a:1", false, 0}, 1, {{"a:1", 1}}},                  // two starts, one end
      {{"[::1]:2", true, 2}, 2, {{"a:1", 1}, {"[::1]:2", 1}}},  // two addresses
      {{"a:1", false, 0}, 1, {{"[::1]:2", 1}}},              // the last end removes it
      {{"[::1]:2", false, 2}, 0, {}},
  };

  const auto record = NewConnRecord();
  struct Seen {
    std::string address;
    bool is_new;
    std::uint64_t size;
    Counts counts;
    bool held;
  };
  std::vector<Seen> seen;
  record->on_change = [&](const ConnStatus& status) {
    seen.push_back({status.address, status.is_new, record->conn_size, CountsOf(*record),
                    record->HeldByThisThread()});
  };

  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    record->Update(steps[i].status);
    EXPECT_EQ(record->conn_size, steps[i].size);
    EXPECT_EQ(CountsOf(*record), steps[i].counts);
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen[i].address, steps[i].status.address);
    EXPECT_EQ(seen[i].is_new, steps[i].status.is_new);
    EXPECT_EQ(seen[i].size, steps[i].size);
    EXPECT_EQ(seen[i].counts, steps[i].counts);
    EXPECT_TRUE(seen[i].held);
  }
  EXPECT_FALSE(record->HeldByThisThread());
}

TEST(ConnRecord, OnChangeRunsUnderTheTableLock) {
  const auto record = NewConnRecord();
  bool other_thread_got_lock = true;
  record->on_change = [&](const ConnStatus&) {
    std::thread([&] {
      other_thread_got_lock = record->Mutex().try_lock();
      if (other_thread_got_lock) record->Mutex().unlock();
      EXPECT_FALSE(record->HeldByThisThread());
    }).join();
  };
  record->Update({"a:1", true, 0});
  EXPECT_FALSE(other_thread_got_lock);
}

TEST(ConnRecord, ConcurrentUpdatesBalance) {
  const auto record = NewConnRecord();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&record, t] {
      const std::string address = "h" + std::to_string(t % 2) + ":80";
      for (int i = 0; i < 500; ++i) {
        record->Update({address, true, 0});
        record->Update({address, false, 0});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(record->conn_size, 0u);
  EXPECT_TRUE(record->addresses.empty());
}

class ConnRecordDeath : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary again for the child instead of going on from a fork,
  // which suits tests in a program that starts threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ConnRecordDeath, EndWithoutStartIsFatal) {
  EXPECT_EXIT(
      {
        const auto record = NewConnRecord();
        record->Update({"a:1", false, 0});
      },
      ::testing::ExitedWithCode(1), "bad connection size");
}

class Sink final : public term::OutDevice {
 public:
  Outcome<std::size_t> Write(std::string_view bytes) override { return bytes.size(); }
};

// Ends a live address twice while the terminal view, which takes the table's
// lock, is the logger's output and redraws on every change.
void EndTwiceUnderTheView() {
  ::alarm(10);  // a deadlock shows as SIGALRM rather than a hang
  const auto record = NewConnRecord();
  const auto plog =
      term::MakeProgressLog(record, std::make_shared<Sink>(), [] { return Outcome<int>(24); });
  record->on_change = [raw = plog.get(), table = record.get()](const ConnStatus&) {
    raw->SetLogBuffer(*table);
    raw->writer.Flush();
  };
  log::SetOutput(plog);
  record->Update({"a:1", true, 0});
  record->Update({"a:1", false, 0});
  record->Update({"a:1", false, 0});
}

// The fatal report is made under the table's lock; it must still get out.
TEST_F(ConnRecordDeath, FatalReportGetsOutWhileTheViewIsTheLogOutput) {
  EXPECT_EXIT(EndTwiceUnderTheView(), ::testing::ExitedWithCode(1), "bad connection size");
}

}  // namespace
}  // namespace vantrel::proxy

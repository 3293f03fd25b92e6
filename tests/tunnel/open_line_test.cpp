// New streams waiting to open while the upload line is long, stepped by hand
// on one loop: the test sets the upload line's length, and each stream
// records when its wait returns.
#include "tunnel/open_line.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vantrel::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Line {
  explicit Line(OpenRule rule) : line{io->get_executor(), rule, [this] { return upload_line; }} {}
  // The streams still waiting end before the line they wait in, and the line's
  // own timer goes before the loop it runs on.
  ~Line() {
    for (auto& [name, stop] : stops) stop.emit(asio::cancellation_type::terminal);
    Step();
    tickets.clear();
  }

  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::size_t upload_line = 0;
  OpenLine line;
  std::vector<std::string> opened;                  // in the order their waits returned
  std::map<std::string, OpenLine::Ticket> tickets;  // dropped: the stream ended
  std::map<std::string, asio::cancellation_signal> stops;

  void Stream(const std::string& name) {
    asio::co_spawn(
        *io,
        [](Line& l, std::string n) -> asio::awaitable<void> {
          auto ticket = co_await l.line.Wait();
          l.opened.push_back(n);
          l.tickets[n] = std::move(ticket);
        }(*this, name),
        asio::bind_cancellation_slot(stops[name].slot(), asio::detached));
    Step();
  }
  void Shorten(std::size_t length) {
    upload_line = length;
    line.Offer();
    Step();
  }
  void Step() {
    io->restart();
    io->poll();
  }
};

using Names = std::vector<std::string>;

// Settling streams never settle within a test unless the period is zero.
constexpr OpenRule kNoSettling{
    .long_line = 2, .most_settling = 2, .settle = 0ms, .longest_hold = 1h};
constexpr OpenRule kSlowSettling{
    .long_line = 2, .most_settling = 2, .settle = 1h, .longest_hold = 1h};

TEST(OpenLineTest, MayOpenWhileTheLineIsShortAndFewHaveJustOpened) {
  const struct {
    std::size_t line, settling;
    bool may;
  } rows[] = {
      {0, 0, true}, {1, 1, true}, {2, 0, false}, {0, 2, false}, {5, 5, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(MayOpen(kNoSettling, row.line, row.settling), row.may)
        << "line " << row.line << ", settling " << row.settling;
  }
}

TEST(OpenLineTest, StreamsHeldByALongLineOpenInTheOrderTheyCame) {
  Line l(kNoSettling);
  l.Stream("first");  // the line is short: at once
  l.upload_line = 2;
  l.Stream("a");
  l.Stream("b");
  EXPECT_EQ(l.opened, Names{"first"});
  // The line is short again, but no Offer yet: a newcomer does not pass
  // those already waiting.
  l.upload_line = 0;
  l.Stream("c");
  EXPECT_EQ(l.opened, Names{"first"});
  l.Shorten(1);
  EXPECT_EQ(l.opened, (Names{"first", "a", "b", "c"}));
  EXPECT_EQ(l.line.Waiting(), 0u);
}

TEST(OpenLineTest, ABurstOpensABoundedNumberAtATime) {
  Line l(kSlowSettling);
  for (const char* n : {"a", "b", "c", "d"}) l.Stream(n);
  // Two settling: the others wait, though the line is empty.
  EXPECT_EQ(l.opened, (Names{"a", "b"}));
  l.Shorten(0);
  EXPECT_EQ(l.opened, (Names{"a", "b"}));
  EXPECT_EQ(l.line.Waiting(), 2u);
}

TEST(OpenLineTest, AStreamThatEndedBeforeItSettledMakesWay) {
  Line l(kSlowSettling);
  for (const char* n : {"a", "b", "c", "d"}) l.Stream(n);
  l.tickets.erase("a");
  l.Shorten(0);
  EXPECT_EQ(l.opened, (Names{"a", "b", "c"}));
  // One ended, one more let in.
  EXPECT_EQ(l.line.Waiting(), 1u);
}

TEST(OpenLineTest, SettledStreamsMakeWayWithoutAnOffer) {
  // The settle check wakes the line on its own: no batch needed.
  Line l(OpenRule{.long_line = 2, .most_settling = 1, .settle = 5ms, .longest_hold = 1h});
  for (const char* n : {"a", "b", "c"}) l.Stream(n);
  EXPECT_EQ(l.opened, Names{"a"});
  while (l.opened.size() < 3) l.io->run_one_for(2s);
  EXPECT_EQ(l.opened, (Names{"a", "b", "c"}));
}

TEST(OpenLineTest, NoStreamWaitsLongerThanTheLongestHold) {
  Line l(OpenRule{.long_line = 2, .most_settling = 2, .settle = 0ms, .longest_hold = 10ms});
  l.upload_line = 100;  // a tunnel that carries nothing
  l.Stream("a");
  l.Stream("b");
  EXPECT_TRUE(l.opened.empty());
  while (l.opened.size() < 2) l.io->run_one_for(2s);
  EXPECT_EQ(l.opened, (Names{"a", "b"}));
  EXPECT_EQ(l.line.Waiting(), 0u);
}

TEST(OpenLineTest, ACancelledWaitLeavesNoHole) {
  Line l(kNoSettling);
  l.upload_line = 2;
  for (const char* n : {"a", "b", "c"}) l.Stream(n);
  l.stops["b"].emit(asio::cancellation_type::terminal);
  l.Step();
  // Cancelled, its wait returns (the stream then ends on its own).
  EXPECT_EQ(l.opened, Names{"b"});
  EXPECT_EQ(l.line.Waiting(), 2u);
  l.Shorten(0);
  EXPECT_EQ(l.opened, (Names{"b", "a", "c"}));
  EXPECT_EQ(l.line.Waiting(), 0u);
}

}  // namespace
}  // namespace vantrel::tunnel

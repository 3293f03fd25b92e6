// The line of senders waiting for room, stepped by hand on one loop: a gauge
// the test sets stands for the outbound queue and its writer, and each
// sender queues its bytes right after its wait returns, as the relays do.
#include "tunnel/room_line.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <string>
#include <vector>

namespace vantrel::tunnel {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kHigh = 1000;
constexpr std::size_t kTurn = 100;

struct Line {
  asio::io_context io;
  std::size_t queued = kHigh;  // full
  bool running = true;
  RoomLine line{io.get_executor(), kHigh, kTurn,
                RoomGauge{[this] { return queued; }, [this] { return running; }}};
  std::vector<std::string> passed;  // senders in the order they queued
  std::map<std::string, asio::cancellation_signal> stops;

  // A sender that queues `sends` bytes once it may (none: it found nothing to
  // send); `step`: runs the loop, else it starts on the next Step.
  void Sender(const std::string& name, std::size_t sends, bool step = true) {
    asio::co_spawn(
        io,
        [](Line& l, std::string n, std::size_t bytes) -> asio::awaitable<void> {
          co_await l.line.Wait();
          // Cancelled: its stream ended, nothing is sent.
          const auto state = co_await asio::this_coro::cancellation_state;
          if (state.cancelled() != asio::cancellation_type::none) co_return;
          l.queued += bytes;
          l.passed.push_back(n);
        }(*this, name, sends),
        asio::bind_cancellation_slot(stops[name].slot(), asio::detached));
    if (step) Step();
  }
  // The writer sent `bytes` of the queue and offers the room.
  void Batch(std::size_t bytes) {
    queued -= bytes;
    line.Offer();
    Step();
  }
  // Runs what is ready (a loop left without work stops until restarted).
  void Step() {
    io.restart();
    io.poll();
  }
  std::string Passed() const {
    std::string out;
    for (const auto& p : passed) out += p;
    return out;
  }
};

// The room of one batch goes to the waiters in the order they came; a waiter
// let go that sends nothing (its stream ended, its application had nothing
// after all) hands the room on at once, not only after the next batch, which
// on a slow tunnel may be seconds away.
TEST(RoomLine, RoomAWaiterDoesNotUseGoesToTheNextAtOnce) {
  Line l;
  l.Sender("a", 0);
  l.Sender("b", kTurn);
  l.Sender("c", kTurn);
  l.Sender("d", kTurn);
  EXPECT_EQ(l.Passed(), "");
  EXPECT_EQ(l.line.Waiting(), 4u);
  l.Batch(2 * kTurn);  // room for two turns
  EXPECT_EQ(l.Passed(), "abc");
  EXPECT_EQ(l.queued, kHigh);
  EXPECT_EQ(l.line.Waiting(), 1u);
  EXPECT_EQ(l.line.Passing(), 0u);
  l.Batch(kTurn);
  EXPECT_EQ(l.Passed(), "abcd");
}

// A sender that comes while a waiter let go has not run yet waits behind it:
// the room is promised. A waiter let go but beaten to the room by a message
// that never waits keeps its place at the head of the line.
TEST(RoomLine, NoOneTakesTheRoomOfAWaiterLetGo) {
  Line l;
  l.Sender("a", kTurn);
  l.Sender("b", kTurn);
  l.queued -= kTurn;
  // A newcomer that runs first, in the same turn of the loop as the batch
  // that lets "a" go, the queue below the mark.
  l.Sender("n", kTurn, false);
  l.line.Offer();
  EXPECT_EQ(l.line.Passing(), 1u);
  l.Step();
  EXPECT_EQ(l.Passed(), "a");
  EXPECT_EQ(l.line.Waiting(), 2u);

  // "c" is let go, then a "finish" fills the queue before it runs.
  l.Sender("c", kTurn);
  l.queued -= 2 * kTurn;
  l.line.Offer();  // "b" and "n"
  l.queued += 2 * kTurn;
  l.Step();
  EXPECT_EQ(l.Passed(), "a");
  l.Batch(kTurn);
  EXPECT_EQ(l.Passed(), "ab");
  l.Batch(2 * kTurn);
  EXPECT_EQ(l.Passed(), "abnc");
}

// A wait cancelled (its stream ended) leaves the line without a hole: the
// next waiter gets the room, and no promise is left counted for it. Once
// the writer stops, every waiter goes.
TEST(RoomLine, ACancelledWaiterLeavesNoHoleAndAStoppedWriterLetsAllGo) {
  Line l;
  l.Sender("a", kTurn);
  l.Sender("b", kTurn);
  l.Sender("c", kTurn);
  l.stops["a"].emit(asio::cancellation_type::terminal);
  l.Step();
  EXPECT_EQ(l.line.Waiting(), 2u);
  l.Batch(kTurn);
  EXPECT_EQ(l.Passed(), "b");
  EXPECT_EQ(l.line.Passing(), 0u);

  // Let go, then cancelled before it ran: its promise ends all the same (it
  // runs, and may send: it had the room).
  l.queued -= kTurn;
  l.line.Offer();
  EXPECT_EQ(l.line.Passing(), 1u);
  l.stops["c"].emit(asio::cancellation_type::terminal);
  l.Step();
  EXPECT_EQ(l.line.Passing(), 0u);

  l.Sender("d", kTurn);
  l.Sender("e", kTurn);
  EXPECT_EQ(l.line.Waiting(), 2u);
  l.running = false;
  l.line.Offer();
  l.Step();
  EXPECT_EQ(l.line.Waiting(), 0u);
  EXPECT_EQ(l.Passed(), "bcde");
}

}  // namespace
}  // namespace vantrel::tunnel

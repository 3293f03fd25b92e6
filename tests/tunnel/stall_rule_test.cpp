// The stall rule stepped by hand: no sockets, no timers, the clock given.
#include "tunnel/stall_rule.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::tunnel {
namespace {

using namespace std::chrono_literals;

constexpr QueueLimits kLimits{100, 250, 200};

TEST(StallRule, RoomIsBoundedPerStreamAndInTotal) {
  struct Row {
    std::size_t queued, incoming, buffered;
    Room want;
  };
  const Row rows[] = {
      {0, 1000, 0, Room::fits},           // an empty queue takes one message of any size
      {0, 200, 100, Room::total_full},    // ... while the cap allows it
      {60, 40, 60, Room::fits},           // exactly the queue's worth
      {60, 41, 60, Room::stream_full},
      {160, 20, 240, Room::total_full},  // the cap comes first
      {160, 40, 160, Room::stream_full},  // exactly the bound
      {160, 41, 160, Room::stream_most},
      {10, 20, 240, Room::total_full},
      {10, 10, 240, Room::fits},          // exactly the cap
  };
  for (const Row& r : rows) {
    EXPECT_EQ(RoomFor({r.queued, r.incoming, r.buffered, kLimits}), r.want)
        << r.queued << " queued, " << r.incoming << " incoming, " << r.buffered << " buffered";
  }
}

TEST(StallRule, TheWriterWritesWhileBytesAreQueuedAndEndsOnceLetGo) {
  EXPECT_EQ(WriterStep(5, false, false), Step::write);
  EXPECT_EQ(WriterStep(5, true, false), Step::write) << "what the application is owed after the end";
  EXPECT_EQ(WriterStep(0, false, false), Step::wait);
  EXPECT_EQ(WriterStep(0, true, false), Step::end);
  EXPECT_EQ(WriterStep(5, false, true), Step::end) << "stopped: the rest is dropped";
}

// One stream's life as the reader and its application step it: a message of
// `size` arrives (the queue holding `queued`), or the application takes bytes.
struct Event {
  enum Kind { arrive, take } kind;
  std::chrono::milliseconds at;
  std::size_t size;
  std::size_t queued;  // bytes in the queue before the event
  Step want = Step::wait;  // arrive only
  std::chrono::milliseconds until = -1ms;  // a wait's deadline (-1: none to check)
};

struct Story {
  const char* name;
  std::vector<Event> events;
};

// The reader never waits for one stream: past its queue's worth a message is
// still queued while the stream's window runs, and the stream ends once the
// window ran out without its application taking what it owed.
TEST(StallRule, AStreamPressingOnTheTunnelMustTakeItsQueuesWorthWithinTheLimit) {
  using K = Event::Kind;
  const Story stories[] = {
      {"an application that takes nothing is ended at the limit",
       {{K::arrive, 0ms, 40, 80, Step::queue, 5000ms},
        {K::arrive, 4999ms, 40, 120, Step::queue, 5000ms},
        {K::arrive, 5000ms, 40, 160, Step::end}}},
      {"a trickle of bytes does not hold the tunnel",
       {{K::arrive, 0ms, 40, 80, Step::queue, 5000ms},
        {K::take, 1000ms, 1, 120},
        {K::arrive, 1000ms, 40, 119, Step::queue, 5000ms},
        {K::take, 4000ms, 1, 159},
        {K::arrive, 5000ms, 40, 158, Step::end}}},
      {"a slow application that took its queue's worth is judged afresh",
       {{K::arrive, 0ms, 40, 80, Step::queue, 5000ms},
        {K::take, 2000ms, 50, 120},
        {K::arrive, 2000ms, 40, 70, Step::queue, 5000ms},
        {K::take, 4000ms, 50, 110},
        {K::arrive, 5000ms, 90, 60, Step::queue, 10000ms},
        {K::arrive, 10000ms, 90, 150, Step::end}}},
      {"a queue that empties frees the stream; the next press starts a new window",
       {{K::arrive, 0ms, 40, 80, Step::queue, 5000ms},
        {K::take, 3000ms, 120, 120},
        {K::arrive, 3000ms, 40, 0, Step::queue},
        {K::arrive, 20000ms, 70, 40, Step::queue, 25000ms},
        {K::arrive, 25000ms, 70, 110, Step::end}}},
      {"a stream that filled up presses from then on, while the reader was elsewhere",
       {{K::arrive, 0ms, 90, 0, Step::queue},  // the next 90 would not fit
        {K::arrive, 7000ms, 90, 90, Step::end}}},
      {"past the bound the reader waits for the stream until its window ends",
       {{K::arrive, 0ms, 90, 90, Step::queue, 5000ms},
        {K::arrive, 1000ms, 30, 180, Step::wait, 5000ms},
        {K::take, 2000ms, 20, 180},
        {K::arrive, 2000ms, 50, 160, Step::wait, 5000ms},
        {K::arrive, 5000ms, 50, 160, Step::end}}},
      {"a queue with room is never judged, however long nothing was taken",
       {{K::arrive, 0ms, 10, 0, Step::queue},
        {K::arrive, 60000ms, 10, 10, Step::queue}}},
  };
  const Clock::time_point t0 = Clock::now();
  for (const Story& story : stories) {
    SCOPED_TRACE(story.name);
    StallWatch watch;
    for (std::size_t i = 0; i < story.events.size(); ++i) {
      const Event& e = story.events[i];
      const auto now = t0 + e.at;
      if (e.kind == K::take) {
        watch.Took(e.size, e.queued - e.size);
        continue;
      }
      const QueueState q{e.queued, e.size, e.queued, kLimits};
      const Decision d = watch.Arrival(q, now, 5s);
      EXPECT_EQ(d.step, e.want) << "event " << i;
      if (e.until >= 0ms) {
        EXPECT_EQ(d.until, t0 + e.until) << "event " << i << ": the window's end";
      }
      if (d.step == Step::queue) watch.Queued(e.queued + e.size, e.size, kLimits, now);
    }
  }
}

// Past the cap the reader waits without judging the stream itself: the sweep
// of every stream holding bytes does (Press), so none waits behind another.
TEST(StallRule, PastTheCapTheArrivalWaitsAndPressingJudges) {
  const Clock::time_point t0 = Clock::now();
  StallWatch watch;
  EXPECT_EQ(watch.Arrival({10, 10, 250, kLimits}, t0, 5s), (Decision{Step::wait}));
  EXPECT_FALSE(watch.open());
  EXPECT_EQ(watch.Press(10, kLimits, t0, 5s), (Decision{Step::wait, t0 + 5s}));
  watch.Took(9, 1);
  EXPECT_EQ(watch.Press(1, kLimits, t0 + 5s, 5s), (Decision{Step::end}))
      << "it held 10 when the window opened and took 9";
}

}  // namespace
}  // namespace vantrel::tunnel

// The flow of a tunnel stepped by hand as stories: no sockets, no disk, no
// timers, the clock given.
#include "tunnel/flow.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::tunnel {
namespace {

using namespace std::chrono_literals;

ConnId Id(std::uint8_t n) {
  ConnId::Bytes b{};
  b[19] = n;
  return ConnId(b);
}

// Queues of 10 bytes, 25 in memory for the tunnel, 40 on disk, 5 s to take a byte
// (margins once idle streams are ended: 5 on disk, 3 in memory).
constexpr FlowLimits kLimits{10, 25, 30, 40, 100, 5s};
constexpr FlowLimits kNoSpill{10, 25, 30, 0, 100, 5s};

// One step of a story: at `at`, stream `id` gets `n` bytes (arrive), its
// application takes `n` (take), `n` of its spill reach the disk (write) or
// come back (read).
struct Step {
  enum Kind { arrive, take, write, read } kind;
  std::chrono::milliseconds at;
  std::uint8_t id;
  std::size_t n;
  Placement::Kind want = Placement::queue;  // arrive only
  std::vector<std::uint8_t> ended = {};     // arrive only: the idle streams ended, in order
};

struct Story {
  const char* name;
  FlowLimits limits;
  std::vector<Step> steps;
};

const char* KindName(Placement::Kind k) {
  switch (k) {
    case Placement::queue: return "queue";
    case Placement::spill: return "spill";
    case Placement::drop: return "drop";
    case Placement::wait: return "wait";
  }
  return "?";
}

void Play(const Story& story) {
  SCOPED_TRACE(story.name);
  const Clock::time_point t0 = Clock::now();
  Flow flow(story.limits);
  for (std::uint8_t id = 1; id <= 4; ++id) flow.Open(Id(id), t0);
  int index = 0;
  for (const Step& step : story.steps) {
    SCOPED_TRACE("step " + std::to_string(++index));
    const Clock::time_point now = t0 + step.at;
    switch (step.kind) {
      case Step::arrive: {
        const Placement p = flow.Arrive(Id(step.id), step.n, now);
        EXPECT_STREQ(KindName(p.kind), KindName(step.want));
        std::vector<std::uint8_t> ended;
        for (const IdleEnd& e : p.ended) ended.push_back(e.id.bytes()[19]);
        EXPECT_EQ(ended, step.ended);
        break;
      }
      case Step::take: flow.Took(Id(step.id), step.n, now); break;
      case Step::write: flow.Written(Id(step.id), step.n); break;
      case Step::read:
        EXPECT_EQ(flow.ReadBack(Id(step.id)), step.n) << "what is read back next";
        flow.Read(Id(step.id), step.n);
        break;
    }
  }
}

TEST(Flow, Stories) {
  using S = Step;
  const Story stories[] = {
      {"past its queue a stream spills, and stays in order on disk until its spill is read back",
       kLimits,
       {
           {S::arrive, 0ms, 1, 8},
           {S::arrive, 0ms, 1, 4, Placement::spill},  // 12 > 10
           {S::take, 1ms, 1, 8},
           {S::arrive, 2ms, 1, 2, Placement::spill},  // the queue has room, but bytes are on disk
           {S::write, 3ms, 1, 6},
           {S::read, 4ms, 1, 6},                      // the queue is empty: all of it comes back
           {S::arrive, 5ms, 1, 2, Placement::queue},  // nothing on disk any more
       }},
      {"a message larger than a queue fits an empty one; the tunnel's cap sends the rest to disk",
       kLimits,
       {
           {S::arrive, 0ms, 1, 20},
           {S::arrive, 0ms, 2, 5},
           {S::arrive, 0ms, 3, 1, Placement::spill},  // 26 > 25 in memory
       }},
      {"a full spill makes the reader wait while every application takes bytes; room lets it go on",
       kLimits,
       {
           {S::arrive, 0ms, 1, 10},
           {S::arrive, 0ms, 1, 30, Placement::spill},
           {S::arrive, 0ms, 2, 10},
           {S::arrive, 0ms, 2, 10, Placement::spill},
           {S::take, 4s, 1, 1},
           {S::take, 4s, 2, 1},
           {S::arrive, 6s, 2, 5, Placement::wait},  // 40 on disk; neither is idle
           {S::write, 6s, 1, 30},
           {S::take, 6s, 1, 9},
           {S::read, 6s, 1, 30},
           {S::arrive, 6s, 2, 5, Placement::spill},
       }},
      {"with the spill full, idle streams are ended, most held first, until the message and a "
       "margin of an eighth of the budget fit",
       kLimits,
       {
           {S::arrive, 0ms, 1, 10},
           {S::arrive, 0ms, 1, 12, Placement::spill},  // 22 held, idle from 0
           {S::arrive, 0ms, 2, 10},
           {S::arrive, 0ms, 2, 8, Placement::spill},   // 18 held, idle from 0
           {S::arrive, 0ms, 3, 5},
           {S::arrive, 1s, 3, 10, Placement::spill},   // it took a byte within the limit
           {S::take, 2s, 3, 1},
           {S::arrive, 5s, 4, 5, Placement::spill},     // 29 > 25 in memory
           {S::arrive, 5s, 4, 15, Placement::spill, {1, 2}},  // 1 makes room, 2 the margin
           {S::arrive, 5s, 4, 10, Placement::spill},          // 40 of 40
       }},
      {"one that took a byte within the limit is never ended: the reader waits for it instead",
       kLimits,
       {
           {S::arrive, 0ms, 1, 10},
           {S::arrive, 0ms, 1, 40, Placement::spill},
           {S::take, 3s, 1, 1},
           {S::arrive, 6s, 2, 1},
           {S::arrive, 6s, 2, 10, Placement::wait},   // 1 is not idle before 8 s
           {S::arrive, 8s, 2, 10, Placement::spill, {1}},
       }},
      {"with room, no stream is ended however long it took nothing",
       kLimits,
       {
           {S::arrive, 0ms, 1, 10},
           {S::arrive, 0ms, 1, 20, Placement::spill},
           {S::arrive, 60s, 2, 10},
           {S::arrive, 60s, 2, 10, Placement::spill},
       }},
      {"a stream holding nothing is not idle: its quiet time starts with its next bytes",
       kLimits,
       {
           {S::arrive, 10s, 1, 10},
           {S::arrive, 10s, 1, 40, Placement::spill},
           {S::arrive, 14s, 2, 11},
           {S::arrive, 14s, 2, 1, Placement::wait},  // opened at 0 s, 1 has held bytes for 4 s
           {S::arrive, 15s, 2, 1, Placement::spill, {1}},
       }},
      {"without a spill, a slow stream past its bound holds the reader until it turns idle",
       kNoSpill,
       {
           {S::arrive, 0ms, 1, 25},                     // one message fits an empty queue
           {S::arrive, 0ms, 1, 5, Placement::wait},     // 30 > 25 in memory
           {S::take, 1s, 1, 5},
           {S::arrive, 1s, 1, 5, Placement::queue},
           {S::arrive, 1s, 2, 1, Placement::wait},      // 26 > 25: the cap is reached
           {S::arrive, 6s, 2, 1, Placement::queue, {1}},
           {S::arrive, 6s, 2, 5, Placement::queue},
       }},
      {"without a spill, an idle stream that holds the reader alone drops its own message",
       kNoSpill,
       {
           {S::arrive, 0ms, 1, 20},
           {S::arrive, 0ms, 1, 20, Placement::wait},
           {S::arrive, 5s, 1, 20, Placement::drop, {1}},
       }},
      {"a stall limit of 0 never ends anyone",
       FlowLimits{10, 25, 30, 0, 100, 0s},
       {
           {S::arrive, 0ms, 1, 25},
           {S::arrive, 0ms, 2, 25, Placement::wait},
           {S::arrive, 3600s, 2, 25, Placement::wait},
       }},
      {"past the bytes the disk has not written yet, the reader waits for the disk",
       FlowLimits{10, 25, 30, 1000, 20, 5s},
       {
           {S::arrive, 0ms, 1, 10},
           {S::arrive, 0ms, 1, 15, Placement::spill},
           {S::arrive, 0ms, 1, 10, Placement::wait},
           {S::write, 0ms, 1, 15},
           {S::arrive, 0ms, 1, 10, Placement::spill},
       }},
  };
  for (const Story& story : stories) Play(story);
}

TEST(Flow, WaitsUntilTheNextStreamTurnsIdleAndForgetsClosedStreams) {
  const Clock::time_point t0 = Clock::now();
  Flow flow(kLimits);
  flow.Open(Id(1), t0);
  flow.Open(Id(2), t0);
  (void)flow.Arrive(Id(1), 10, t0);
  (void)flow.Arrive(Id(1), 40, t0 + 1s);
  (void)flow.Arrive(Id(2), 10, t0 + 2s);
  const Placement p = flow.Arrive(Id(2), 5, t0 + 3s);
  EXPECT_EQ(p.kind, Placement::wait);
  EXPECT_EQ(p.until, t0 + 5s) << "stream 1 has held bytes since 0 s";
  EXPECT_EQ(flow.Totals().all(), 60u);
  EXPECT_EQ(flow.Spilling(), 1u);
  EXPECT_EQ(flow.PeakSpilled(), 40u);
  flow.Close(Id(1));
  EXPECT_EQ(flow.Totals().all(), 10u);
  EXPECT_EQ(flow.Held(Id(1)).all(), 0u);
  EXPECT_EQ(flow.Spilling(), 0u);
  // Late reports for a stream that is gone change nothing.
  flow.Written(Id(1), 40);
  flow.Took(Id(1), 10, t0 + 4s);
  EXPECT_EQ(flow.Totals().all(), 10u);
  EXPECT_EQ(flow.Arrive(Id(2), 5, t0 + 4s).kind, Placement::spill) << "room on disk again";
}

TEST(Flow, AnEndedStreamReportsWhatItHeldAndHowLongItWasIdle) {
  const Clock::time_point t0 = Clock::now();
  Flow flow(kLimits);
  flow.Open(Id(1), t0);
  flow.Open(Id(2), t0);
  (void)flow.Arrive(Id(1), 10, t0 + 1s);
  (void)flow.Arrive(Id(1), 40, t0 + 1s);
  (void)flow.Arrive(Id(2), 10, t0 + 2s);
  const Placement p = flow.Arrive(Id(2), 5, t0 + 7500ms);
  ASSERT_EQ(p.ended.size(), 1u);
  EXPECT_EQ(p.ended[0].id, Id(1));
  EXPECT_EQ(p.ended[0].held, 50u);
  EXPECT_EQ(p.ended[0].idle, 6500ms);
  EXPECT_EQ(p.kind, Placement::spill);
}

// The idle limit, apart from the stall rule: a stream with bytes waiting one
// way that moved none of them for the limit is stuck, whether or not its
// bytes are in anyone's way; a slow application that takes bytes, or an
// upload that goes out at any rate, never is. One stream per row, 10 s limit.
TEST(Flow, AStreamThatMovesNothingForTheIdleLimitIsStuck) {
  FlowLimits limits = kLimits;
  limits.idle_limit = 10s;
  struct Event {
    enum Kind { arrive, take, up_waiting, up_moved } kind;
    std::chrono::milliseconds at;
    std::size_t n = 0;
  };
  const struct Row {
    const char* name;
    std::vector<Event> events;
    std::chrono::milliseconds check;
    bool stuck;
    bool upload = false;
    std::uint64_t waiting = 0;
    std::chrono::milliseconds for_how_long{};
  } rows[] = {
      {"nothing waits", {}, 60s, false},
      {"the application took nothing of what it holds",
       {{Event::arrive, 1s, 5}, {Event::arrive, 3s, 4}},
       11s, true, false, 9, 10s},
      {"not yet at the limit", {{Event::arrive, 1s, 5}}, 10999ms, false},
      {"a slow application takes a byte now and then",
       {{Event::arrive, 0s, 9}, {Event::take, 8s, 1}, {Event::take, 16s, 1}},
       25s, false},
      {"it took everything, then nothing arrived", {{Event::arrive, 0s, 5}, {Event::take, 1s, 5}},
       60s, false},
      {"the application's bytes never went out", {{Event::up_waiting, 2s, 700}, {Event::up_waiting, 5s, 900}},
       12s, true, true, 900, 10s},
      {"they go out slowly", {{Event::up_waiting, 0s, 700}, {Event::up_moved, 9s}, {Event::up_waiting, 9s, 700}},
       18s, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Clock::time_point t0 = Clock::now();
    Flow flow(limits);
    flow.Open(Id(1), t0);
    flow.Open(Id(2), t0);  // an idle bystander holding nothing
    for (const Event& e : row.events) {
      const Clock::time_point at = t0 + e.at;
      switch (e.kind) {
        case Event::arrive: (void)flow.Arrive(Id(1), e.n, at); break;
        case Event::take: flow.Took(Id(1), e.n, at); break;
        case Event::up_waiting: flow.UploadWaiting(Id(1), e.n, at); break;
        case Event::up_moved: flow.UploadMoved(Id(1)); break;
      }
    }
    const auto stuck = flow.Stuck(t0 + row.check);
    ASSERT_EQ(stuck.size(), row.stuck ? 1u : 0u);
    if (!row.stuck) continue;
    EXPECT_EQ(stuck[0].id, Id(1));
    EXPECT_EQ(stuck[0].upload, row.upload);
    EXPECT_EQ(stuck[0].waiting, row.waiting);
    EXPECT_EQ(stuck[0].stuck, row.for_how_long);
  }
  // Off at 0; a stream gone is never reported.
  limits.idle_limit = {};
  const Clock::time_point t0 = Clock::now();
  Flow off(limits);
  off.Open(Id(1), t0);
  (void)off.Arrive(Id(1), 5, t0);
  EXPECT_TRUE(off.Stuck(t0 + 1h).empty());
  Flow on(kLimits);
  on.Open(Id(1), t0);
  on.UploadWaiting(Id(1), 5, t0);
  on.Close(Id(1));
  EXPECT_TRUE(on.Stuck(t0 + 1h).empty());
}

}  // namespace
}  // namespace vantrel::tunnel

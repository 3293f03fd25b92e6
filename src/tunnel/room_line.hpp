// RoomLine: who may queue next in a tunnel's outbound queue once it is full,
// in the order the senders came.
//
// A sender asks in Wait; it goes at once only while the queue is below the
// high-water mark, no one is in line before it, and the room is not promised
// to a waiter already let go. Otherwise it waits in line. Whenever room appears
// (Offer: the writer sent a batch, queued bytes were dropped, the writer
// stopped) the oldest waiters are let go, as many as the room takes at a
// turn's worth each, so one batch wakes a few of thousands of waiters, not all
// of them. Each one let go holds its promise of room until it runs again, and
// the room it did not use is offered to the next in line once it has sent
// what it sends at once (a check posted to the loop), not only after the next
// batch, which on a slow tunnel may be seconds away. A waiter let go but
// beaten to the room (by a message that never waits, such as "finish") waits
// again at the head of the line. A cancelled wait, or a frame destroyed while
// it waits, leaves no hole in the line and no promise behind. Once the writer
// has stopped everyone goes. Loop-bound; it must outlive its waiters.
#pragma once

#include "common/condition.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

namespace vantrel::tunnel {

// What the line looks at: the bytes queued now, and whether the writer still
// runs (a queue with no writer never drains: no one waits for it).
struct RoomGauge {
  std::function<std::size_t()> queued;
  std::function<bool()> writer_running;
};

class RoomLine {
 public:
  RoomLine(const boost::asio::any_io_executor& ex, std::size_t high_water, std::size_t turn_bytes,
           RoomGauge gauge);
  RoomLine(const RoomLine&) = delete;
  RoomLine& operator=(const RoomLine&) = delete;
  ~RoomLine();

  // Completes once the caller may queue (at once when it may now), or when
  // its wait is cancelled. The caller queues right after it returns, without
  // waiting in between.
  boost::asio::awaitable<void> Wait();
  // Whether Wait would wait now.
  bool MustWait() const { return gauge_.writer_running() && (!line_.empty() || Full()); }
  // Room may have appeared: lets go as many waiters as it takes.
  void Offer();

  std::size_t Waiting() const { return line_.size(); }
  // Waiters let go that have not run yet.
  std::size_t Passing() const { return passing_; }

 private:
  struct Waiter {
    Condition wake;        // notified to let go
    std::uint64_t ticket;  // the order it first came in
    bool released = false;
  };
  bool Full() const;
  // Waits in line, in the order of its ticket; whether it was let go.
  boost::asio::awaitable<bool> Park(std::uint64_t ticket);
  void OfferSoon();

  boost::asio::any_io_executor ex_;
  std::size_t high_water_;
  std::size_t turn_bytes_;
  RoomGauge gauge_;
  std::list<Waiter*> line_;  // the waiters live in their own frames
  std::size_t passing_ = 0;
  std::uint64_t next_ticket_ = 0;
  bool offer_posted_ = false;
  // Lets a posted check find out that the line is gone.
  std::shared_ptr<RoomLine*> alive_ = std::make_shared<RoomLine*>(this);
};

}  // namespace vantrel::tunnel

// OpenLine: when a tunnel's uploads are backed up, new streams wait their
// turn before they open, in the order they came, for a bounded time.
//
// An application starts sending only once its proxy answers, and what it
// sends then waits in kernel buffers (its own send queue, the client's
// receive queue) until the tunnel carries it. Thousands of applications each
// writing a whole body at once hold gigabytes there, take the machine's TCP
// memory past its pressure mark, and the kernel then starves and drops the
// tunnel's own segments: the memory is held by queues that drain only
// through the tunnel, and nothing moves. So while the tunnel's upload line
// (senders waiting for room, RoomLine) is long, a new stream waits before it
// opens, and so before its application gets an answer. Streams opened within
// the last settle period count as about to join the line (their
// applications have not had the answer long enough to send), so a burst of
// new streams is let in a bounded number at a time; one that has ended
// before it settled counts no more. A stream never waits
// longer than the longest hold: then it opens whatever the line, so a tunnel
// that carries nothing delays a new stream, never stops it. A stream that
// opens while no one waits before it and the line is short goes at once.
// Loop-bound; it must outlive its waiters.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>

namespace vantrel::tunnel {

struct OpenRule {
  // Senders in the upload line from which new streams wait.
  std::size_t long_line = 128;
  // New streams at most that may be settling at once: a few round trips'
  // worth of a quick application's connections, which end before they settle.
  std::size_t most_settling = 256;
  // How long a stream counts as new once opened.
  std::chrono::milliseconds settle{50};
  // The longest a stream waits to open.
  std::chrono::milliseconds longest_hold{10000};
};

// Whether a new stream may open now: `line` senders are in the upload line,
// `settling` streams opened within the settle period.
bool MayOpen(const OpenRule& rule, std::size_t line, std::size_t settling);

class OpenLine {
 public:
  using Clock = std::chrono::steady_clock;

  // `line`: the senders in the tunnel's upload line now.
  OpenLine(const boost::asio::any_io_executor& ex, OpenRule rule,
           std::function<std::size_t()> line);
  OpenLine(const OpenLine&) = delete;
  OpenLine& operator=(const OpenLine&) = delete;
  ~OpenLine();

  // A stream let in, settling until the period has passed or the ticket is
  // dropped (its stream ended), whichever comes first. May outlive the line.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&&) = default;
    Ticket& operator=(Ticket&&) = default;
    ~Ticket();

   private:
    friend class OpenLine;
    struct Entry;
    std::shared_ptr<OpenLine*> line_;
    std::shared_ptr<Entry> entry_;
  };

  // Completes once the caller may open its stream: at once when it may now,
  // otherwise when its turn comes or the longest hold has passed; also when
  // its wait is cancelled. The caller keeps the ticket while its stream lives.
  boost::asio::awaitable<Ticket> Wait();
  // The upload line may have become shorter: lets go as many as may open.
  void Offer();

  std::size_t Waiting() const { return waiters_.size(); }

 private:
  struct Waiter {
    boost::asio::steady_timer wake;  // expires at the longest hold; cancelled to let go
    bool released = false;
    Ticket ticket;  // given when let go
  };
  std::size_t Settling();
  Ticket Opened();
  // Arms the check for when the oldest settling stream has settled.
  void CheckWhenSettled();

  boost::asio::any_io_executor ex_;
  OpenRule rule_;
  std::function<std::size_t()> line_;
  std::list<Waiter*> waiters_;                         // the waiters live in their own frames
  std::deque<std::shared_ptr<Ticket::Entry>> opened_;  // oldest first
  std::size_t settling_ = 0;                           // of those, not ended
  boost::asio::steady_timer settled_;
  bool settle_check_armed_ = false;
  std::shared_ptr<OpenLine*> alive_ = std::make_shared<OpenLine*>(this);
};

}  // namespace vantrel::tunnel

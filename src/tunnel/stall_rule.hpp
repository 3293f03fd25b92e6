// The stall rule: when a stream's application falls so far behind that the
// tunnel must not carry its bytes any longer, decided without I/O or timers.
//
// The reader does not wait for one stream whose queue is full: the message is
// queued past the stream's limit (up to a bound of a few queues' worth), and
// the reader waits when the cap on all queues is reached or a stream reached
// that bound. A stream presses on the tunnel while it
// holds more than its queue's worth, or while the reader waits on the cap and
// the stream holds bytes. From the moment it first presses, its application
// has the stall limit to take as many bytes as the stream then held (the
// message under way included, at most one queue's worth). One that took fewer
// is stalled and ends when its window runs out, whatever the reader is doing
// then; one that took enough gets a fresh window; one whose queue empties is
// free again. Each stream keeps its own window, so the windows of all
// pressing streams run at once, and an application trickling a few bytes
// stays stalled.
#pragma once

#include <chrono>
#include <cstddef>

namespace vantrel::tunnel {

using Clock = std::chrono::steady_clock;

// Bytes one stream may hold for its application. Measured: 1 MiB keeps a
// single download at full speed on loopback (a deeper queue gains nothing)
// while a stalled application costs at most this much.
inline constexpr std::size_t kStreamQueueBytes = std::size_t{1} << 20;
// Bytes all streams of a tunnel may hold together; the reader waits beyond it.
inline constexpr std::size_t kTotalQueueBytes = std::size_t{32} << 20;
// Bytes one stream may hold past its queue's worth while its window runs: a
// few stalled applications do not take the whole cap, and many are still all
// judged at once (their share of the cap is far below it).
inline constexpr std::size_t kStreamMostBytes = std::size_t{8} << 20;

// The bounds of a table's inbound queues.
struct QueueLimits {
  std::size_t per_stream = kStreamQueueBytes;
  std::size_t total = kTotalQueueBytes;
  std::size_t most = kStreamMostBytes;
};

// What the reader holds and what the queues hold.
struct QueueState {
  std::size_t queued = 0;    // bytes the stream holds for its application
  std::size_t incoming = 0;  // bytes of the message the reader holds for it
  std::size_t buffered = 0;  // bytes all streams hold together
  QueueLimits limits;
};

enum class Room {
  fits,
  stream_full,  // past the stream's limit: queued while its window runs
  stream_most,  // past the bound: the reader waits for the stream
  total_full,
};

// Whether the message fits. An empty queue always takes one message while the
// cap allows it (or nothing is buffered at all), so a message larger than the
// queue still gets through.
Room RoomFor(const QueueState& q);

enum class Step {
  write,  // the stream's writer: bytes are queued for the application
  queue,  // the reader: queue the message
  wait,   // wait for progress, until `until` at the latest
  end,    // the stream is stalled (writer: nothing is left to write)
};

struct Decision {
  Step step;
  Clock::time_point until = Clock::time_point::max();
  bool operator==(const Decision&) const = default;
};

// The writer's step: write while bytes are queued; once the multiplexer has
// let go of the stream (or stopped its writes), end when nothing is left.
Step WriterStep(std::size_t queued, bool settled, bool stopped);

// One stream's stall window.
class StallWatch {
 public:
  // The reader's step for a message: queue it (past a full queue too, while
  // the stream's window runs), wait for the stream (past the bound), or end
  // the stream. Past the cap it waits, for the sweep of all streams (Press on
  // each) to say until when.
  Decision Arrival(const QueueState& q, Clock::time_point now, Clock::duration limit);
  // The stream presses, holding `owed` bytes (the message under way included):
  // wait for its application, or end.
  Decision Press(std::size_t owed, const QueueLimits& limits, Clock::time_point now,
                 Clock::duration limit);
  // After a message was queued: a stream that could not take another like it
  // presses from now on, so its window does not wait for the reader to come back.
  void Queued(std::size_t queued, std::size_t message, const QueueLimits& limits,
              Clock::time_point now);
  // The application took `n` bytes; `left` are still queued.
  void Took(std::size_t n, std::size_t left);
  // The window's end, judged whether or not the stream presses at this moment
  // (it pressed when the window opened): nothing while no window is open,
  // else as Press.
  Decision Judge(std::size_t owed, const QueueLimits& limits, Clock::time_point now,
                 Clock::duration limit);

  bool open() const { return open_; }
  Clock::time_point opened() const { return opened_; }

 private:
  void Open(std::size_t owed, const QueueLimits& limits, Clock::time_point now);

  bool open_ = false;
  Clock::time_point opened_{};
  std::size_t owed_ = 0;   // bytes the application must take within the window
  std::size_t taken_ = 0;  // bytes it took since the window opened
};

}  // namespace vantrel::tunnel

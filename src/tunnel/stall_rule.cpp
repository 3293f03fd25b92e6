// The stall rule.
#include "tunnel/stall_rule.hpp"

#include <algorithm>

namespace vantrel::tunnel {

Room RoomFor(const QueueState& q) {
  const std::size_t n = q.incoming;
  if (q.queued == 0) {
    if (q.buffered == 0 || q.buffered + n <= q.limits.total) return Room::fits;
    return Room::total_full;
  }
  // The cap is checked before the stream's own bounds, so a message over both gives total_full and
  // Arrival leaves the stream's window untouched. With the default limits and room under the cap,
  // 1 MiB queued plus 64 KiB gives stream_full, and 8 MiB plus 64 KiB gives stream_most.
  if (q.buffered + n > q.limits.total) return Room::total_full;
  if (q.queued + n > q.limits.most) return Room::stream_most;
  if (q.queued + n > q.limits.per_stream) return Room::stream_full;
  return Room::fits;
}

Step WriterStep(std::size_t queued, bool settled, bool stopped) {
  if (stopped) return Step::end;
  if (queued > 0) return Step::write;
  return settled ? Step::end : Step::wait;
}

Decision StallWatch::Arrival(const QueueState& q, Clock::time_point now, Clock::duration limit) {
  switch (RoomFor(q)) {
    case Room::fits: return {Step::queue};
    case Room::stream_full: {
      const Decision d = Press(q.queued + q.incoming, q.limits, now, limit);
      if (d.step == Step::end) return d;
      // Press said wait; the message is queued all the same, and the window's end goes along as
      // the deadline.
      return {Step::queue, d.until};
    }
    case Room::stream_most: return Press(q.queued + q.incoming, q.limits, now, limit);
    case Room::total_full: break;
  }
  return {Step::wait};
}

Decision StallWatch::Press(std::size_t owed, const QueueLimits& limits, Clock::time_point now,
                           Clock::duration limit) {
  if (!open_) Open(owed, limits, now);
  if (now - opened_ < limit) return {Step::wait, opened_ + limit};
  // Reached once the full limit has passed; taking exactly owed_ bytes is enough to keep the
  // stream.
  if (taken_ < owed_) return {Step::end};
  // It kept up: a slow application, judged afresh.
  Open(owed, limits, now);
  return {Step::wait, now + limit};
}

Decision StallWatch::Judge(std::size_t owed, const QueueLimits& limits, Clock::time_point now,
                           Clock::duration limit) {
  if (!open_) return {Step::wait};
  return Press(owed, limits, now, limit);
}

void StallWatch::Queued(std::size_t queued, std::size_t message, const QueueLimits& limits,
                        Clock::time_point now) {
  // `queued` already holds the message, so the sum asks about a second one: 600 KiB queued after a
  // 500 KiB message passes 1 MiB and opens the window with 600 KiB owed.
  if (!open_ && queued + message > limits.per_stream) Open(queued, limits, now);
}

void StallWatch::Took(std::size_t n, std::size_t left) {
  taken_ += n;
  if (left == 0) open_ = false;
}

void StallWatch::Open(std::size_t owed, const QueueLimits& limits, Clock::time_point now) {
  open_ = true;
  opened_ = now;
  owed_ = std::min(owed, limits.per_stream);
  taken_ = 0;
}

}  // namespace vantrel::tunnel

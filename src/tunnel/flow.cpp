// Placing the server's bytes: queue, spill, end idle streams, or wait.
#include "tunnel/flow.hpp"

#include <algorithm>

namespace vantrel::tunnel {

namespace {
// The room freed past a message, once idle streams are ended for it: an eighth of the budget.
constexpr std::size_t kMarginShare = 8;
}  // namespace

void Flow::Open(const ConnId& id, Clock::time_point now) { entries_.try_emplace(id, Entry{{}, now}); }

void Flow::Close(const ConnId& id) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Forget(it->second);
  entries_.erase(it);
}

Flow::Fit Flow::FitFor(const Entry& e, std::size_t n) const {
  const bool spilling = limits_.spill > 0;
  if (e.held.spilled() == 0) {
    // An empty queue takes one message of any size while the cap allows it
    // (or nothing is queued at all), so a message larger than a queue gets through.
    const std::size_t cap = spilling ? limits_.stream_queue : limits_.unspilled_stream;
    const bool stream_room = e.held.queued == 0 || e.held.queued + n <= cap;
    const bool total_room = totals_.queued == 0 || totals_.queued + n <= limits_.total_queue;
    if (stream_room && total_room) return Fit::queue;
    if (!spilling) return stream_room ? Fit::total_full : Fit::stream_full;
  }
  if (totals_.unwritten > 0 && totals_.unwritten + n > limits_.spill_unwritten) {
    return Fit::disk_busy;
  }
  if (totals_.spilled() == 0 || totals_.spilled() + n <= limits_.spill) return Fit::spill;
  return Fit::total_full;
}

bool Flow::Idle(const Entry& e, Clock::time_point now) const {
  return limits_.stall_limit > Clock::duration::zero() && e.held.all() > 0 &&
         now - e.quiet_since >= limits_.stall_limit;
}

void Flow::Hold(Entry& e, Clock::time_point now) {
  // Holding nothing, the application cannot have been slow: its quiet time starts now.
  if (e.held.all() == 0) e.quiet_since = now;
}

void Flow::Forget(const Entry& e) {
  totals_.queued -= e.held.queued;
  totals_.unwritten -= e.held.unwritten;
  totals_.stored -= e.held.stored;
}

IdleEnd Flow::EndIdle(std::unordered_map<ConnId, Entry, ConnIdHash>::iterator it,
                      Clock::time_point now) {
  const IdleEnd ended{it->first, it->second.held.all(), now - it->second.quiet_since};
  Forget(it->second);
  entries_.erase(it);
  return ended;
}

Clock::time_point Flow::NextIdle(Clock::time_point now) const {
  if (limits_.stall_limit <= Clock::duration::zero()) return Clock::time_point::max();
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [id, e] : entries_) {
    const Clock::time_point at = e.quiet_since + limits_.stall_limit;
    if (e.held.all() > 0 && at > now) next = std::min(next, at);
  }
  return next;
}

Placement Flow::Arrive(const ConnId& id, std::size_t n, Clock::time_point now) {
  Placement out{Placement::queue};
  const auto self = entries_.find(id);
  if (self == entries_.end()) return out;
  Entry& e = self->second;
  const auto place = [&](Fit fit) {
    Hold(e, now);
    if (fit == Fit::queue) {
      e.held.queued += n;
      totals_.queued += n;
      peak_queued_ = std::max(peak_queued_, totals_.queued);
    } else {
      e.held.unwritten += n;
      totals_.unwritten += n;
      peak_spilled_ = std::max(peak_spilled_, totals_.spilled());
      out.kind = Placement::spill;
    }
    return out;
  };
  // Once idle streams are in the way, they are ended until a margin is free, not
  // just this message's bytes: else the next message finds the room taken again
  // and the reader ends them one message at a time.
  const std::size_t margin = limits_.spill > 0
                                 ? static_cast<std::size_t>(limits_.spill / kMarginShare)
                                 : limits_.total_queue / kMarginShare;
  bool ending = false;
  while (true) {
    const Fit fit = FitFor(e, n);
    if ((fit == Fit::queue || fit == Fit::spill) &&
        (!ending || FitFor(e, n + margin) == fit)) {
      return place(fit);
    }
    if (fit == Fit::disk_busy) {
      // Ending streams would not make the disk faster; its next write wakes the reader.
      out.kind = Placement::wait;
      return out;
    }
    // The reader would wait: the idle stream holding the most, among those
    // whose bytes are in this message's way, makes room.
    const bool memory_full = fit == Fit::total_full && limits_.spill == 0;
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const Entry& c = it->second;
      if (!Idle(c, now)) continue;
      const bool helps = fit == Fit::stream_full
                             ? it == self
                             : (memory_full ? c.held.queued > 0
                                            : c.held.spilled() > 0 ||
                                                  (e.held.spilled() == 0 && c.held.queued > 0));
      if (!helps) continue;
      if (victim == entries_.end() || c.held.all() > victim->second.held.all()) victim = it;
    }
    if (victim == entries_.end()) {
      if (fit == Fit::queue || fit == Fit::spill) return place(fit);  // the margin is all that is short
      out.kind = Placement::wait;
      out.until = NextIdle(now);
      return out;
    }
    const bool itself = victim == self;
    out.ended.push_back(EndIdle(victim, now));
    if (itself) {
      out.kind = Placement::drop;
      return out;
    }
    ending = true;
  }
}

void Flow::Took(const ConnId& id, std::size_t n, Clock::time_point now) {
  const auto it = entries_.find(id);
  if (it == entries_.end() || n == 0) return;
  Entry& e = it->second;
  n = std::min(n, e.held.queued);
  e.held.queued -= n;
  totals_.queued -= n;
  e.quiet_since = now;
}

void Flow::Written(const ConnId& id, std::size_t n) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  n = std::min(n, e.held.unwritten);
  e.held.unwritten -= n;
  e.held.stored += n;
  totals_.unwritten -= n;
  totals_.stored += n;
}

std::size_t Flow::ReadBack(const ConnId& id) const {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return 0;
  const FlowHeld& h = it->second.held;
  if (h.queued > 0) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(h.stored, kSpillReadBytes));
}

void Flow::Read(const ConnId& id, std::size_t n) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, e.held.stored));
  e.held.stored -= n;
  e.held.queued += n;
  totals_.stored -= n;
  totals_.queued += n;
  peak_queued_ = std::max(peak_queued_, totals_.queued);
}

void Flow::UploadWaiting(const ConnId& id, std::size_t n, Clock::time_point now) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (e.up_waiting == 0) e.up_since = now;
  e.up_waiting = std::max<std::size_t>(n, 1);
}

void Flow::UploadMoved(const ConnId& id) {
  const auto it = entries_.find(id);
  if (it != entries_.end()) it->second.up_waiting = 0;
}

std::vector<StuckEnd> Flow::Stuck(Clock::time_point now) const {
  std::vector<StuckEnd> out;
  if (limits_.idle_limit <= Clock::duration::zero()) return out;
  for (const auto& [id, e] : entries_) {
    if (e.held.all() > 0 && now - e.quiet_since >= limits_.idle_limit) {
      out.push_back({id, false, e.held.all(), now - e.quiet_since});
    } else if (e.up_waiting > 0 && now - e.up_since >= limits_.idle_limit) {
      out.push_back({id, true, e.up_waiting, now - e.up_since});
    }
  }
  return out;
}

FlowHeld Flow::Held(const ConnId& id) const {
  const auto it = entries_.find(id);
  return it == entries_.end() ? FlowHeld{} : it->second.held;
}

std::size_t Flow::Spilling() const {
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const auto& kv) {
    return kv.second.held.spilled() > 0;
  }));
}

}  // namespace vantrel::tunnel

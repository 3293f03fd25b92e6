// Flow: where the server's bytes for the streams of one tunnel go, decided
// without I/O or timers (the clock is passed in).
//
// The protocol has no flow control per stream: the server sends each stream's
// bytes as fast as the link allows, whatever its application takes. So each
// message is placed, in order:
//   - in the stream's queue in memory, while the stream has spilled nothing and
//     its queue and the tunnel's cap on all queues have room;
//   - else on disk, in the stream's spill, while the spill budget has room;
//     the application is fed from the spill in order once its queue is empty;
//   - else the reader would have to wait. Then the bytes of idle streams are in
//     the way: a stream is idle when its application took no byte for the
//     stall limit while it held bytes. Idle streams are ended, those holding
//     the most first, until the message fits; if it still does not, the reader
//     waits (every stream of the tunnel with it, as the protocol forces) until
//     room is made or another stream turns idle.
// An application that takes bytes, at any rate, is never ended here.
//
// Events in (a stream opens or goes, bytes arrive, bytes are taken, the spill
// is written or read back), decisions out; the tunnel's coroutines carry them out.
#pragma once

#include "common/conn_id.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace vantrel::tunnel {

using Clock = std::chrono::steady_clock;

// Bytes one stream may hold in memory for its application. Measured: 1 MiB
// keeps a single download at full speed on loopback (a deeper queue gains nothing).
inline constexpr std::size_t kStreamQueueBytes = std::size_t{1} << 20;
// Bytes all streams of a tunnel may hold in memory together.
inline constexpr std::size_t kTotalQueueBytes = std::size_t{32} << 20;
// Without a spill, the bytes one stream may hold in memory before the reader
// waits for it: a few slow applications do not take the whole cap at once.
inline constexpr std::size_t kUnspilledStreamBytes = std::size_t{8} << 20;
// The default budget of bytes held on disk for all streams of a client.
inline constexpr std::uint64_t kSpillLimit = std::uint64_t{2} << 30;
// Bytes handed to the disk and not yet written, for all streams of a tunnel:
// past it the reader waits for the disk instead of holding more in memory.
inline constexpr std::size_t kSpillUnwrittenBytes = std::size_t{16} << 20;
// Bytes read back from a spill at a time, once the stream's queue is empty.
inline constexpr std::size_t kSpillReadBytes = std::size_t{512} << 10;
// How long an application that holds bytes may take none before it counts as idle.
inline constexpr std::chrono::seconds kStallLimit{5};
// How long a stream may have bytes waiting, either way, and move none of them
// before it is stuck (see Flow::Stuck).
inline constexpr std::chrono::seconds kIdleLimit{60};

struct FlowLimits {
  std::size_t stream_queue = kStreamQueueBytes;
  std::size_t total_queue = kTotalQueueBytes;
  std::size_t unspilled_stream = kUnspilledStreamBytes;
  std::uint64_t spill = kSpillLimit;  // 0: nothing goes to disk
  std::size_t spill_unwritten = kSpillUnwrittenBytes;
  Clock::duration stall_limit = kStallLimit;  // 0: idle streams are never ended
  Clock::duration idle_limit = kIdleLimit;    // 0: stuck streams are never ended
};

// A stream ended because its idle bytes were in the way.
struct IdleEnd {
  ConnId id;
  std::uint64_t held = 0;       // bytes it held, in memory and on disk
  Clock::duration idle{};       // how long its application had taken nothing
};

// A stream with bytes waiting that moved none of them for the idle limit.
struct StuckEnd {
  ConnId id;
  bool upload = false;        // the application's bytes for the server; else the server's for it
  std::uint64_t waiting = 0;  // bytes waiting that way when last seen
  Clock::duration stuck{};    // how long none of them moved
};

struct Placement {
  enum Kind {
    queue,  // into the stream's queue in memory
    spill,  // onto the stream's spill
    drop,   // nowhere: the stream itself was ended (see `ended`)
    wait,   // the reader waits for room, until `until` at the latest, then asks again
  } kind;
  Clock::time_point until = Clock::time_point::max();
  std::vector<IdleEnd> ended;  // idle streams ended to make room, in that order
};

// What one stream holds, and the tunnel's totals.
struct FlowHeld {
  std::size_t queued = 0;      // in memory, for the application
  std::size_t unwritten = 0;   // handed to the disk, not yet written
  std::uint64_t stored = 0;    // on disk, not yet read back
  std::uint64_t spilled() const { return unwritten + stored; }
  std::uint64_t all() const { return queued + spilled(); }
};

class Flow {
 public:
  explicit Flow(FlowLimits limits = FlowLimits()) : limits_(limits) {}

  const FlowLimits& limits() const { return limits_; }

  // A stream joins the tunnel holding nothing.
  void Open(const ConnId& id, Clock::time_point now);
  // A stream is gone: whatever it held is forgotten. Unknown ids are ignored,
  // so late reports of its spill do nothing.
  void Close(const ConnId& id);

  // A message of `n` bytes arrived for `id`; its place is booked at once.
  // An unknown stream takes it into its queue (nothing is held back for it).
  Placement Arrive(const ConnId& id, std::size_t n, Clock::time_point now);
  // The application took `n` bytes of its queue.
  void Took(const ConnId& id, std::size_t n, Clock::time_point now);
  // `n` spilled bytes reached the disk.
  void Written(const ConnId& id, std::size_t n);
  // How many bytes to read back from the spill now: the stream's queue is
  // empty and it has bytes on disk; 0: none.
  std::size_t ReadBack(const ConnId& id) const;
  // `n` bytes came back from the disk into the stream's queue.
  void Read(const ConnId& id, std::size_t n);

  // The upload: the application has `n` bytes for the server that wait (for
  // room in the tunnel); the clock starts unless they already waited.
  void UploadWaiting(const ConnId& id, std::size_t n, Clock::time_point now);
  // Some of them went out: nothing of the upload waits now.
  void UploadMoved(const ConnId& id);
  // Streams stuck at `now`: bytes waiting one way and none of them moved for
  // the idle limit (the application took none of the server's bytes it
  // holds, or none of the application's went out), whether or not they are in
  // anyone's way. A slow application that takes bytes, or a tunnel that moves
  // them at any rate, is never stuck. They stay known until Close.
  std::vector<StuckEnd> Stuck(Clock::time_point now) const;

  // What `id` holds (zeros when unknown), and the tunnel's totals.
  FlowHeld Held(const ConnId& id) const;
  const FlowHeld& Totals() const { return totals_; }
  // Streams with bytes spilled now, and the most held on disk at once so far.
  std::size_t Spilling() const;
  std::uint64_t PeakSpilled() const { return peak_spilled_; }
  std::size_t PeakQueued() const { return peak_queued_; }

 private:
  struct Entry {
    FlowHeld held;
    Clock::time_point quiet_since{};  // last byte taken, or when it began to hold bytes
    std::size_t up_waiting = 0;       // the application's bytes waiting to go out
    Clock::time_point up_since{};     // since when they waited, none going out
  };
  enum class Fit { queue, spill, stream_full, total_full, disk_busy };

  Fit FitFor(const Entry& e, std::size_t n) const;
  bool Idle(const Entry& e, Clock::time_point now) const;
  void Hold(Entry& e, Clock::time_point now);
  void Forget(const Entry& e);
  IdleEnd EndIdle(std::unordered_map<ConnId, Entry, ConnIdHash>::iterator it,
                  Clock::time_point now);
  // The earliest time a stream holding bytes turns idle after `now` (max: none).
  Clock::time_point NextIdle(Clock::time_point now) const;

  FlowLimits limits_;
  std::unordered_map<ConnId, Entry, ConnIdHash> entries_;
  FlowHeld totals_;
  std::uint64_t peak_spilled_ = 0;
  std::size_t peak_queued_ = 0;
};

}  // namespace vantrel::tunnel

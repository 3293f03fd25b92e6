// MemoryReturn: when a running client gives the memory a load left behind back
// to the system.
//
// The allocator keeps what is freed for reuse, in an arena per thread, and a
// client runs a thread per tunnel: after four slow 50 MiB downloads it kept
// about 145 MiB it no longer used, for ever. Once a second the client tells
// this rule how many bytes its tunnels' queues hold and how large the process
// is. When the queues have drained and the process has grown by kGrowth since
// memory was last given back, it is due again (GiveMemoryBack), at most once
// every kSpacing: a steady load keeps its memory, an ended one returns it.
// No I/O here; the clock is passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vantrel::client {

// Queues holding at most this much count as drained.
inline constexpr std::uint64_t kDrainedQueues = 1 << 20;
// Growth of the resident size since the last return that is worth returning.
inline constexpr std::uint64_t kGrowth = 16 << 20;
// The least time between two returns: each costs the loop a few milliseconds.
inline constexpr std::chrono::seconds kSpacing{5};

class MemoryReturn {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether to give memory back now: `queued` bytes in all the queues, `resident`
  // bytes the process holds. The first call only takes the size as it is.
  bool Due(std::uint64_t queued, std::uint64_t resident, Clock::time_point now);
  // Memory was given back; the process now holds `resident` bytes.
  void Returned(std::uint64_t resident, Clock::time_point now);

 private:
  std::optional<std::uint64_t> baseline_;  // the resident size after the last return
  std::optional<Clock::time_point> last_;
};

// The process's resident size in bytes (0 when it cannot be read).
std::uint64_t ResidentBytes();
// Asks the allocator to give back to the system what it holds free, in every
// arena (malloc_trim); the resident size afterwards.
std::uint64_t GiveMemoryBack();

}  // namespace vantrel::client

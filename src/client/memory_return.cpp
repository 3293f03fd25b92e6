// Giving memory back after a load.
#include "client/memory_return.hpp"

#include <malloc.h>
#include <unistd.h>

#include <fstream>

namespace vantrel::client {

bool MemoryReturn::Due(std::uint64_t queued, std::uint64_t resident, Clock::time_point now) {
  if (!baseline_) {
    baseline_ = resident;
    return false;
  }
  // Memory given back later than it shrank is found again at the next return.
  if (resident < *baseline_) baseline_ = resident;
  if (queued > kDrainedQueues || resident < *baseline_ + kGrowth) return false;
  return !last_ || now - *last_ >= kSpacing;
}

void MemoryReturn::Returned(std::uint64_t resident, Clock::time_point now) {
  baseline_ = resident;
  last_ = now;
}

std::uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::uint64_t GiveMemoryBack() {
  ::malloc_trim(0);
  return ResidentBytes();
}

}  // namespace vantrel::client

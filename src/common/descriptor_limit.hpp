// The process's limit on open descriptors. Every proxied connection costs two
// or three of them, and the usual soft limit (1,024) runs out long before the
// machine does, so a client raises it to the hard limit when it starts.
#pragma once

#include <cstdint>

namespace vantrel {

// Below this soft limit a busy client may run out of descriptors: a warning says so.
inline constexpr std::uint64_t kFewDescriptors = 4096;

// Raises the soft limit on open descriptors to the hard limit, and logs a
// warning once when the limit in force stays below kFewDescriptors. Returns
// that limit. Any thread; the warning only on the first call of the process.
std::uint64_t RaiseDescriptorLimit();

}  // namespace vantrel

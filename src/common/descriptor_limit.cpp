// Raising the soft limit on open descriptors.
#include "common/descriptor_limit.hpp"

#include "common/log.hpp"

#include <sys/resource.h>

#include <atomic>

namespace vantrel {

namespace {

constexpr std::string_view kFewDescriptorsWarning =
    "the limit on open files is low: with many connections the client may run out of "
    "descriptors and refuse new ones; raise it (ulimit -n, or LimitNOFILE= for a service).";

}  // namespace

std::uint64_t RaiseDescriptorLimit() {
  static std::atomic<bool> warned{false};
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const std::uint64_t now = limit.rlim_cur;
  if (now < kFewDescriptors && !warned.exchange(true)) {
    log::Warn(kFewDescriptorsWarning,
              {log::F("limit", now), log::F("wanted", kFewDescriptors)});
  }
  return now;
}

}  // namespace vantrel

// Small helpers shared by the program-level benchmarks: descriptor limits,
// percentiles, the CPU time and memory of a process, duration conversions and
// the machine-readable result lines that bench/compare.sh collects.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <string>
#include <vector>

namespace vantrel::bench {

using Clock = std::chrono::steady_clock;

// A benchmark program's main: runs `body`, and reports an exception it lets
// through as the run's failure (exit status 1).
inline int RunMain(int (*body)(int, char**), int argc, char** argv) {
  try {
    return body(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

// Raises the soft descriptor limit to the hard one (children inherit it);
// returns the limit now in force.
inline rlim_t RaiseFileLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

// The q-quantile (0..1) of `values`, which it sorts.
inline double Quantile(std::vector<double>& values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// User + system CPU seconds the process `pid` has used so far.
inline double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // fields 3..13
  double utime = 0, stime = 0;
  fields >> utime >> stime;  // fields 14, 15
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The "VmHWM" line of /proc/PID/status (the peak resident size), in bytes.
inline std::optional<std::size_t> PeakResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return std::nullopt;
}

// One figure for bench/compare.sh: "RESULT <key> <value>" on its own line.
// A text value (e.g. "stalled") stands for a run that produced no number.
inline void Result(std::string_view key, double value) {
  std::printf("RESULT %.*s %.6g\n", static_cast<int>(key.size()), key.data(), value);
  std::fflush(stdout);
}
inline void Result(std::string_view key, std::string_view text) {
  std::printf("RESULT %.*s %.*s\n", static_cast<int>(key.size()), key.data(),
              static_cast<int>(text.size()), text.data());
  std::fflush(stdout);
}

inline double MiB(double bytes) { return bytes / 1048576.0; }

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// How many concurrent transfers ended intact, with wrong bytes, or failed, and
// when the last intact one ended, counted from `start`; any thread may count.
struct Outcomes {
  explicit Outcomes(Clock::time_point from) : start(from) {}
  // One transfer's end: `complete` and intact, else wrong bytes when `bad`, else failed.
  void Count(bool complete, bool bad) {
    if (complete) {
      ++intact;
      const std::int64_t ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      std::int64_t seen = last_done_ns.load();
      while (seen < ns && !last_done_ns.compare_exchange_weak(seen, ns)) {
      }
    } else if (bad) {
      ++wrong;
    } else {
      ++failed;
    }
  }
  double LastSeconds() const { return static_cast<double>(last_done_ns.load()) / 1e9; }

  const Clock::time_point start;
  std::atomic<std::size_t> intact{0}, wrong{0}, failed{0};
  std::atomic<std::int64_t> last_done_ns{0};
};

}  // namespace vantrel::bench

// ChangeSignal: what a fake peer or a capture bumps on every change (a message
// received, a log record, a status), so that a test waits, with a bound, until
// a condition over that state holds: the condition is checked again after
// each change instead of on a timer. Any thread may notify or wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vantrel::testing {

class ChangeSignal {
 public:
  // Call after the watched state changed (outside its own lock or inside it).
  void Notify() {
    {
      std::lock_guard lock(mu_);
      ++version_;
    }
    changed_.notify_all();
  }

  // Whether `cond` held before `limit` passed. `cond` runs without this
  // signal's lock, so it may read state guarded by other locks.
  bool WaitUntil(const std::function<bool()>& cond,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    while (true) {
      const std::uint64_t seen = version_;
      lock.unlock();
      if (cond()) return true;  // a change after `seen` is not missed: it bumps the version
      lock.lock();
      if (!changed_.wait_until(lock, end, [&] { return version_ != seen; })) {
        lock.unlock();
        return cond();
      }
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::uint64_t version_ = 0;
};

}  // namespace vantrel::testing

// Small coroutine primitives for one event loop: a fair async mutex, an async
// once-guard, a wait group, and the bridge from a blocking caller thread into
// a loop.
#pragma once

#include "common/context.hpp"
#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace vantrel {

// Starts `task` on `ex` to run on its own; an exception escaping it is logged
// with `what`, so one task's failure never goes unnoticed or ends the process.
void Spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
           std::string_view what);

// Runs `ctx` until it is out of work, as io_context::run does, but an exception escaping a
// completion handler (not a coroutine: Spawn catches those) is logged and the loop goes on. The
// operation that threw is lost; the process and every other task live on.
void RunLoop(boost::asio::io_context& ctx);

// A first-come first-served mutex for coroutines of one loop.
class AsyncMutex {
 public:
  explicit AsyncMutex(const boost::asio::any_io_executor& ex) : slot_(ex, 1) {}

  // Waits for the turn; fails with the context's error if it ends first.
  boost::asio::awaitable<Error> Lock(const Context& ctx);
  // Waits for the turn without a context.
  boost::asio::awaitable<void> Lock();
  bool TryLock();
  void Unlock();

 private:
  boost::asio::experimental::channel<void(boost::system::error_code)> slot_;
};

// Holds an AsyncMutex until the scope ends.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& mu) : mu_(&mu) {}
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() { mu_->Unlock(); }

 private:
  AsyncMutex* mu_;
};

// Counts running tasks; waiters are released when the count drops to zero.
// Thread-safe: tasks may finish on a loop while another thread waits.
class WaitGroup {
 public:
  void Add(int n);
  void Done();
  std::int64_t Count() const;
  // Blocks the calling thread (never a loop thread) until the count is zero.
  void Wait();
  // Completes on the awaiting coroutine's loop when the count is zero.
  boost::asio::awaitable<void> AsyncWait();

 private:
  mutable std::mutex mu_;
  std::condition_variable zero_;
  std::int64_t count_ = 0;
  std::vector<std::function<void()>> waiters_;
};

// Runs a step at most once; a caller that comes while the step runs waits until
// it has finished. Loop-bound: use it only on one loop's coroutines.
class AsyncOnce {
 public:
  // Runs `step` if it never ran; otherwise waits until its one run has finished.
  boost::asio::awaitable<void> Do(std::function<boost::asio::awaitable<void>()> step);
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State { kNotRun, kRunning, kDone };
  State state_ = State::kNotRun;
  Context finished_;
  Context finished_scope_ = Context::WithCancel(finished_);
};

// An io_context run by a thread of its own; the thread is joined on destruction.
class EventLoop {
 public:
  EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  boost::asio::io_context& context() { return ctx_; }
  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }
  bool InLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // Lets the loop end once its work is done, and joins the thread (idempotent).
  void Stop();
  // Ends the loop at once, whatever is still pending, and joins the thread; the
  // pending coroutines are destroyed with the loop.
  void Halt();

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Runs `make()`'s coroutine on `loop` and blocks the calling thread until it
// returns its value. Must not be called on the loop's own thread.
template <class T>
T RunSync(EventLoop& loop, std::function<boost::asio::awaitable<T>()> make) {
  std::future<T> result =
      boost::asio::co_spawn(loop.executor(), std::move(make), boost::asio::use_future);
  return result.get();
}

}  // namespace vantrel

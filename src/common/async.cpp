// Coroutine primitives.
#include "common/async.hpp"

#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>

namespace vantrel {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Runs coroutines on an event loop and lets them wait for each other without blocking its thread.
// Spawn and RunLoop log an escaping exception, so one failed task or handler does not end the
// loop. AsyncMutex waits on a channel, WaitGroup on a timer or, for plain threads, a condition
// variable, and AsyncOnce on a scope cancelled when its step is done.
void Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string_view what) {
  asio::co_spawn(ex, std::move(task), [name = std::string(what)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& failure) {
      log::Error("task failed", {log::F("task", name), log::F("error", failure.what())});
    } catch (...) {
      log::Error("task failed", {log::F("task", name)});
    }
  });
}

// An exception leaves run() with the remaining handlers still queued, so it is called again; a
// normal return means the context was stopped or ran out of work.
void RunLoop(asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& failure) {
      log::Error("event loop handler failed", {log::F("error", failure.what())});
    } catch (...) {
      log::Error("event loop handler failed");
    }
  }
}

asio::awaitable<Error> AsyncMutex::Lock(const Context& ctx) {
  // Checked first, so a caller whose context has ended does not take even a free lock.
  if (ctx.Done()) co_return ctx.Err();
  if (TryLock()) co_return Error();
  auto result = co_await (slot_.async_send(boost::system::error_code{},
                                           asio::as_tuple(asio::use_awaitable)) ||
                          ctx.Wait());
  // Index 0 without an error means the send won and the lock is held.
  if (result.index() == 0 && !std::get<0>(std::get<0>(result))) co_return Error();
  co_return ctx.Err() ? ctx.Err() : Error::New("lock wait aborted");
}

asio::awaitable<void> AsyncMutex::Lock() {
  co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable);
}

bool AsyncMutex::TryLock() { return slot_.try_send(boost::system::error_code{}); }

// Takes back the message that locking put into slot_, which lets a waiting sender proceed. Call it
// only while the lock is held.
void AsyncMutex::Unlock() {
  const bool released = slot_.try_receive([](boost::system::error_code) {});
  assert(released);
  (void)released;
}

void WaitGroup::Add(int n) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    count_ += n;
    assert(count_ >= 0);
    if (count_ == 0) {
      wake.swap(waiters_);
      zero_.notify_all();
    }
  }
  // Run after the mutex is released, so a callback may use this group again without deadlock.
  for (auto& fn : wake) fn();
}

void WaitGroup::Done() { Add(-1); }

std::int64_t WaitGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

asio::awaitable<void> WaitGroup::AsyncWait() {
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(mu_);
    if (count_ == 0) co_return;
    // Posted rather than cancelled directly: on a single-threaded loop the cancel then runs only
    // after this coroutine has begun its wait below.
    waiters_.push_back([wake, ex] { asio::post(ex, [wake] { wake->cancel(); }); });
  }
  co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> AsyncOnce::Do(std::function<asio::awaitable<void>()> step) {
  switch (state_) {
    case State::kDone:
      co_return;
    case State::kRunning:
      co_await finished_scope_.Wait();
      co_return;
    case State::kNotRun:
      break;
  }
  // Set before the first suspension, so a second caller on the same loop waits instead of running
  // the step again.
  state_ = State::kRunning;
  co_await step();
  state_ = State::kDone;
  finished_scope_.Cancel();
}

EventLoop::EventLoop() : work_(ctx_.get_executor()), thread_([this] { RunLoop(ctx_); }) {}

EventLoop::~EventLoop() { Stop(); }

// Unlike a plain Stop, does not wait for pending work to finish.
void EventLoop::Halt() {
  ctx_.stop();
  Stop();
}

void EventLoop::Stop() {
  // Without the guard, run() returns once the outstanding work has ended. A repeated call finds no
  // joinable thread and does nothing.
  work_.reset();
  if (thread_.joinable()) {
    assert(!InLoopThread());
    thread_.join();
  }
}

}  // namespace vantrel

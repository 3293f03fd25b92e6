/*
 * Checks the coroutine helpers for ordering, waiting and failure handling. The mutex and once
 * tests spawn coroutines on a local io_context, run it until no work is left, and then look at a
 * trace or a result. The wait group and blocking-call tests use an EventLoop instead, because
 * there the test thread itself blocks while the loop makes progress. The last test also swaps the
 * log output and has to put the earlier one back.
 */
#include "common/async.hpp"

#include "common/log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <stdexcept>
#include <string>

namespace vantrel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Posts to the coroutine's own executor and resumes from there, so handlers already queued get
// their turn first.
asio::awaitable<void> Yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The two yields inside the locked part give the other coroutines a chance to enter. Without
// exclusion "in1" would show up before "out0".
TEST(AsyncMutex, SerialisesHoldersInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mu(io.get_executor());
  std::vector<std::string> trace;
  for (int i = 0; i < 3; ++i) {
    // The index is copied because the loop is over by the time io.run() starts the coroutines.
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      co_await mu.Lock();
      trace.push_back("in" + std::to_string(i));
      co_await Yield();
      co_await Yield();
      trace.push_back("out" + std::to_string(i));
      mu.Unlock();
    }, asio::detached);
  }
  io.run();
  EXPECT_EQ(trace, (std::vector<std::string>{"in0", "out0", "in1", "out1", "in2", "out2"}));
}

TEST(AsyncMutex, LockGivesUpWhenTheContextEnds) {
  asio::io_context io;
  AsyncMutex mu(io.get_executor());
  // Held by the test itself, so the coroutine's Lock can end only through its 10 ms deadline.
  ASSERT_TRUE(mu.TryLock());
  const Context ctx = Context::WithTimeout(Context(), io.get_executor(), 10ms);
  Error got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await mu.Lock(ctx); },
                 asio::detached);
  io.run();
  EXPECT_TRUE(got.Is(DeadlineExceeded()));
  mu.Unlock();
  EXPECT_TRUE(mu.TryLock());  // the abandoned wait took no turn
}

// The step suspends on a timer, so the second caller arrives while it is still running. The trace
// must show one run of the step and both callers returning after its end.
TEST(AsyncOnce, SecondCallerWaitsForTheFirstToFinish) {
  asio::io_context io;
  AsyncOnce once;
  std::vector<std::string> trace;
  auto step = [&]() -> asio::awaitable<void> {
    trace.push_back("step begins");
    asio::steady_timer t(io, 5ms);
    co_await t.async_wait(asio::use_awaitable);
    trace.push_back("step ends");
  };
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      co_await once.Do(step);
      trace.push_back("caller " + std::to_string(i) + " returns");
    }, asio::detached);
  }
  io.run();
  EXPECT_EQ(trace, (std::vector<std::string>{"step begins", "step ends", "caller 0 returns",
                                             "caller 1 returns"}));
  EXPECT_TRUE(once.Done());
}

// One Done comes from the loop and one from a separate thread, while a coroutine and the blocked
// test thread both wait for the count to go from 2 to 0.
TEST(WaitGroup, ReleasesLoopAndThreadWaitersAtZero) {
  EventLoop loop;
  WaitGroup wg;
  wg.Add(2);
  std::promise<void> loop_waiter_done;
  asio::co_spawn(loop.executor(), [&]() -> asio::awaitable<void> {
    co_await wg.AsyncWait();
    loop_waiter_done.set_value();
  }, asio::detached);
  asio::post(loop.executor(), [&] { wg.Done(); });
  std::thread other([&] { wg.Done(); });
  wg.Wait();
  other.join();
  // Wait returning does not show that the coroutine has resumed. It uses locals by reference, so
  // it has to finish before they go out of scope.
  loop_waiter_done.get_future().wait();
  EXPECT_EQ(wg.Count(), 0);
}

TEST(RunSync, ReturnsTheCoroutinesValueToABlockingCaller) {
  EventLoop loop;
  const int v = RunSync<int>(loop, []() -> asio::awaitable<int> { co_return 42; });
  EXPECT_EQ(v, 42);
}

class Records final : public log::Output {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    text_ += record;
  }
  bool IsTerminal() const override { return false; }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  // Mutable so that the const Text() can lock it.
  mutable std::mutex mu_;
  std::string text_;
};

// An exception leaves io_context::run at once, so a plain run would stop at the first handler.
// RunLoop has to carry on past both a standard exception and a thrown int, which leaves ran at 2.
TEST(RunLoop, AFailingHandlerIsLoggedAndTheOthersStillRun) {
  auto records = std::make_shared<Records>();
  auto previous = log::SetOutput(records);
  asio::io_context ctx;
  int ran = 0;
  asio::post(ctx, [] { throw std::length_error("field value too large"); });
  asio::post(ctx, [&ran] { ++ran; });
  asio::post(ctx, [] { throw 7; });
  asio::post(ctx, [&ran] { ++ran; });
  RunLoop(ctx);
  log::SetOutput(previous);
  EXPECT_EQ(ran, 2);
  EXPECT_NE(records->Text().find(
                "msg=\"event loop handler failed\" error=\"field value too large\""),
            std::string::npos)
      << records->Text();
  const std::string text = records->Text();
  std::size_t failures = 0;
  for (auto at = text.find("level=error"); at != std::string::npos;
       at = text.find("level=error", at + 1)) {
    ++failures;
  }
  // One error record per throwing handler; the int carries no message, so it is checked by this
  // count alone.
  EXPECT_EQ(failures, 2u) << text;
}

}  // namespace
}  // namespace vantrel

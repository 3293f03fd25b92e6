/*
 * Checks how a context ends, by cancel or by deadline, and who learns of it. Cancelling goes down
 * from a parent to its children and never up, and callbacks run only while the handle OnDone
 * returned is alive. The deadline tests run their own io_context, since the timer needs a loop.
 */
#include "common/context.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace vantrel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Context, CancelEndsTheContextAndItsChildren) {
  const Context root;
  const Context parent = Context::WithCancel(root);
  const Context child = Context::WithCancel(parent);
  int fired = 0;
  auto sub = child.OnDone([&] { ++fired; });
  EXPECT_FALSE(child.Done());
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(ContextCanceled()));
  EXPECT_FALSE(root.Done());
  // A second cancel must not run the callback again, so the count stays at one.
  parent.Cancel();
  EXPECT_EQ(fired, 1);
}

TEST(Context, DroppedSubscriptionsAreNotRun) {
  const Context ctx = Context::WithCancel(Context());
  int fired = 0;
  { auto sub = ctx.OnDone([&] { ++fired; }); }
  // The handle died with its scope, which took the callback out before this cancel.
  ctx.Cancel();
  EXPECT_EQ(fired, 0);
  auto late = ctx.OnDone([&] { ++fired; });  // runs at once on an ended context
  EXPECT_EQ(fired, 1);
}

TEST(Context, DeadlineExpiresAndWakesWaiters) {
  asio::io_context io;
  const Context ctx = Context::WithTimeout(Context(), io.get_executor(), 20ms);
  bool woke = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await ctx.Wait();
    woke = true;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(ctx.Err().Is(DeadlineExceeded()));
}

TEST(Context, CancelledDeadlineLetsTheLoopFinishAtOnce) {
  asio::io_context io;
  // The pending one-hour timer counts as work for run(), so unless the scope's end cancels it,
  // run() blocks for the hour.
  const Context ctx = Context::WithTimeout(Context(), io.get_executor(), 1h);
  { ScopedCancel release(ctx); }
  const auto start = std::chrono::steady_clock::now();
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(ctx.Err().Is(ContextCanceled()));
}

}  // namespace
}  // namespace vantrel

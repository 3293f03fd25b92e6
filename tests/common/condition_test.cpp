// A condition wakes every waiter of the moment, loses no change that a
// predicate can see, and lets a cancelled or orphaned wait go.
#include "common/condition.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "common/event_loop.hpp"

namespace vantrel {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// What a test coroutine throws fails the test where it ran.
constexpr auto Rethrow = [](std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
};

TEST(Condition, NotifyWakesEveryWaiterOfTheMomentButNotALaterOne) {
  asio::io_context ctx;
  auto busy = asio::make_work_guard(ctx);  // poll() on an idle loop must not stop it
  Condition changed(ctx.get_executor());
  std::vector<std::optional<error_code>> got(3);
  auto wait = [&](std::size_t i) -> asio::awaitable<void> { got[i] = co_await changed.Wait(); };
  asio::co_spawn(ctx, wait(0), Rethrow);
  asio::co_spawn(ctx, wait(1), Rethrow);
  ctx.poll();
  EXPECT_EQ(changed.Waiting(), 2u);
  changed.NotifyAll();
  // The third begins after the change: it waits for the next one.
  asio::co_spawn(ctx, wait(2), Rethrow);
  ctx.poll();
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_FALSE(*got[0]);
  EXPECT_FALSE(*got[1]);
  EXPECT_FALSE(got[2]);
  EXPECT_EQ(changed.Waiting(), 1u);
  changed.NotifyAll();
  ctx.poll();
  ASSERT_TRUE(got[2]);
  EXPECT_FALSE(*got[2]);
}

TEST(Condition, WaitUntilSeesAChangeMadeBeforeItWaited) {
  asio::io_context ctx;
  auto busy = asio::make_work_guard(ctx);  // poll() on an idle loop must not stop it
  Condition changed(ctx.get_executor());
  bool ready = true;  // changed (and notified) before anyone waited
  changed.NotifyAll();
  std::optional<bool> held;
  auto until_ready = [&]() -> asio::awaitable<void> {
    held = co_await changed.WaitUntil([&ready] { return ready; });
  };
  asio::co_spawn(ctx, until_ready, Rethrow);
  ctx.poll();
  ASSERT_TRUE(held);
  EXPECT_TRUE(*held);
  EXPECT_EQ(changed.Waiting(), 0u);

  // A wake-up whose change does not make the predicate true waits on.
  ready = false;
  held.reset();
  int checks = 0;
  auto counted = [&]() -> asio::awaitable<void> {
    held = co_await changed.WaitUntil([&ready, &checks] {
      ++checks;
      return ready;
    });
  };
  asio::co_spawn(ctx, counted, Rethrow);
  ctx.poll();
  changed.NotifyAll();
  ctx.poll();
  EXPECT_FALSE(held);
  EXPECT_EQ(checks, 2);
  ready = true;
  changed.NotifyAll();
  ctx.poll();
  ASSERT_TRUE(held);
  EXPECT_TRUE(*held);
}

TEST(Condition, ACancelledOrOrphanedWaitEndsAborted) {
  asio::io_context ctx;
  auto busy = asio::make_work_guard(ctx);
  auto changed = std::make_unique<Condition>(ctx.get_executor());
  // Raced with a deadline that comes first: the wait is cancelled and leaves the list.
  std::optional<std::size_t> winner;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer deadline(ctx, std::chrono::milliseconds(1));
        auto woke = co_await (changed->async_wait(asio::as_tuple(asio::use_awaitable)) ||
                              deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        winner = woke.index();
      },
      Rethrow);
  while (!winner && ctx.run_one_for(std::chrono::seconds(5)) > 0) {
  }
  ASSERT_TRUE(winner);
  EXPECT_EQ(*winner, 1u);
  EXPECT_EQ(changed->Waiting(), 0u);
  changed->NotifyAll();  // no stale waiter to complete
  ctx.poll();

  // Bound to a slot of its own and cancelled there.
  asio::cancellation_signal stop;
  std::optional<error_code> got;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto [ec] = co_await changed->async_wait(
            asio::bind_cancellation_slot(stop.slot(), asio::as_tuple(asio::use_awaitable)));
        got = ec;
      },
      Rethrow);
  ctx.poll();
  stop.emit(asio::cancellation_type::terminal);
  stop.emit(asio::cancellation_type::terminal);  // a second emit finds nothing to do
  ctx.poll();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, asio::error::operation_aborted);

  // Destroyed under a waiter.
  got.reset();
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { got = co_await changed->Wait(); }, Rethrow);
  ctx.poll();
  changed.reset();
  ctx.poll();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, asio::error::operation_aborted);
}

TEST(LiveTasks, CountsSpawnedTasksUntilTheyEndOrTheirLoopGoes) {
  const std::size_t before = LiveTasks();
  auto ctx = std::make_unique<asio::io_context>();
  auto never = std::make_unique<Condition>(ctx->get_executor());
  Spawn(
      ctx->get_executor(), []() -> asio::awaitable<void> { co_return; }(), "ends");
  Spawn(
      ctx->get_executor(), [](Condition& c) -> asio::awaitable<void> { co_await c.Wait(); }(*never),
      "waits");
  EXPECT_EQ(LiveTasks(), before + 2);
  ctx->poll();
  EXPECT_TRUE(
      WaitLiveTasks([&](std::size_t n) { return n == before + 1; }, std::chrono::seconds(5)));
  // Its wake-up is queued on the loop, which goes before running it.
  never.reset();
  ctx.reset();
  EXPECT_EQ(LiveTasks(), before);
}

}  // namespace
}  // namespace vantrel

// One event loop on a thread of its own, and the two ways in from outside it:
// starting a task that logs what escapes it, and a blocking call from another
// thread that runs a coroutine on the loop and waits for its value.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <string_view>
#include <thread>

namespace vantrel {

// Starts `task` on `ex` to run on its own; an exception escaping it is logged
// with `what`, so one task's failure never goes unnoticed or ends the process.
void Spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
           std::string_view what);

// Tasks of this process started with Spawn that have not ended yet (those whose
// loop was destroyed under them count as ended). Any thread.
std::size_t LiveTasks();
// Whether `holds(LiveTasks())` became true before `limit` passed; checked
// again each time a task ends. Any thread but a loop's own (it blocks).
bool WaitLiveTasks(const std::function<bool(std::size_t)>& holds,
                   std::chrono::steady_clock::duration limit);

// Runs `ctx` until it is out of work, as io_context::run does, but an exception escaping a
// completion handler (not a coroutine: Spawn catches those) is logged and the loop goes on. The
// operation that threw is lost; the process and every other task live on.
void RunLoop(boost::asio::io_context& ctx);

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

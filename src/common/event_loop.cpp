// The event loop thread and task start.
#include "common/event_loop.hpp"

#include "common/log.hpp"

#include <cassert>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <exception>
#include <string>

namespace vantrel {

namespace asio = boost::asio;

namespace {

// The count of live tasks and the wait for it to change.
struct TaskCount {
  std::mutex mu;
  std::condition_variable changed;
  std::size_t live = 0;
};

TaskCount& Tasks() {
  static TaskCount* tasks = new TaskCount();  // outlives every loop, even at exit
  return *tasks;
}

// Counts one task from its start until its end: the completion handler's own
// end, so a task whose loop is destroyed before it completes is counted out too.
class TaskTicket {
 public:
  TaskTicket() {
    std::lock_guard lock(Tasks().mu);
    ++Tasks().live;
  }
  TaskTicket(TaskTicket&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  TaskTicket& operator=(TaskTicket&&) = delete;
  ~TaskTicket() {
    if (!held_) return;
    TaskCount& tasks = Tasks();
    {
      std::lock_guard lock(tasks.mu);
      --tasks.live;
    }
    tasks.changed.notify_all();
  }

 private:
  bool held_ = true;
};

}  // namespace

std::size_t LiveTasks() {
  std::lock_guard lock(Tasks().mu);
  return Tasks().live;
}

bool WaitLiveTasks(const std::function<bool(std::size_t)>& holds,
                   std::chrono::steady_clock::duration limit) {
  TaskCount& tasks = Tasks();
  std::unique_lock lock(tasks.mu);
  return tasks.changed.wait_for(lock, limit, [&] { return holds(tasks.live); });
}

void Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string_view what) {
  asio::co_spawn(ex, std::move(task), [name = std::string(what), ticket = TaskTicket()](
                                          std::exception_ptr e) {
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

EventLoop::EventLoop() : work_(ctx_.get_executor()), thread_([this] { RunLoop(ctx_); }) {}

EventLoop::~EventLoop() { Stop(); }

void EventLoop::Halt() {
  ctx_.stop();
  Stop();
}

void EventLoop::Stop() {
  work_.reset();
  if (thread_.joinable()) {
    assert(!InLoopThread());
    thread_.join();
  }
}

}  // namespace vantrel

// The event loop thread and task start.
#include "common/event_loop.hpp"

#include "common/log.hpp"

#include <cassert>
#include <exception>
#include <string>

namespace vantrel {

namespace asio = boost::asio;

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

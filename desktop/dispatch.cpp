// Dispatcher: one detached thread per job and a gate guarding the way back to the main thread.
#include "dispatch.hpp"

#include <QMetaObject>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vantrel::desktop {

// `open` and `context` are read by background threads and changed only on the main thread,
// always under `mutex`.
struct Dispatcher::Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = true;
  QObject* context = nullptr;
};

namespace {

// Runs `update` on the main thread and waits for it; returns at once when the gate is closed.
void RunOnMainSync(const std::shared_ptr<Dispatcher::Gate>& gate,
                   const std::function<void()>& update) {
  std::unique_lock lock(gate->mutex);
  if (!gate->open) {
    return;
  }
  auto done = std::make_shared<bool>(false);
  // Posting under the lock: the context cannot be destroyed before the event is queued, and
  // a destroyed context discards its queued events.
  QMetaObject::invokeMethod(
      gate->context,
      [gate, done, update] {
        {
          std::lock_guard guard(gate->mutex);
          if (!gate->open) {
            return;
          }
        }
        update();
        {
          std::lock_guard guard(gate->mutex);
          *done = true;
        }
        gate->cv.notify_all();
      },
      Qt::QueuedConnection);
  gate->cv.wait(lock, [&] { return *done || !gate->open; });
}

}  // namespace

Dispatcher::Dispatcher(QObject* context) : gate_(std::make_shared<Gate>()) {
  gate_->context = context;
}

Dispatcher::~Dispatcher() {
  {
    std::lock_guard guard(gate_->mutex);
    gate_->open = false;
    gate_->context = nullptr;
  }
  gate_->cv.notify_all();
}

void Dispatcher::Run(std::function<QString()> job, std::function<void(const QString&)> update) {
  std::thread([gate = gate_, job = std::move(job), update = std::move(update)] {
    const QString result = job();
    RunOnMainSync(gate, [&] { update(result); });
  }).detach();
}

}  // namespace vantrel::desktop

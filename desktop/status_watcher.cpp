// StatusWatcher: one detached thread per watcher and a gate guarding the way back.
#include "status_watcher.hpp"

#include <QMetaObject>
#include <mutex>
#include <thread>

namespace vantrel::desktop {

// `open` and `context` are read by the thread and changed only on the main thread, always under
// `mutex`.
struct StatusWatcher::Gate {
  std::mutex mutex;
  bool open = true;
  QObject* context = nullptr;
};

StatusWatcher::StatusWatcher(QObject* context, const VantrelClient& client, Update update)
    : gate_(std::make_shared<Gate>()) {
  gate_->context = context;
  std::thread([gate = gate_, client, update = std::move(update)] {
    std::uint64_t seen = 0;
    while (true) {
      const QByteArray json = client.waitStatus(seen, kStatusWaitMs);
      std::lock_guard lock(gate->mutex);
      if (!gate->open) return;
      // Posted under the lock: the context is not destroyed before the event is queued, and a
      // destroyed context drops its queued events.
      QMetaObject::invokeMethod(
          gate->context,
          [gate, update, json, change = seen] {
            {
              std::lock_guard guard(gate->mutex);
              if (!gate->open) return;
            }
            update(json, change);
          },
          Qt::QueuedConnection);
    }
  }).detach();
}

StatusWatcher::~StatusWatcher() {
  std::lock_guard lock(gate_->mutex);
  gate_->open = false;
  gate_->context = nullptr;
}

}  // namespace vantrel::desktop

// Background work with a synchronous main-thread update.
//
// Dispatcher runs a blocking job on a new background thread (default priority), then hands its
// result to an update on the main thread and lets the background thread wait until that update
// has finished. The update runs only while the Dispatcher lives: destroying it (on the main
// thread) drops updates not yet run and releases any background thread waiting for one, so a
// window can close while a job is still blocked in the client core.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace vantrel::desktop {

class Dispatcher {
 public:
  // Updates run in the thread of `context` (the main thread), which must outlive this object.
  explicit Dispatcher(QObject* context);
  ~Dispatcher();

  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Runs `job` on a background thread, then `update` with its result on the main thread. The
  // job must not touch main-thread state; it runs to its end even when this object is gone.
  void Run(std::function<QString()> job, std::function<void(const QString&)> update);

  // The way back to the main thread, shared with the jobs; defined in the .cpp.
  struct Gate;

 private:
  std::shared_ptr<Gate> gate_;
};

}  // namespace vantrel::desktop

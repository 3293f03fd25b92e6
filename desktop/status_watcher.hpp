// Follows a client's status from a background thread: it waits in the control API for the
// handle's next change of state (or a second, so that the counters move) and hands each status,
// with the change count it reflects, to an update on the main thread.
//
// Destroying the watcher (on the main thread) stops the updates at once; its thread ends after
// the wait it is in, without touching the watcher or its context again.
#pragma once

#include <QByteArray>
#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>

#include "vantrel_client_api.hpp"

namespace vantrel::desktop {

// The longest wait between two updates: the counters' refresh.
inline constexpr std::uint32_t kStatusWaitMs = 1000;

class StatusWatcher {
 public:
  using Update = std::function<void(const QByteArray& json, std::uint64_t change)>;

  // Updates run in the thread of `context`, which must outlive this object.
  StatusWatcher(QObject* context, const VantrelClient& client, Update update);
  ~StatusWatcher();

  StatusWatcher(const StatusWatcher&) = delete;
  StatusWatcher& operator=(const StatusWatcher&) = delete;

  // The way back to the main thread, shared with the thread; defined in the .cpp.
  struct Gate;

 private:
  std::shared_ptr<Gate> gate_;
};

}  // namespace vantrel::desktop

// ConnRecord: the table of live proxied connections of one running client, in
// total and per target address, with an observer told about every change.
//
// The front ends report each connection twice, with is_new set when it starts
// and clear when it ends. The table's lock guards the counts and serialises
// on_change; the terminal view takes the same lock to read the table, so the
// lock order is: logger, table, view.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace vantrel::proxy {

// One change of the table.
struct ConnStatus {
  std::string address;    // the target address as the reporting front end names it
  bool is_new = false;    // true when the connection starts, false when it ends
  std::int64_t type = 0;  // proxy type code of the connection
};

class ConnRecord {
 public:
  // Live connections in total. Read under Mutex().
  std::uint64_t conn_size = 0;
  // Live connections per address; an address is present only while its count is at least 1.
  std::unordered_map<std::string, std::uint64_t> addresses;
  // Told about every change, after the counts are updated, with Mutex() held.
  std::function<void(const ConnStatus&)> on_change;

  // The table's lock; the terminal view takes it too.
  std::mutex& Mutex() { return mutex_; }

  // Counts a start or an end of a connection, then calls on_change, all under
  // the lock. An end for an address that has no live connection means the
  // counts are broken: "bad connection size" is reported at fatal level and
  // the process ends (the report takes no lock, so it cannot wait on ours).
  void Update(const ConnStatus& status);

  // Whether the calling thread is inside Update (holding the lock), so code
  // reached from on_change can avoid taking the lock again.
  bool HeldByThisThread() const { return holder_.load() == std::this_thread::get_id(); }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> holder_{};
};

// An empty table with its own lock, and no callback.
std::shared_ptr<ConnRecord> NewConnRecord();

}  // namespace vantrel::proxy

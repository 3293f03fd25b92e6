// Connection table bookkeeping.
#include "proxy/conn_records.hpp"

#include "common/log.hpp"

namespace vantrel::proxy {

namespace {

constexpr std::string_view kBadConnectionSize = "bad connection size";

// Marks the calling thread as the holder of the table's lock for its scope.
class HolderMark {
 public:
  explicit HolderMark(std::atomic<std::thread::id>& holder) : holder_(holder) {
    holder_.store(std::this_thread::get_id());
  }
  // A default id belongs to no running thread, so HeldByThisThread is false for everyone
  // afterwards.
  ~HolderMark() { holder_.store(std::thread::id()); }
  HolderMark(const HolderMark&) = delete;
  HolderMark& operator=(const HolderMark&) = delete;

 private:
  std::atomic<std::thread::id>& holder_;
};

}  // namespace

void ConnRecord::Update(const ConnStatus& status) {
  std::lock_guard lock(mutex_);
  HolderMark mark(holder_);
  if (status.is_new) {
    ++conn_size;
    ++addresses[status.address];
  } else {
    const auto it = addresses.find(status.address);
    if (it == addresses.end() || it->second == 0) log::Fatal(kBadConnectionSize);
    --conn_size;
    if (it->second == 1) {
      addresses.erase(it);
    } else {
      --it->second;
    }
  }
  if (on_change) on_change(status);
}

std::shared_ptr<ConnRecord> NewConnRecord() { return std::make_shared<ConnRecord>(); }

}  // namespace vantrel::proxy

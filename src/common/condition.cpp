// The waiters of a condition and their completion.
#include "common/condition.hpp"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace vantrel {

namespace asio = boost::asio;
using boost::system::error_code;

// Shared with the waiter's cancellation handler, which may outlive its place
// in the list: `owner` is cleared once the wait completes, whichever way.
struct Condition::Waiter {
  // Made with the handler: this Asio's any_completion_handler cannot be assigned.
  Waiter(asio::cancellation_slot s, Handler h, Condition* c)
      : slot(s), handler(std::move(h)), owner(c) {}
  asio::cancellation_slot slot;
  Handler handler;
  Condition* owner;
};

Condition::~Condition() {
  auto pending = std::move(waiters_);
  for (const auto& w : pending) Complete(w, asio::error::operation_aborted);
}

void Condition::NotifyAll() {
  if (waiters_.empty()) return;
  auto woken = std::move(waiters_);
  waiters_.clear();
  for (const auto& w : woken) Complete(w, error_code());
}

void Condition::Add(asio::cancellation_slot slot, Handler handler) {
  auto w = std::make_shared<Waiter>(slot, std::move(handler), this);
  if (w->slot.is_connected()) {
    w->slot.assign([weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      const auto waiter = weak.lock();
      if (!waiter || waiter->owner == nullptr) return;
      Condition& owner = *waiter->owner;
      std::erase(owner.waiters_, waiter);
      owner.Complete(waiter, asio::error::operation_aborted);
    });
  }
  waiters_.push_back(std::move(w));
}

void Condition::Complete(const std::shared_ptr<Waiter>& w, error_code ec) {
  w->owner = nullptr;
  // On the condition's loop, which is the waiter's own. The slot is let go
  // from this later step, not from inside its own cancellation handler.
  asio::post(ex_, [w, ec] {
    if (w->slot.is_connected()) w->slot.clear();
    std::move(w->handler)(ec);
  });
}

}  // namespace vantrel

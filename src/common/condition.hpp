// Condition: what a task of a loop waits on until another task of the same loop
// announces a change (NotifyAll), instead of a timer set to expire never and
// cancelled as a wake-up.
//
// A wait completes with no error at the first NotifyAll after it began, and
// with operation_aborted when its own cancellation slot fires (any type: the
// `||` of awaitable operators, bind_cancellation_slot) or the condition is
// destroyed. WaitUntil checks its predicate before each wait, so a change that
// came between the check and the wait is never lost: nothing waits while the
// predicate holds. Completions are posted to the condition's loop, never inline.
//
// Loop-bound: use it on the loop of the executor it was made with.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace vantrel {

class Condition {
 public:
  explicit Condition(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;
  // Waits still pending complete with operation_aborted.
  ~Condition();

  const boost::asio::any_io_executor& get_executor() const { return ex_; }

  // Completes every wait pending now.
  void NotifyAll();
  // Tasks waiting now.
  std::size_t Waiting() const { return waiters_.size(); }

  // Completes at the next NotifyAll (no error) or when cancelled (operation_aborted).
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          Add(slot, Handler(std::move(handler)));
        },
        token);
  }
  // The same as a coroutine step: the error, never an exception.
  boost::asio::awaitable<boost::system::error_code> Wait() {
    auto [ec] = co_await async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  }
  // Waits until `holds()` is true (true), or until a wait is cancelled (false).
  template <class Pred>
  boost::asio::awaitable<bool> WaitUntil(Pred holds) {
    bool held = holds();
    while (!held) {
      auto [ec] = co_await async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      held = holds();
      if (ec) break;
    }
    co_return held;
  }

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter;

  void Add(boost::asio::cancellation_slot slot, Handler handler);
  void Complete(const std::shared_ptr<Waiter>& w, boost::system::error_code ec);

  boost::asio::any_io_executor ex_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace vantrel

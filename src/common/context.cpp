// Context implementation: a tree of shared states, each with its callbacks.
#include "common/context.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <map>
#include <optional>

namespace vantrel {

namespace asio = boost::asio;

// Implements cancellation scopes as shared states joined by callbacks. A child registers with its
// parent through OnDone; Cancel, a passed deadline or the parent's end leads to State::End, which
// records the first error and runs the callbacks, ending children and waking Wait. A Subscription
// refers to its state weakly and removes its callback on Reset. Nothing here locks, so calls must
// stay on the loop's thread.
const Error& ContextCanceled() {
  static const Error err = Error::New("context canceled");
  return err;
}

const Error& DeadlineExceeded() {
  static const Error err = Error::New("context deadline exceeded");
  return err;
}

struct Context::State : std::enable_shared_from_this<State> {
  Error err;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::optional<asio::steady_timer> deadline;
  Subscription parent_link;

  void End(const Error& why) {
    // The first reason wins. err is set before the callbacks run, so a callback that cancels this
    // context again returns here.
    if (err) return;
    err = why;
    if (deadline) deadline->cancel();
    parent_link.Reset();
    // Callbacks may drop subscriptions (their own included) while we run them.
    auto pending = std::move(callbacks);
    // A moved-from map has unspecified contents. Once it is empty, a Reset during the loop erases
    // nothing from pending, whose callbacks still run.
    callbacks.clear();
    for (auto& [id, fn] : pending) fn();
  }

  std::uint64_t Add(std::function<void()> fn) {
    // Ids start at 1 because Subscription uses 0 for "none".
    const auto id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  if (parent.state_->err) {
    state->err = parent.state_->err;
  } else {
    // Weak both ways: the parent does not keep its children alive, and its callback map does not
    // own the parent itself.
    std::weak_ptr<State> weak = state;
    state->parent_link = parent.OnDone([weak, parent_state = std::weak_ptr<State>(parent.state_)] {
      auto child = weak.lock();
      auto p = parent_state.lock();
      if (child && p) child->End(p->err);
    });
  }
  return Context(std::move(state));
}

Context Context::WithTimeout(const Context& parent, const asio::any_io_executor& ex,
                             std::chrono::steady_clock::duration timeout) {
  Context ctx = WithCancel(parent);
  if (ctx.state_->err) return ctx;
  auto& timer = ctx.state_->deadline.emplace(ex);
  timer.expires_after(timeout);
  timer.async_wait([weak = std::weak_ptr<State>(ctx.state_)](boost::system::error_code ec) {
    // An error here means the wait was cancelled, by End or by the timer's destruction.
    if (ec) return;
    if (auto state = weak.lock()) state->End(DeadlineExceeded());
  });
  return ctx;
}

void Context::Cancel() const { state_->End(ContextCanceled()); }

bool Context::Done() const { return static_cast<bool>(state_->err); }

Error Context::Err() const { return state_->err; }

Context::Subscription Context::OnDone(std::function<void()> fn) const {
  if (state_->err) {
    fn();
    return {};
  }
  return Subscription(state_, state_->Add(std::move(fn)));
}

asio::awaitable<void> Context::Wait() const {
  if (Done()) co_return;
  // Never expires by itself; only the cancel below wakes it.
  asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  // Declared after wake, so the callback is removed before the timer it refers to is destroyed.
  auto sub = OnDone([&wake] { wake.cancel(); });
  co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
}

Context::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Subscription::~Subscription() { Reset(); }

void Context::Subscription::Reset() {
  if (auto state = state_.lock(); state && id_ != 0) state->callbacks.erase(id_);
  state_.reset();
  id_ = 0;
}

}  // namespace vantrel

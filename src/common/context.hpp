// Context: a cancellation scope for the coroutines of one event loop.
//
// A context ends when it is cancelled, when its deadline passes, or when its
// parent ends; from then on Err() tells why ("context canceled" or "context
// deadline exceeded"). Operations that take a context stop waiting when it
// ends. A context belongs to one event loop: create, cancel and await it only
// on that loop's thread. Copies share the same scope.
#pragma once

#include "common/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace vantrel {

// The errors of an ended context, compared by identity.
const Error& ContextCanceled();
const Error& DeadlineExceeded();

class Context {
 public:
  // A context that never ends.
  Context();

  // A child that also ends when Cancel() is called on it.
  static Context WithCancel(const Context& parent);
  // A child that also ends `timeout` from now.
  static Context WithTimeout(const Context& parent, const boost::asio::any_io_executor& ex,
                             std::chrono::steady_clock::duration timeout);

  // Ends this context (and its children) with ContextCanceled; no effect once ended.
  void Cancel() const;
  bool Done() const;
  // Why the context ended, or success while it has not.
  Error Err() const;

  // Completes when the context ends (at once if it has). Honours the awaiting
  // coroutine's cancellation, so it can race another operation with `||`.
  boost::asio::awaitable<void> Wait() const;

  // Runs `fn` once when the context ends (at once, synchronously, if it has);
  // the subscription lasts as long as the returned object.
  class Subscription;
  [[nodiscard]] Subscription OnDone(std::function<void()> fn) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Context::Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();
  void Reset();

 private:
  friend class Context;
  Subscription(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  std::weak_ptr<State> state_;
  std::uint64_t id_ = 0;
};

// Cancels a context when the scope ends: releases a deadline once its step returns.
class ScopedCancel {
 public:
  explicit ScopedCancel(Context ctx) : ctx_(std::move(ctx)) {}
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;
  ~ScopedCancel() { ctx_.Cancel(); }

 private:
  Context ctx_;
};

}  // namespace vantrel

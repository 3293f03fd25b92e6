// Error values: a message plus an optional cause.
//
// An empty Error means success. Errors made by New are distinct values that
// callers may compare by identity (sentinels such as StoppedError); Wrap adds
// context to a cause and keeps it retrievable, the way "%w" formats do.
#pragma once

#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace vantrel {

class Error {
 public:
  Error() = default;

  // A new error value with the given text.
  static Error New(std::string message);
  // The text of `format` with its "%w" replaced by the cause's text; the cause stays attached.
  static Error Wrap(std::string_view format, const Error& cause);
  // An error carrying a system error code; its text is the code's message.
  static Error FromCode(const boost::system::error_code& ec);
  static Error FromCode(const boost::system::error_code& ec, std::string message);

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // The full text ("" for success).
  const std::string& Message() const noexcept;
  // The wrapped error, or success.
  Error Cause() const;
  // The system error code of this error or of the first cause that has one.
  boost::system::error_code Code() const;
  // True when `target` is this error or one of its causes, by identity.
  bool Is(const Error& target) const noexcept;

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.impl_ == b.impl_; }

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A value together with the error of producing it; the value is meaningful only without error.
template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace vantrel

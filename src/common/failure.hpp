// Failures: a code callers can test and the text the user reads.
//
// Which to use:
// - A step whose failure reads as its code's message (most I/O) returns boost::system::error_code,
//   or boost::system::result<T> when it also yields a value.
// - A step whose failure text carries dynamic parts (a URL, a status, a position) or a context
//   before the cause returns Outcome<T>, a result whose error is a Failure.
// - A kind callers must tell apart (help asked for, the server closed, a timeout) is an
//   enumerator of its subsystem's error category (cli::Errc, net::Errc, ...): test
//   `failure.code == net::Errc::exchange_timeout`, never the text.
//
// Failure{code} reads as the code's message, Failure{code, text} says more about the same
// code, Failure::Text(text) has no code: a failure callers only show. Prefixed puts context in
// front of the text and keeps the code, so a kind stays testable under any number of prefixes.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <type_traits>

namespace vantrel {

struct Failure {
  boost::system::error_code code;
  std::string text;

  Failure() = default;
  Failure(const boost::system::error_code& ec) : code(ec), text(ec.message()) {}  // NOLINT
  template <class E>
    requires boost::system::is_error_code_enum<E>::value
  Failure(E e) : Failure(boost::system::error_code(make_error_code(e))) {}  // NOLINT
  Failure(const boost::system::error_code& ec, std::string message)
      : code(ec), text(std::move(message)) {}

  static Failure Text(std::string message) { return Failure({}, std::move(message)); }

  // `prefix` followed by this failure's text, with the same code.
  Failure Prefixed(std::string_view prefix) const&;
  Failure Prefixed(std::string_view prefix) &&;
  // This failure's text followed by `suffix`, with the same code.
  Failure Suffixed(std::string_view suffix) &&;
};

template <class T>
using Outcome = boost::system::result<T, Failure>;

// What Outcome::value() throws on a failure (found by argument-dependent lookup).
[[noreturn]] void throw_exception_from_error(const Failure& failure,
                                             const boost::source_location& loc);

}  // namespace vantrel

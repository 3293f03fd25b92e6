/*
 * Checks a failure made of an error code and a text, and the outcome type that holds either a
 * value or such a failure. Prefixes and suffixes change only the text, so callers can add context
 * at each level and still compare the code. A small error category of its own stands in for a
 * library's error kinds.
 */
#include "common/failure.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace vantrel {
namespace {

// Starts at 1 because an error_code of value 0 means success.
enum class Kind { stopped = 1 };

// Boost's category base has a protected, non-virtual destructor by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class KindCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "kind"; }
  std::string message(int) const override { return "listener stopped"; }
};
#pragma GCC diagnostic pop

// This category has no id of its own, so Boost compares it by address. The one static instance
// makes codes from separate calls equal.
boost::system::error_code make_error_code(Kind k) {
  static const KindCategory category;
  return {static_cast<int>(k), category};
}

}  // namespace
}  // namespace vantrel

// Lets a Kind convert to an error_code by itself, through make_error_code. It has to come before
// the first use that needs the conversion, and outside the unnamed namespace, where this Boost
// template cannot be specialised.
template <>
struct boost::system::is_error_code_enum<vantrel::Kind> : std::true_type {};

namespace vantrel {
namespace {

TEST(Failure, AnEmptyOutcomeIsSuccessAndATextHasNoCode) {
  const Outcome<void> ok;
  EXPECT_TRUE(ok);
  const Failure shown = Failure::Text("no terminal size");
  EXPECT_FALSE(shown.code);
  EXPECT_EQ(shown.text, "no terminal size");
}

TEST(Failure, KindsCompareByCodeNotText) {
  const Failure stopped(Kind::stopped);
  const Failure lookalike = Failure::Text("listener stopped");
  EXPECT_EQ(stopped.text, lookalike.text);
  EXPECT_EQ(stopped.code, Kind::stopped);
  EXPECT_NE(lookalike.code, Kind::stopped);
}

TEST(Failure, PrefixesAddContextAndKeepTheCode) {
  const Failure cause(boost::asio::error::connection_refused,
                      "dial tcp 127.0.0.1:1: connection refused");
  const Failure wrapped = cause.Prefixed("establishing connection error: ");
  EXPECT_EQ(wrapped.text,
            "establishing connection error: dial tcp 127.0.0.1:1: connection refused");
  EXPECT_EQ(wrapped.code, boost::asio::error::connection_refused);
  const Failure twice = Failure(wrapped).Prefixed("error vpn login: ");
  EXPECT_EQ(twice.text, "error vpn login: " + wrapped.text);
  EXPECT_EQ(twice.code, boost::asio::error::connection_refused);
  EXPECT_EQ(Failure(Kind::stopped).Suffixed(" (200ms)").text, "listener stopped (200ms)");
}

TEST(Failure, ACodeAloneReadsAsItsMessage) {
  const Failure io(boost::asio::error::connection_refused);
  // Compared with the message Boost gives at run time, as the system's wording differs between
  // platforms.
  EXPECT_EQ(io.text, boost::system::error_code(boost::asio::error::connection_refused).message());
  EXPECT_EQ(io.Prefixed("tcp accept error: ").code, boost::asio::error::connection_refused);
}

TEST(Failure, ValueOfAFailedOutcomeThrowsTheCodeAndText) {
  const Outcome<int> failed = Failure(boost::asio::error::eof, "reading answer: EOF");
  try {
    (void)failed.value();
    FAIL() << "value() of a failure returned";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::eof);
    // Searched for, not compared whole, because system_error adds the code's own message to
    // what().
    EXPECT_NE(std::string(e.what()).find("reading answer: EOF"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vantrel

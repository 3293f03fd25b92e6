#include "proxy/errors.hpp"

#include "common/failure.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vantrel::proxy {
namespace {

// What each code reads as, and what the caller that branches on it does (seen end to end in
// listener_test and proxy_auth_test).
TEST(ProxyErrors, EachCodeReadsAsItsTextAndIsToldApartByCodeAlone) {
  const struct {
    Errc code;
    std::string_view text;
    const char* caller;
  } cases[] = {
      {Errc::auth_refused, "proxy authentication refused",
       "the listener closes the connection without noting it as junk (the refusal is logged)"},
      {Errc::line_cut_short, "unexpected EOF",
       "the CONNECT front end closes without an answer (a bad target gets 400)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller);
    const Failure failure(c.code);
    EXPECT_EQ(failure.text, c.text);
    EXPECT_STREQ(failure.code.category().name(), "proxy");
    EXPECT_EQ(failure.Prefixed("reply error: ").code, c.code);
    EXPECT_NE(Failure::Text(std::string(c.text)).code, c.code) << "a kind is never its text";
  }
}

}  // namespace
}  // namespace vantrel::proxy

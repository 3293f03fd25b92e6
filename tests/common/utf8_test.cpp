// The UTF-8 well-formedness check that guards text messages, against the RFC 3629 edge cases.
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::utf8 {
namespace {

TEST(Utf8, ValidAcceptsWellFormedTextOnly) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ascii with controls", std::string("a\0b\x7f", 4), true},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"lowest three-byte", "\xe0\xa0\x80", true},
      {"last before surrogates", "\xed\x9f\xbf", true},
      {"highest code point", "\xf4\x8f\xbf\xbf", true},
      {"stray continuation", "a\x80", false},
      {"lead without continuation", "\xc3" "a", false},
      {"cut at the end", "\xe2\x82", false},
      {"overlong two-byte", "\xc0\xaf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", false},
      {"surrogate half", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"never used bytes", "\xff\xfe", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Valid(c.text), c.valid) << c.name;
  }
}

TEST(Utf8, WellFormedLengthMeasuresTheFirstSequence) {
  EXPECT_EQ(WellFormedLength("abc"), 1u);
  EXPECT_EQ(WellFormedLength("\xc3\xa9x"), 2u);
  EXPECT_EQ(WellFormedLength("\xf0\x9f\x98\x80"), 4u);
  EXPECT_EQ(WellFormedLength("\xed\xa0\x80"), 0u);
  EXPECT_EQ(WellFormedLength(""), 0u);
}

}  // namespace
}  // namespace vantrel::utf8

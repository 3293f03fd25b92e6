// Form escaping and the login / logout bodies posted to the gateway.
#include "net/form.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vantrel::net {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(QueryEscapeTest, EscapesEverythingButUnreservedBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"&", "%26"},
      {"=", "%3D"},
      {"+", "%2B"},
      {"%", "%25"},
      {"/?#:@!*'()", "%2F%3F%23%3A%40%21%2A%27%28%29"},
      {"\xC3\xA9", "%C3%A9"},  // "é" in UTF-8: upper-case hex per byte
      {std::string("\x00\x7F\xFF", 3), "%00%7F%FF"},
      {"\r\n\t", "%0D%0A%09"},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << "input: " << c.in;
}

TEST(EncodeFormTest, LoginAndLogoutBodies) {
  struct Case {
    const char* what;
    Fields fields;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"login",
       {{"auth_type", "local"}, {"sms_code", ""}, {"username", "U"}, {"password", "P"}},
       "auth_type=local&password=P&sms_code=&username=U"},
      {"login, empty credentials",
       {{"auth_type", "local"}, {"sms_code", ""}, {"username", ""}, {"password", ""}},
       "auth_type=local&password=&sms_code=&username="},
      {"login, escaped credentials",
       {{"auth_type", "local"},
        {"sms_code", ""},
        {"username", "j doe&x=1"},
        {"password", "p+w=\xC3\xA9 %"}},
       "auth_type=local&password=p%2Bw%3D%C3%A9+%25&sms_code=&username=j+doe%26x%3D1"},
      {"logout", {{"username", "U"}, {"logoutOtherToken", "T0k_1"}},
       "logoutOtherToken=T0k_1&username=U"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeForm(c.fields), c.want) << c.what;
}

TEST(EncodeFormTest, SortsKeysByUnsignedBytesAndKeepsEqualKeysInOrder) {
  // Byte order: "A" (0x41) < "_" (0x5F) < "a" (0x61) < "\xC3..." (non-ASCII sorts last).
  EXPECT_EQ(EncodeForm({{"\xC3\xA9", "1"}, {"a", "2"}, {"_", "3"}, {"A", "4"}}),
            "A=4&_=3&a=2&%C3%A9=1");
  EXPECT_EQ(EncodeForm({{"k", "2"}, {"b", "x"}, {"k", "1"}, {"k", "3"}}), "b=x&k=2&k=1&k=3");
  // A key that is a prefix of another comes first.
  EXPECT_EQ(EncodeForm({{"ab", "1"}, {"a", "2"}}), "a=2&ab=1");
  EXPECT_EQ(EncodeForm({}), "");
}

}  // namespace
}  // namespace vantrel::net

// Direct routes: which targets a bypass list sends direct, and which entries it refuses.
#include "proxy/bypass_list.hpp"
#include "proxy/direct_route.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>

namespace vantrel::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(BypassList, MatchesTargetsByTheHostTheApplicationNamed) {
  const auto list = BypassList::Parse({"printer.lan", "LOCALHOST", ".Corp.Example", "10.1.2.3",
                                       "192.168.0.0/16", "172.16.0.0/12", "[fd00::1]",
                                       "2001:db8::/32", "fe80::/10", "100.64.0.0/10",
                                       "wiki.example.org."});
  ASSERT_TRUE(list) << list.error().text;
  const struct {
    const char* addr;
    bool direct;
  } cases[] = {
      // exact names, without case and with a trailing dot
      {"printer.lan:631", true},
      {"PRINTER.LAN:80", true},
      {"printer.lan.:80", true},
      {"localhost:8080", true},
      {"wiki.example.org:443", true},
      {"x.printer.lan:80", false},
      {"printer.lan.evil:80", false},
      {"lan:80", false},
      // a suffix: the domain itself and every name under it, nothing that only ends alike
      {"corp.example:443", true},
      {"intranet.corp.example:443", true},
      {"a.b.CORP.example:80", true},
      {"notcorp.example:80", false},
      {"corp.example.com:80", false},
      // IP literals and ranges, IPv4 and IPv6, at the edges of each range
      {"10.1.2.3:22", true},
      {"10.1.2.4:22", false},
      {"192.168.0.0:80", true},
      {"192.168.255.255:80", true},
      {"192.169.0.1:80", false},
      {"172.16.0.1:80", true},
      {"172.31.255.255:80", true},
      {"172.32.0.0:80", false},
      {"100.127.255.255:80", true},
      {"100.128.0.0:80", false},
      {"[fd00::1]:80", true},
      {"[fd00::2]:80", false},
      {"[2001:db8:ffff::1]:443", true},
      {"[2001:db9::1]:443", false},
      {"[fe80::1]:80", true},
      {"[febf:ffff::1]:80", true},
      {"[fec0::1]:80", false},
      // an IPv4-mapped IPv6 literal is its IPv4 address
      {"[::ffff:192.168.1.1]:80", true},
      {"[::ffff:8.8.8.8]:80", false},
      // no lookup: names never match ranges, and addresses never match names
      {"host.in.10.net:80", false},
      {"127.0.0.1:80", false},
      {"[::1]:80", false},
      // a text without a port is all host
      {"printer.lan", true},
      {"fd00::1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list->Matches(c.addr), c.direct) << c.addr;
  }
}

TEST(BypassList, WholeFamiliesAndEmptyLists) {
  const auto all = BypassList::Parse({"0.0.0.0/0", "::/0"});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->Matches("1.2.3.4:1"));
  EXPECT_TRUE(all->Matches("[2001::1]:1"));
  EXPECT_FALSE(all->Matches("example.com:80"));

  const auto host_bits = BypassList::Parse({"10.1.2.3/8"});  // bits past the prefix are ignored
  ASSERT_TRUE(host_bits);
  EXPECT_TRUE(host_bits->Matches("10.200.0.1:80"));

  const auto none = BypassList::Parse({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(none->Matches("localhost:80"));
}

TEST(BypassList, RefusesABadEntryNamingIt) {
  const char* expected =
      "expected a host name, a domain suffix (.example.com), an IP address or a CIDR range";
  const struct {
    const char* entry;
    std::string error;
  } cases[] = {
      {"*.corp.example", "write a domain suffix as \".corp.example\""},
      {"10.0.0.0/33", "the prefix length must be a number from 0 to 32"},
      {"fd00::/129", "the prefix length must be a number from 0 to 128"},
      {"10.0.0.0/", "the prefix length must be a number from 0 to 32"},
      {"10.0.0.0/8x", "the prefix length must be a number from 0 to 32"},
      {"10.0.0.0/-1", "the prefix length must be a number from 0 to 32"},
      {"example.com/8", "a CIDR range starts with an IP address"},
      {"10.0.0/8", "a CIDR range starts with an IP address"},
      {"host name", expected},
      {"example.com:8080", expected},
      {"http://example.com", expected},
      {"a..b", expected},
      {".", expected},
      {"..corp", expected},
      {"", expected},
      {"   ", expected},
      {"[10.0.0.1]", expected},
  };
  for (const auto& c : cases) {
    const auto list = BypassList::Parse({"fine.example", c.entry});
    ASSERT_FALSE(list) << c.entry;
    EXPECT_EQ(list.error().text, "bad bypass entry \"" + std::string(c.entry) + "\": " + c.error);
  }
}

TEST(BypassList, SplitsTheFlagValue) {
  EXPECT_THAT(SplitBypassList(" a.lan, .corp ,10.0.0.0/8,,::1 ,"),
              ElementsAre("a.lan", ".corp", "10.0.0.0/8", "::1"));
  EXPECT_THAT(SplitBypassList(""), IsEmpty());
  EXPECT_THAT(SplitBypassList(" , "), IsEmpty());
}

TEST(DirectRoute, Socks5ReplyCodesFollowTheConnectFailure) {
  namespace error = boost::asio::error;
  const struct {
    boost::system::error_code ec;
    std::uint8_t code;
  } cases[] = {
      {error::network_unreachable, 0x03},
      {error::host_unreachable, 0x04},
      {error::timed_out, 0x04},
      {boost::beast::error::timeout, 0x04},  // the dial's time limit
      {error::host_not_found, 0x04},
      {error::connection_refused, 0x05},
      {error::address_family_not_supported, 0x08},
      {error::connection_reset, 0x01},
      {{}, 0x01},  // a failure that carries no code
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Socks5ReplyCode(c.ec), c.code) << c.ec.message();
  }
}

}  // namespace
}  // namespace vantrel::proxy

// The RFC 6265 cookie store: Set-Cookie parsing, domain / host-only / path / Secure matching,
// expiry, replacement and order.
#include "net/cookie_jar.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::net {
namespace {

using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

// Sun, 06 Nov 1994 08:49:37 GMT.
constexpr std::int64_t kNov1994 = 784111777;

// The system clock counts from the Unix epoch, so epoch seconds turn into a time point without an
// offset. Where the clock ticks in nanoseconds held in 64 bits, the argument must stay below about
// 9.2e9, the year 2262.
TimePoint At(std::int64_t epoch_seconds) { return TimePoint(seconds(epoch_seconds)); }

// value() throws when the text does not parse, so a mistyped URL fails the test at once. The
// result owns its characters and may outlive `text`, which the parsed view would not.
boost::urls::url Url(std::string_view text) { return boost::urls::parse_uri(text).value(); }

// Leaves every field but name and value at its default and skips ParseSetCookie, so tests can hand
// the jar names and values that the parser would refuse.
Cookie NameValue(std::string name, std::string value) {
  Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  return c;
}

// ---- ParseSetCookie ------------------------------------------------------------------------

TEST(ParseSetCookieTest, NameValueAndAttributes) {
  // Rows with `ok` false stop after the has_value check, so their remaining columns are only
  // filler. The two flags default to false so that short rows can leave them out.
  struct Case {
    std::string header;
    bool ok;
    std::string name, value, domain, path;
    bool secure = false, http_only = false;
  };
  // The pair splits at the first "=", which keeps "b=c" whole, and quotes stay part of the value.
  // One leading dot of Domain goes and its letters are lowered. A flag counts by its presence, so
  // "secure=no" still sets it. Control characters other than tab refuse the whole header. The row
  // with a NUL passes the length 5 because a plain literal would end at the NUL and test just "a".
  const std::vector<Case> cases = {
      {"a=1", true, "a", "1", "", ""},
      {" a = 1 ; Path=/x ; Domain=.Example.COM; Secure; HttpOnly; SameSite=Lax", true, "a", "1",
       "example.com", "/x", true, true},
      {"a=; secure=no; HTTPONLY", true, "a", "", "", "", true, true},
      {"a=b=c", true, "a", "b=c", "", ""},
      {"a=\"quoted value\"", true, "a", "\"quoted value\"", "", ""},
      {"a=1; Domain=", true, "a", "1", "", ""},                    // empty Domain ignored
      {"a=1; Domain=a.com; Domain=B.com", true, "a", "1", "b.com", ""},  // last one wins
      {"a=1; Path=relative", true, "a", "1", "", ""},              // means the default path
      {"a=1; Path=/a; Path=", true, "a", "1", "", ""},             // the last Path counts
      {"a=1; Unknown=x; =; ;;", true, "a", "1", "", ""},
      {"a=1\tb", true, "a", "1\tb", "", ""},
      {"novalue", false, "", "", "", ""},
      {"=v", false, "", "", "", ""},
      {" =v; Path=/", false, "", "", "", ""},
      {"; a=1", false, "", "", "", ""},
      {"a=1\r\nX: y", false, "", "", "", ""},
      {std::string("a\0b=1", 5), false, "", "", "", ""},
      {"a=1\x7F", false, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const auto got = ParseSetCookie(c.header, At(kNov1994));
    // ASSERT rather than EXPECT, because the lines below dereference `got`; a mismatch therefore
    // ends the whole table, not just this row.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->value, c.value);
    EXPECT_EQ(got->domain, c.domain);
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->secure, c.secure);
    EXPECT_EQ(got->http_only, c.http_only);
    // No row here carries Expires or Max-Age, so the expiry must stay unset rather than take some
    // default time.
    EXPECT_FALSE(got->expires.has_value());
  }
}

TEST(ParseSetCookieTest, ExpiresAndMaxAge) {
  // The time is passed in, so Max-Age results are exact: 1700000000 + 60 gives 1700000060.
  const TimePoint now = At(1'700'000'000);
  // Both markers are negative and no row expects a date before 1970, so neither can be mistaken
  // for a real result. 0 could not serve as a marker, since one row expects the epoch itself.
  constexpr std::int64_t kNone = -1;
  constexpr std::int64_t kDeleted = -2;
  struct Case {
    std::string attributes;
    std::int64_t want;  // epoch seconds, kNone or kDeleted
  };
  // An attribute that cannot be read is dropped and the cookie stays, without an expiry. The
  // weekday is not checked against the date: 1 January 2069 is a Tuesday, yet the row that says
  // "Sat" is accepted. For Max-Age a leading minus is valid, even in "-0", and means deletion,
  // while a leading plus makes the attribute unreadable.
  const std::vector<Case> cases = {
      {"Expires=Sun, 06 Nov 1994 08:49:37 GMT", kNov1994},       // RFC 1123
      {"Expires=Sunday, 06-Nov-94 08:49:37 GMT", kNov1994},      // RFC 850
      {"Expires=Sun Nov  6 08:49:37 1994", kNov1994},            // asctime
      {"expires=sun, 06-nov-1994 08:49:37 gmt", kNov1994},
      {"Expires=Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Expires=Sat, 01 Jan 69 00:00:00 GMT", 3124224000},       // 69 is 2069
      {"Expires=Thu, 01 Jan 70 00:00:01 GMT", 1},                // 70 is 1970
      {"Expires=Tue, 29 Feb 2028 12:00:00 GMT", 1835438400},     // leap day
      {"Expires=Wed, 30 Feb 2022 10:00:00 GMT", kNone},          // no such date
      {"Expires=Sun, 06 Nov 1994 24:00:00 GMT", kNone},
      {"Expires=Sun, 32 Nov 1994 08:49:37 GMT", kNone},
      {"Expires=Sun, 06 Nov 1600 08:49:37 GMT", kNone},          // before 1601
      {"Expires=Sun, 06 Nov 08:49:37 GMT", kNone},               // no year
      {"Expires=tomorrow", kNone},
      {"Expires=", kNone},
      {"Max-Age=60", 1'700'000'060},
      {"Max-Age=0", kDeleted},
      {"Max-Age=-5", kDeleted},
      {"Max-Age=-0", kDeleted},
      {"Max-Age=abc", kNone},
      {"Max-Age=1x", kNone},
      {"Max-Age=+5", kNone},
      {"Max-Age=-", kNone},
      {"Max-Age=", kNone},
      // Max-Age wins over Expires wherever it stands; an ignored Max-Age does not.
      {"Max-Age=60; Expires=Sun, 06 Nov 1994 08:49:37 GMT", 1'700'000'060},
      {"Expires=Sun, 06 Nov 1994 08:49:37 GMT; Max-Age=60", 1'700'000'060},
      {"Expires=Sun, 06 Nov 1994 08:49:37 GMT; Max-Age=bad", kNov1994},
      {"Max-Age=10; Max-Age=20", 1'700'000'020},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    // The fixed "a=1" pair is valid by itself, so a missing result can only come from the
    // attributes, and no attribute in the table may cost the cookie.
    const auto got = ParseSetCookie("a=1; " + c.attributes, now);
    ASSERT_TRUE(got.has_value());
    if (c.want == kNone) {
      EXPECT_FALSE(got->expires.has_value());
    } else if (c.want == kDeleted) {
      ASSERT_TRUE(got->expires.has_value());
      // Which past time stands for deletion is left open. A time equal to `now` is enough, because
      // the jar already treats a cookie as expired at the very second of its expiry.
      EXPECT_LE(*got->expires, now);
    } else {
      // Comparing optionals makes a missing expiry an ordinary mismatch instead of a dereference
      // of an empty one.
      EXPECT_EQ(got->expires, std::optional<TimePoint>(At(c.want)));
    }
  }
}

TEST(ParseSetCookieTest, FarFutureExpiryDoesNotOverflow) {
  // Adding these ages to `now` would pass the end of a nanosecond clock and could wrap into the
  // past, which would delete a cookie meant to last. The first value does not even fit in 64 bits,
  // and the second is the largest signed 64-bit number.
  const TimePoint now = At(1'700'000'000);
  for (const char* attribute : {"Max-Age=99999999999999999999999", "Max-Age=9223372036854775807",
                                "Expires=Fri, 31 Dec 9999 23:59:59 GMT"}) {
    SCOPED_TRACE(attribute);
    const auto got = ParseSetCookie(std::string("a=1; ") + attribute, now);
    ASSERT_TRUE(got && got->expires);
    // The bound leaves room for any clamped value and must not overflow itself: in nanoseconds,
    // 1.7e18 for `now` plus 6.3e18 for 200 years is 8.0e18, under the limit of about 9.2e18.
    EXPECT_GT(*got->expires, now + std::chrono::hours(24 * 365 * 200));
  }
}

// ---- storing and sending -------------------------------------------------------------------

struct JarCase {
  // Used only to label a failure.
  std::string what;
  // The URL that the headers answer; its host and path fill in for a missing Domain or Path.
  std::string set_url;
  std::vector<std::string> headers;
  std::string query_url;
  // Empty when no cookie may be sent.
  std::string want;  // the Cookie header
};

// Each case gets its own jar, so no cookie carries over to the next row, and EXPECT lets the later
// rows run after a failure.
void RunJarCases(const std::vector<JarCase>& cases) {
  for (const JarCase& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.query_url);
    CookieJar jar;
    jar.SetCookieHeaders(Url(c.set_url), c.headers);
    EXPECT_EQ(jar.CookieHeader(Url(c.query_url)), c.want);
  }
}

TEST(CookieJarTest, HostOnlyAndDomainCookies) {
  RunJarCases({
      {"host-only to its host", "http://www.example.com/", {"a=1"}, "http://www.example.com/",
       "a=1"},
      {"host-only, case and port", "http://WWW.Example.com:8080/", {"a=1"},
       "http://www.EXAMPLE.com:9090/", "a=1"},
      {"host-only not to sub-domain", "http://www.example.com/", {"a=1"},
       "http://sub.www.example.com/", ""},
      {"host-only not to parent", "http://www.example.com/", {"a=1"}, "http://example.com/", ""},
      {"domain to parent", "http://www.example.com/", {"a=1; Domain=example.com"},
       "http://example.com/", "a=1"},
      {"domain to sibling", "http://www.example.com/", {"a=1; Domain=.EXAMPLE.com"},
       "http://x.y.example.com/", "a=1"},
      {"domain equal to host reaches sub-domains", "http://example.com/",
       {"a=1; Domain=example.com"}, "http://www.example.com/", "a=1"},
      {"domain not to look-alike", "http://www.example.com/", {"a=1; Domain=example.com"},
       "http://badexample.com/", ""},
      {"foreign domain rejected", "http://www.example.com/", {"a=1; Domain=other.com"},
       "http://other.com/", ""},
      {"foreign domain rejected, not host-only either", "http://www.example.com/",
       {"a=1; Domain=other.com"}, "http://www.example.com/", ""},
      {"partial label rejected", "http://www.example.com/", {"a=1; Domain=w.example.com"},
       "http://www.example.com/", ""},
      {"sub-domain of host rejected", "http://www.example.com/",
       {"a=1; Domain=sub.www.example.com"}, "http://sub.www.example.com/", ""},
      {"double leading dot rejected", "http://www.example.com/", {"a=1; Domain=..example.com"},
       "http://www.example.com/", ""},
      {"only the good ones of a batch", "http://www.example.com/",
       {"a=1; Domain=evil.com", "junk", "b=2", "c=3; Domain=example.com"},
       "http://www.example.com/", "b=2; c=3"},
  });
}

TEST(CookieJarTest, IpAddressHostsGetHostOnlyCookies) {
  RunJarCases({
      {"ipv4 host-only", "http://127.0.0.1/", {"a=1"}, "http://127.0.0.1:8080/", "a=1"},
      {"ipv4 domain = address", "http://127.0.0.1/", {"a=1; Domain=127.0.0.1"},
       "http://127.0.0.1/", "a=1"},
      {"ipv4 domain = address, leading dot", "http://127.0.0.1/", {"a=1; Domain=.127.0.0.1"},
       "http://127.0.0.1/", "a=1"},
      {"ipv4 suffix domain rejected", "http://127.0.0.1/", {"a=1; Domain=0.0.1"},
       "http://127.0.0.1/", ""},
      {"ipv4 other address", "http://127.0.0.1/", {"a=1"}, "http://127.0.0.2/", ""},
      {"name-shaped domain never matches an address", "http://x.2.3.4/",
       {"a=1; Domain=2.3.4"}, "http://1.2.3.4/", ""},
      {"ipv6 host-only", "http://[::1]:8080/", {"a=1"}, "http://[0:0::1]/", "a=1"},
      {"ipv6 domain = address", "http://[::1]/", {"a=1; Domain=::1"}, "http://[::1]/", "a=1"},
      {"ipv6 other domain rejected", "http://[::1]/", {"a=1; Domain=1"}, "http://[::1]/", ""},
  });
}

// The default path is the URL path up to, but not including, its last slash: /a/b/c gives /a/b,
// while /a and an empty path give /. A cookie path matches when it is equal, or when it is a
// prefix that ends at a slash: /a/b covers /a/b/ and /a/b/c/d but not /a/bc. Hence "/p/" covers
// /p/q and not /p.
TEST(CookieJarTest, DefaultPathAndPathMatching) {
  RunJarCases({
      {"default path covers itself", "http://h/a/b/c", {"x=1"}, "http://h/a/b", "x=1"},
      {"default path covers below", "http://h/a/b/c", {"x=1"}, "http://h/a/b/c/d", "x=1"},
      {"default path covers trailing slash", "http://h/a/b/c", {"x=1"}, "http://h/a/b/", "x=1"},
      {"default path not above", "http://h/a/b/c", {"x=1"}, "http://h/a", ""},
      {"default path not a prefix-alike", "http://h/a/b/c", {"x=1"}, "http://h/a/bc", ""},
      {"default path of /a is /", "http://h/a", {"x=1"}, "http://h/zzz", "x=1"},
      {"default path of empty path is /", "http://h", {"x=1"}, "http://h/q", "x=1"},
      {"query is not path", "http://h/a/b?x=/y/z", {"x=1"}, "http://h/a/q", "x=1"},
      {"relative Path means default", "http://h/a/b", {"x=1; Path=zz"}, "http://h/a/q", "x=1"},
      {"relative Path means default, not root", "http://h/a/b", {"x=1; Path=zz"}, "http://h/",
       ""},
      {"Path /p to /p", "http://h/", {"x=1; Path=/p"}, "http://h/p", "x=1"},
      {"Path /p to /p/q", "http://h/", {"x=1; Path=/p"}, "http://h/p/q", "x=1"},
      {"Path /p not to /pq", "http://h/", {"x=1; Path=/p"}, "http://h/pq", ""},
      {"Path /p not to /", "http://h/", {"x=1; Path=/p"}, "http://h/", ""},
      {"Path /p/ to /p/q", "http://h/", {"x=1; Path=/p/"}, "http://h/p/q", "x=1"},
      {"Path /p/ not to /p", "http://h/", {"x=1; Path=/p/"}, "http://h/p", ""},
      {"Path set from another path", "http://h/one/two", {"x=1; Path=/other"},
       "http://h/other/x", "x=1"},
      {"empty query path is /", "http://h/", {"x=1; Path=/"}, "http://h", "x=1"},
  });
}

// Cookies are not kept apart by scheme: what one of http, https, ws and wss stores, the others may
// send, and Secure alone holds a cookie back from http and ws. The upper-case "HTTP" row shows
// that the scheme is compared without regard to case.
TEST(CookieJarTest, SecureCookiesGoOverHttpsAndWssOnly) {
  RunJarCases({
      {"secure to https", "https://h/", {"s=1; Secure", "p=2"}, "https://h/", "s=1; p=2"},
      {"secure to wss", "https://h/", {"s=1; Secure", "p=2"}, "wss://h/", "s=1; p=2"},
      {"secure not to http", "https://h/", {"s=1; Secure", "p=2"}, "http://h/", "p=2"},
      {"secure not to ws", "https://h/", {"s=1; Secure", "p=2"}, "ws://h/", "p=2"},
      {"set over ws, sent over http", "ws://h/", {"a=1"}, "HTTP://h/", "a=1"},
      {"set over wss, sent over https", "wss://h/", {"s=1; Secure"}, "https://h/", "s=1"},
      {"other schemes store nothing", "ftp://h/", {"a=1"}, "http://h/", ""},
      {"other schemes get nothing", "http://h/", {"a=1"}, "ftp://h/", ""},
  });
}

// The gateway login: cookies set in answer to the https form of the gateway URL must go with
// the WebSocket handshake to its wss form.
TEST(CookieJarTest, LoginCookiesFromHttpsUrlGoToWssUrlOfSameHostAndPath) {
  CookieJar jar;
  // "sid" names no Path and takes /wss/srv.example.com/tun, "route" covers the whole host, and
  // "other" lies outside every path queried below.
  jar.SetCookieHeaders(Url("https://vpn.example.edu/wss/srv.example.com/tun/?a=1"),
                       std::vector<std::string>{"sid=abc; Secure; HttpOnly",
                                                "route=r1; Path=/",
                                                "other=x; Path=/elsewhere"});
  EXPECT_EQ(jar.CookieHeader(Url("wss://vpn.example.edu/wss/srv.example.com/tun/?a=1")),
            "sid=abc; route=r1");
  // The port takes no part in matching, so writing out 443 changes nothing.
  EXPECT_EQ(jar.CookieHeader(Url("wss://vpn.example.edu:443/wss/srv.example.com/tun/")),
            "sid=abc; route=r1");
  // The default path is the URL path up to its last "/", so it covers the handshake path.
  EXPECT_EQ(jar.CookieHeader(Url("wss://vpn.example.edu/wss/srv.example.com/")), "route=r1");
  // The path still fits, but "sid" is Secure and ws is not encrypted.
  EXPECT_EQ(jar.CookieHeader(Url("ws://vpn.example.edu/wss/srv.example.com/tun/")), "route=r1");
  // Without a Domain all three cookies are host-only, so even a sibling host gets none.
  EXPECT_EQ(jar.CookieHeader(Url("wss://other.example.edu/wss/srv.example.com/tun/")), "");
}

TEST(CookieJarTest, OrderIsLongerPathFirstThenCreation) {
  CookieJar jar;
  const auto url = Url("http://h/x/y/z");
  // The headers are deliberately out of path order: "b" with /x/y must move ahead of "c" with /x,
  // while "z" and "y" share "/" and keep the order in which they were created.
  jar.SetCookieHeaders(url, std::vector<std::string>{"z=1; Path=/", "b=2; Path=/x/y",
                                                     "y=3; Path=/", "c=4; Path=/x"});
  EXPECT_EQ(jar.CookieHeader(url), "b=2; c=4; z=1; y=3");

  // A replacement keeps its place; the same name under another path is another cookie.
  jar.SetCookieHeaders(url, std::vector<std::string>{"z=9; Path=/", "b=5; Path=/x"});
  // "z=9" takes over the slot of "z=1" and so stays before "y". "b=5" is new under /x and follows
  // "c=4", the older cookie with a path of that length.
  EXPECT_EQ(jar.CookieHeader(url), "b=2; c=4; b=5; z=9; y=3");

  // Cookies() gives the same order as the header, so the first entry is the "b" stored under /x/y,
  // not the later one under /x.
  const std::vector<Cookie> cookies = jar.Cookies(url);
  ASSERT_EQ(cookies.size(), 5u);
  EXPECT_EQ(cookies[0].name, "b");
  EXPECT_EQ(cookies[0].value, "2");
}

// A cookie is identified by name, domain and path; whether it is host-only does not count. Both
// settings here come to "a", example.com and "/".
TEST(CookieJarTest, HostOnlyAndDomainCookieOfSameNameReplaceEachOther) {
  CookieJar jar;
  jar.SetCookieHeaders(Url("http://example.com/"), std::vector<std::string>{"a=1"});
  jar.SetCookieHeaders(Url("http://example.com/"),
                       std::vector<std::string>{"a=2; Domain=example.com"});
  EXPECT_EQ(jar.CookieHeader(Url("http://example.com/")), "a=2");
  // The replacement also takes over the wider reach: the first "a" would not have gone to a
  // sub-domain.
  EXPECT_EQ(jar.CookieHeader(Url("http://www.example.com/")), "a=2");

  // Same name from a sibling domain: a distinct cookie.
  jar.SetCookieHeaders(Url("http://www.example.com/"), std::vector<std::string>{"a=3"});
  EXPECT_EQ(jar.CookieHeader(Url("http://www.example.com/")), "a=2; a=3");
}

// ---- expiry --------------------------------------------------------------------------------

class CookieJarExpiryTest : public ::testing::Test {
 protected:
  void Set(const std::vector<std::string>& headers) { jar_.SetCookieHeaders(url_, headers); }
  std::string Header() const { return jar_.CookieHeader(url_); }

  // The test's clock in epoch seconds. Declared before `jar_`, whose clock function reads it
  // through `this`, so that it is built first and destroyed last.
  std::atomic<std::int64_t> now_{1'700'000'000};
  CookieJar jar_{[this] { return At(now_.load()); }};
  boost::urls::url url_ = Url("https://h/");
};

TEST_F(CookieJarExpiryTest, MaxAgeCountsFromTheJarClock) {
  Set({"a=1; Max-Age=60", "b=2"});
  // One second before the end: 1700000059 is still less than the expiry of 1700000060.
  now_ += 59;
  EXPECT_EQ(Header(), "a=1; b=2");
  // Now the clock equals the expiry, and that already counts as expired.
  now_ += 1;
  EXPECT_EQ(Header(), "b=2");
}

TEST_F(CookieJarExpiryTest, ExpiresInTheFutureUntilItPasses) {
  Set({"a=1; Expires=Wed, 15 Nov 2023 00:00:00 GMT"});  // 1700006400
  EXPECT_EQ(Header(), "a=1");
  // The clock jumps 6400 seconds, exactly onto the expiry, to test the boundary and not some later
  // time.
  now_ = 1'700'006'400;
  EXPECT_EQ(Header(), "");
}

TEST_F(CookieJarExpiryTest, ExpiredCookiesDeleteStoredOnes) {
  struct Case {
    std::string deleter;
    std::string want;
  };
  // A deleter works only if its name, domain and path equal those of the stored cookie; without a
  // Path it takes "/", as "a=1" did. With /other it finds nothing to remove and, being expired
  // itself, is not stored either. In the Max-Age=100 row "a" is replaced, not deleted, and keeps
  // its place before "b".
  const std::vector<Case> cases = {
      {"a=x; Max-Age=0", "b=2"},
      {"a=x; Max-Age=-1", "b=2"},
      {"a=x; Expires=Sun, 06 Nov 1994 08:49:37 GMT", "b=2"},
      {"a=x; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Max-Age=100", "a=x; b=2"},  // Max-Age wins
      {"a=x; Max-Age=0; Path=/other", "a=1; b=2"},  // another path: another cookie
      {"a=x; Max-Age=0; Domain=h", "b=2"},          // host-only "h" and Domain=h are one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deleter);
    // A new jar for each deleter, not the fixture's `jar_`, so that every row starts from "a=1"
    // and "b=2".
    CookieJar jar([this] { return At(now_.load()); });
    jar.SetCookieHeaders(url_, std::vector<std::string>{"a=1", "b=2"});
    jar.SetCookieHeaders(url_, std::vector<std::string>{c.deleter});
    EXPECT_EQ(jar.CookieHeader(url_), c.want);
  }
}

TEST_F(CookieJarExpiryTest, AlreadyExpiredCookieIsNotStored) {
  // There is nothing stored to delete here; "c" shows that the expired cookies do not end the
  // batch.
  Set({"a=1; Max-Age=0", "b=2; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "c=3"});
  EXPECT_EQ(Header(), "c=3");
}

TEST_F(CookieJarExpiryTest, CookieStructsFollowTheSameRules) {
  std::vector<Cookie> cookies = {NameValue("live", "1"), NameValue("dead", "2"),
                                 NameValue("dom", "3")};
  cookies[0].expires = At(now_ + 10);
  // Exactly the current time, so the boundary of the header tests is checked for structs too.
  cookies[1].expires = At(now_);
  // A filled-in domain makes this a domain cookie, and the jar must lower its case itself, since
  // no parser has done so.
  cookies[2].domain = "H";
  cookies[2].path = "/";
  jar_.SetCookies(url_, cookies);
  EXPECT_EQ(Header(), "live=1; dom=3");
  // "live" has no domain and is host-only, so just "dom" reaches the sub-domain.
  EXPECT_EQ(jar_.CookieHeader(Url("https://sub.h/")), "dom=3");
}

// Names and values that would break the Cookie header (or add header lines) are not stored.
TEST(CookieJarTest, SkipsCookiesThatCannotBeSentBack) {
  CookieJar jar;
  // Sent back as they stand, these would change meaning: name "a=b" with value "1" would be read
  // as "a" with value "b=1", and a semicolon would start another cookie. The last entry shows that
  // quotes are allowed and that the bad ones before it do not stop the batch.
  const std::vector<Cookie> cookies = {
      NameValue("", "empty-name"),
      NameValue("a;b", "1"),
      NameValue("a=b", "1"),
      NameValue("c", "1; injected=1"),
      NameValue("d", "1\r\nX-Injected: 1"),
      NameValue("e\n", "1"),
      NameValue("ok", "\"fine\""),
  };
  const auto url = Url("http://h/");
  jar.SetCookies(url, cookies);
  EXPECT_EQ(jar.CookieHeader(url), "ok=\"fine\"");
}

TEST(CookieJarTest, ConcurrentWritersAndReadersLoseNothing) {
  CookieJar jar;
  const auto url = Url("http://h/");
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while threads run. `jar` and `url` can
    // be references, since every thread is joined before they go out of scope.
    threads.emplace_back([&jar, &url, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Names run from c0_0 to c3_49 without a repeat, so no cookie replaces another and each
        // lost write shows in the final count.
        const std::vector<std::string> header = {"c" + std::to_string(t) + "_" +
                                                 std::to_string(i) + "=v"};
        // Each write is followed by a read whose result is dropped; it is there to overlap with
        // the other threads' writes.
        jar.SetCookieHeaders(url, header);
        (void)jar.Cookies(url);
      }
    });
  }
  // All writers must have finished before the count, which is then exactly 4 * 50 = 200.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(jar.Cookies(url).size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace vantrel::net

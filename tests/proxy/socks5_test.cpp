// The SOCKS5 codec: greeting size and request parsing, as named byte vectors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/messages.hpp"
#include "proxy/socks5_codec.hpp"
#include "proxy/socks5_frontend.hpp"

namespace vantrel::proxy {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Status = Socks5Request::Status;

// In the lists passed here, a braced {9} is a single byte of value 9, while Bytes(15, 0) with
// parentheses is fifteen zero bytes. Mixing up the two forms changes the length of a message.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Zero bytes have to be written as braced lists, because a literal converted to a view stops at
// the first one.
Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A request header (VER CMD RSV ATYP) for CONNECT.
Bytes Head(std::uint8_t atyp, std::uint8_t cmd = 0x01) { return {0x05, cmd, 0x00, atyp}; }

// Each group is written high byte first, as on the wire: 0x2001 becomes 0x20, 0x01. The count is
// not checked, so a full address needs exactly eight groups for its 16 bytes.
Bytes V6(std::initializer_list<std::uint16_t> groups) {
  Bytes out;
  for (auto g : groups) {
    out.push_back(static_cast<std::uint8_t>(g >> 8));
    out.push_back(static_cast<std::uint8_t>(g & 0xff));
  }
  return out;
}

// A complete greeting takes two bytes plus the number of methods given by the second byte, hence
// at most 2 + 255 = 257. In "request bytes follow" the count is 2, so the size is 4 and the last
// two bytes are left for the request.
TEST(Socks5GreetingSize, CountsVersionCountAndMethods) {
  struct Case {
    const char* name;
    Bytes bytes;
    // Zero stands for a greeting that is still incomplete; it cannot be confused with a complete
    // one, which has at least two bytes.
    std::size_t size;
  } cases[] = {
      {"empty", {}, 0},
      {"version only", {0x05}, 0},
      {"count without its method", {0x05, 0x01}, 0},
      {"one method", {0x05, 0x01, 0x00}, 3},
      {"no methods", {0x05, 0x00}, 2},
      {"two methods, one missing", {0x05, 0x02, 0x00}, 0},
      {"request bytes follow", {0x05, 0x02, 0x00, 0x02, 0x05, 0x01}, 4},
      {"255 methods", Cat({{0x05, 0xff}, Bytes(255, 0x00)}), 257},
  };
  for (const auto& c : cases) EXPECT_EQ(Socks5GreetingSize(c.bytes), c.size) << c.name;
}

// The defaults let a complete case leave out err, and a case that needs more bytes leave out both
// size and err.
struct RequestCase {
  const char* name;
  Bytes bytes;
  Status status;
  std::string addr;      // when complete
  std::size_t size = 0;  // when complete
  std::string err = {};  // when bad
};

// The size is the four-byte header, the address and a two-byte port: 4 + 4 + 2 = 10 for IPv4, 4 +
// 16 + 2 = 22 for IPv6, and 4 + 1 + n + 2 for a domain of n bytes, so "localhost" gives 16. The
// port is read high byte first: 0x1f, 0x90 is 31 * 256 + 144 = 8080. Unlike a CONNECT target, a
// domain keeps its case and port 0 is accepted.
TEST(ParseSocks5Request, NamesTheTargetByAddressType) {
  // A domain's length is one byte, so 255 is the longest name a request can carry; its size is 4 +
  // 1 + 255 + 2 = 262.
  const std::string long_name(255, 'a');
  // The IPv6 cases fix the text form: "::" replaces the longest run of at least two zero groups,
  // the first one on a tie, and a mapped address comes out as plain IPv4 without brackets. Among
  // the refused names, 0xed 0xa0 0x80 has the layout of a three-byte character but would encode a
  // surrogate, which UTF-8 excludes.
  const RequestCase cases[] = {
      {"IPv4", Cat({Head(0x01), {0x7f, 0, 0, 1, 0x00, 0x50}}), Status::kComplete, "127.0.0.1:80",
       10},
      {"domain", Cat({Head(0x03), {9}, Text("localhost"), {0x01, 0xbb}}), Status::kComplete,
       "localhost:443", 16},
      {"domain kept as sent", Cat({Head(0x03), {12}, Text("Example.COM."), {0x00, 0x50}}),
       Status::kComplete, "Example.COM.:80", 19},
      {"longest domain", Cat({Head(0x03), {255}, Text(long_name), {0x00, 0x50}}), Status::kComplete,
       long_name + ":80", 262},
      {"IPv6 loopback", Cat({Head(0x04), Bytes(15, 0), {1}, {0x1f, 0x90}}), Status::kComplete,
       "[::1]:8080", 22},
      {"IPv6 all zero", Cat({Head(0x04), Bytes(16, 0), {0x00, 0x50}}), Status::kComplete, "[::]:80",
       22},
      {"IPv6 compressed, lower case",
       Cat({Head(0x04), V6({0x2001, 0x0DB8, 0, 0, 0, 0, 0, 0x00AB}), {0x00, 0x50}}),
       Status::kComplete, "[2001:db8::ab]:80", 22},
      {"IPv6 first of equal zero runs",
       Cat({Head(0x04), V6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), {0x00, 0x50}}), Status::kComplete,
       "[2001:db8::1:0:0:1]:80", 22},
      {"IPv6 longest zero run", Cat({Head(0x04), V6({0x2001, 0, 0, 1, 0, 0, 0, 1}), {0x00, 0x50}}),
       Status::kComplete, "[2001:0:0:1::1]:80", 22},
      {"IPv6 single zero group not compressed",
       Cat({Head(0x04), V6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), {0x00, 0x50}}), Status::kComplete,
       "[2001:db8:0:1:1:1:1:1]:80", 22},
      {"IPv6 IPv4-compatible stays hexadecimal",
       Cat({Head(0x04), V6({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), {0x00, 0x50}}), Status::kComplete,
       "[::102:304]:80", 22},
      {"IPv4-mapped IPv6 in dotted decimal",
       Cat({Head(0x04), V6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), {0x01, 0xbb}}),
       Status::kComplete, "192.0.2.1:443", 22},
      {"BIND names like CONNECT", Cat({Head(0x01, 0x02), {10, 0, 0, 1, 0x00, 0x16}}),
       Status::kComplete, "10.0.0.1:22", 10},
      {"UDP ASSOCIATE names like CONNECT", Cat({Head(0x01, 0x03), {10, 0, 0, 1, 0x00, 0x16}}),
       Status::kComplete, "10.0.0.1:22", 10},
      {"port 0", Cat({Head(0x01), {1, 2, 3, 4, 0x00, 0x00}}), Status::kComplete, "1.2.3.4:0", 10},
      {"port 65535", Cat({Head(0x01), {1, 2, 3, 4, 0xff, 0xff}}), Status::kComplete,
       "1.2.3.4:65535", 10},
      // The port follows the address; bytes after the request are the connection's data.
      {"bytes after the request", Cat({Head(0x01), {127, 0, 0, 1, 0x00, 0x50}, Text("GET /")}),
       Status::kComplete, "127.0.0.1:80", 10},
      {"empty", {}, Status::kNeedMore, ""},
      {"header only", Head(0x01), Status::kNeedMore, ""},
      {"five bytes", Cat({Head(0x01), {127}}), Status::kNeedMore, ""},
      {"IPv4 without its port", Cat({Head(0x01), {127, 0, 0, 1, 0x00}}), Status::kNeedMore, ""},
      {"domain cut short", Cat({Head(0x03), {9}, Text("localh")}), Status::kNeedMore, ""},
      {"domain without its port", Cat({Head(0x03), {9}, Text("localhost"), {0x01}}),
       Status::kNeedMore, ""},
      {"IPv6 cut short", Cat({Head(0x04), Bytes(16, 0), {0x00}}), Status::kNeedMore, ""},
      {"unknown address type", Cat({Head(0x05), Bytes(8, 0)}), Status::kBad, "", 0,
       "socks5 request with unsupported address type 0x05"},
      {"address type zero", Cat({Head(0x00), Bytes(8, 0)}), Status::kBad, "", 0,
       "socks5 request with unsupported address type 0x00"},
      {"empty domain", Cat({Head(0x03), {0}, {0x00, 0x50}}), Status::kBad, "", 0,
       "socks5 request with an empty domain name"},
      // The name goes into a text message of the tunnel, which must be UTF-8.
      {"UTF-8 domain", Cat({Head(0x03), {6}, Text("\xc3\xa9t\xc3\xa9"), Text("x"), {0x00, 0x50}}),
       Status::kComplete, "\xc3\xa9t\xc3\xa9x:80", 13},
      {"domain not UTF-8", Cat({Head(0x03), {4}, {0xff, 0xfe, 'a', 'b'}, {0x00, 0x50}}),
       Status::kBad, "", 0, "socks5 request with a domain name that is not valid UTF-8"},
      {"domain with a surrogate half", Cat({Head(0x03), {3}, {0xed, 0xa0, 0x80}, {0x00, 0x50}}),
       Status::kBad, "", 0, "socks5 request with a domain name that is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    // The trace adds the case name to a failure of any check in this pass, since the checks
    // themselves print only values.
    SCOPED_TRACE(c.name);
    const Socks5Request r = ParseSocks5Request(c.bytes);
    EXPECT_EQ(r.status, c.status);
    // The address and size are compared only for a complete request; a case that needs more bytes
    // fixes nothing but the status.
    if (c.status == Status::kComplete) {
      EXPECT_EQ(r.addr, c.addr);
      EXPECT_EQ(r.size, c.size);
    }
    // The whole error text is compared, including the address type in two hex digits. The address
    // must stay empty, so a refused request leaves no partly built target behind.
    if (c.status == Status::kBad) {
      EXPECT_EQ(r.err.text, c.err);
      EXPECT_TRUE(r.addr.empty());
    }
  }
}

// The version byte alone is not enough to decide, and a first byte other than 5 is refused however
// many bytes follow. The text of kNotSocks is fixed here as well, so rewording it breaks this
// test.
TEST(Socks5Codec, RecognisesVersionFiveWithAtLeastTwoBytes) {
  EXPECT_FALSE(IsSocks5(Bytes{}));
  EXPECT_FALSE(IsSocks5(Bytes{0x05}));
  EXPECT_TRUE(IsSocks5(Bytes{0x05, 0x01}));
  EXPECT_TRUE(IsSocks5(Bytes{0x05, 0x01, 0x02}));  // any method is answered 05 00
  EXPECT_FALSE(IsSocks5(Bytes{0x04, 0x01, 0x00}));
  EXPECT_FALSE(IsSocks5(Text("CONNECT x:443 HTTP/1.1\r\n")));
  EXPECT_EQ(kNotSocks, "not a socks protocol");
}

// The code is the second byte, so two bytes are enough to see a refusal and the rest of the reply
// need not have arrived. The version is checked too: 0x48, 0x54 is "HT", whose second byte is not
// zero, yet it is no refusal. False therefore does not prove that the target was accepted.
TEST(Socks5Codec, AReplyWithANonZeroCodeRefusesTheTarget) {
  EXPECT_FALSE(Socks5ReplyRefuses(Bytes{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(Socks5ReplyRefuses(Bytes{0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));  // refused
  EXPECT_TRUE(Socks5ReplyRefuses(Bytes{0x05, 0x01}));                              // failure
  EXPECT_FALSE(Socks5ReplyRefuses(Bytes{0x05}));
  EXPECT_FALSE(Socks5ReplyRefuses(Bytes{0x48, 0x54}));  // not a SOCKS5 reply
}

TEST(Socks5Codec, AnAnswerTakenWholeIsAcceptedWithItsSizeOrRefused) {
  using Kind = tunnel::AnswerVerdict::Kind;
  struct Case {
    const char* name;
    Bytes reply;
    Kind kind;
    std::size_t size;
  } cases[] = {
      {"IPv4 success", {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}, Kind::accepted, 10},
      {"IPv4 success and more", {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 'x'}, Kind::accepted,
       10},
      {"IPv6 success", Cat({Head(0x04, 0x00), Bytes(18, 0)}), Kind::accepted, 22},
      {"domain success", {0x05, 0x00, 0x00, 0x03, 0x01, 'h', 0x00, 0x50}, Kind::accepted, 8},
      {"domain cut", {0x05, 0x00, 0x00, 0x03, 0x01, 'h', 0x00}, Kind::incomplete, 0},
      {"IPv4 cut", {0x05, 0x00, 0x00, 0x01, 0, 0}, Kind::incomplete, 0},
      {"version only", {0x05}, Kind::incomplete, 0},
      {"nothing yet", {}, Kind::incomplete, 0},
      {"connection refused", {0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}, Kind::refused, 0},
      {"failure, cut", {0x05, 0x01}, Kind::refused, 0},
      {"not SOCKS5", {'H', 'T', 'T', 'P'}, Kind::refused, 0},
      {"unknown address type", {0x05, 0x00, 0x00, 0x02, 0, 0, 0, 0, 0, 0}, Kind::refused, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verdict = Socks5Answer(c.reply);
    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_EQ(verdict.size, c.size);
  }
}

}  // namespace
}  // namespace vantrel::proxy

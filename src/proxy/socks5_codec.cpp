// SOCKS5 handshake codec.
#include "proxy/socks5_codec.hpp"

#include "common/utf8.hpp"
#include "proxy/http_utils.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace vantrel::proxy {

namespace asio = boost::asio;

namespace {

// Decodes SOCKS5 handshake bytes from the caller's buffer and keeps no state between calls. A
// message that is still cut short is parsed again from its first byte once the caller has appended
// more. The sizes reported for the greeting and the request tell the caller how many bytes to drop
// from the front before going on.
constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kAtypIPv4 = 0x01;
constexpr std::uint8_t kAtypDomain = 0x03;
constexpr std::uint8_t kAtypIPv6 = 0x04;

// RFC 5952 text: lower-case groups without leading zeros, the longest run of two
// or more zero groups (the first of equal runs) as "::". The system formatter
// writes IPv4-compatible addresses (::a.b.c.d) in dotted form, which RFC 5952
// keeps for mapped addresses only; those are written as plain dotted decimal.
std::string Ipv6Text(std::span<const std::uint8_t, 16> b) {
  asio::ip::address_v6::bytes_type bytes;
  std::copy(b.begin(), b.end(), bytes.begin());
  const asio::ip::address_v6 v6(bytes);
  // The mapped test must come first: make_address_v4 throws for an address that is not mapped.
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly greater keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i steps over the last group of the run.
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace

bool IsSocks5(std::span<const std::uint8_t> first) {
  return first.size() >= 2 && first[0] == kVersion;
}

std::size_t Socks5GreetingSize(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return 0;
  // 05 02 00 02 gives 2 + 2 = 4; a count of zero gives a complete greeting of 2.
  const std::size_t size = 2 + std::size_t{bytes[1]};
  return bytes.size() >= size ? size : 0;
}

Socks5Request ParseSocks5Request(std::span<const std::uint8_t> b) {
  using Status = Socks5Request::Status;
  Socks5Request r;
  // Five bytes make both the address type b[3] and a domain's length byte b[4] readable below.
  if (b.size() < 5) return r;
  std::string host;
  std::size_t addr_end = 0;
  switch (b[3]) {
    case kAtypIPv4: {
      addr_end = 4 + 4;
      if (b.size() < addr_end + 2) return r;
      host = asio::ip::address_v4({b[4], b[5], b[6], b[7]}).to_string();
      break;
    }
    case kAtypDomain: {
      const std::size_t len = b[4];
      // A length of 11 puts the port at offset 16 and makes the request 18 bytes.
      addr_end = 5 + len;
      if (b.size() < addr_end + 2) return r;
      if (len == 0) {
        r.status = Status::kBad;
        r.err = Failure::Text("socks5 request with an empty domain name");
        return r;
      }
      host.assign(reinterpret_cast<const char*>(b.data() + 5), len);
      if (!utf8::Valid(host)) {
        r.status = Status::kBad;
        r.err = Failure::Text("socks5 request with a domain name that is not valid UTF-8");
        return r;
      }
      break;
    }
    case kAtypIPv6: {
      addr_end = 4 + 16;
      if (b.size() < addr_end + 2) return r;
      // The size check above guarantees the 20 bytes this fixed-size subspan requires.
      host = Ipv6Text(b.subspan<4, 16>());
      break;
    }
    // An unknown type gives no address length, so waiting for more bytes could not help.
    default:
      r.status = Status::kBad;
      r.err =
          Failure::Text(fmt::format("socks5 request with unsupported address type 0x{:02x}", b[3]));
      return r;
  }
  // Bytes 01 BB give 256 + 187 = 443.
  const unsigned port = (unsigned{b[addr_end]} << 8) | b[addr_end + 1];
  r.status = Status::kComplete;
  r.addr = JoinHostPort(host, std::to_string(port));
  r.size = addr_end + 2;
  return r;
}

// False does not prove success: a reply shorter than two bytes or with another version also gives
// false.
bool Socks5ReplyRefuses(std::span<const std::uint8_t> reply) {
  // VER REP RSV ...: REP 0 is success.
  return reply.size() >= 2 && reply[0] == 0x05 && reply[1] != 0x00;
}

tunnel::AnswerVerdict Socks5Answer(std::span<const std::uint8_t> reply) {
  using Kind = tunnel::AnswerVerdict::Kind;
  if (reply.size() >= 1 && reply[0] != 0x05) return {Kind::refused};
  if (reply.size() >= 2 && reply[1] != 0x00) return {Kind::refused};
  if (reply.size() < 5) return {Kind::incomplete};
  std::size_t addr = 0;
  switch (reply[3]) {
    case 0x01: addr = 4; break;
    case 0x04: addr = 16; break;
    case 0x03: addr = 1 + std::size_t{reply[4]}; break;
    default: return {Kind::refused};
  }
  const std::size_t size = 4 + addr + 2;
  if (reply.size() < size) return {Kind::incomplete};
  return {Kind::accepted, size};
}

}  // namespace vantrel::proxy

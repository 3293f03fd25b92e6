// The SOCKS5 handshake bytes (RFC 1928), parsed without I/O: version 5,
// address types IPv4, domain name and IPv6; the command is not examined.
//
//   greeting  VER(05) NMETHODS METHODS[NMETHODS]
//   request   VER CMD RSV ATYP ADDR PORT(2, big-endian)
//             ATYP 01: 4 bytes, 03: LEN + LEN bytes, 04: 16 bytes
#pragma once

#include "common/failure.hpp"
#include "tunnel/answer_verdict.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vantrel::proxy {

// Whether the first bytes of a connection open a SOCKS5 greeting (at least two bytes).
bool IsSocks5(std::span<const std::uint8_t> first);

// Size of the whole greeting in `bytes`, or 0 when more bytes are needed.
std::size_t Socks5GreetingSize(std::span<const std::uint8_t> bytes);

struct Socks5Request {
  enum class Status { kComplete, kNeedMore, kBad } status = Status::kNeedMore;
  std::string addr;      // the target, host:port by the join rule
  std::size_t size = 0;  // bytes of the request
  Failure err;           // why a request is bad (with Status::kBad)
};
// Parses a request from the front of `bytes`.
Socks5Request ParseSocks5Request(std::span<const std::uint8_t> bytes);

// Whether a server's reply to a request (VER REP ...) reports a failure.
bool Socks5ReplyRefuses(std::span<const std::uint8_t> reply);

// A server's reply taken whole (VER REP RSV ATYP ADDR PORT): accepted with its
// size when REP is 0, refused for any other code, version or address type.
tunnel::AnswerVerdict Socks5Answer(std::span<const std::uint8_t> reply);

}  // namespace vantrel::proxy

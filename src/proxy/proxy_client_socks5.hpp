// The SOCKS5 front end (RFC 1928): version 5, method "no authentication"
// (always selected), address types IPv4, domain name and IPv6; the command is
// not examined. It writes only the method selection 05 00; the reply to the
// request comes from the server as relayed bytes.
//
//   greeting  VER(05) NMETHODS METHODS[NMETHODS]
//   request   VER CMD RSV ATYP ADDR PORT(2, big-endian)
//             ATYP 01: 4 bytes, 03: LEN + LEN bytes, 04: 16 bytes
#pragma once

#include "proxy/vantrel_client.hpp"

#include <cstddef>
#include <span>
#include <string>

namespace vantrel::wss {

// "not a socks protocol"
const Error& ErrNotSocks();

// Size of the whole greeting in `bytes`, or 0 when more bytes are needed.
std::size_t Socks5GreetingSize(std::span<const std::uint8_t> bytes);

struct Socks5Request {
  enum class Status { kComplete, kNeedMore, kBad } status = Status::kNeedMore;
  std::string addr;       // the target, host:port by the join rule
  std::size_t size = 0;   // bytes of the request
  Error err;              // why a request is bad
};
// Parses a request from the front of `bytes`.
Socks5Request ParseSocks5Request(std::span<const std::uint8_t> bytes);

class Socks5Client final : public ProxyInterface {
 public:
  std::optional<std::vector<std::uint8_t>> EstablishData(
      std::span<const std::uint8_t> first) const override;
  boost::asio::awaitable<Result<ProxyRequest>> ParseHeader(
      boost::asio::ip::tcp::socket& conn, std::vector<std::uint8_t> first) const override;
  std::int64_t ProxyType() const override;
  bool Trigger(std::span<const std::uint8_t> first) const override;
};

}  // namespace vantrel::wss

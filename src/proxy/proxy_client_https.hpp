// The HTTP CONNECT front end on the SOCKS5 address (when the HTTP proxy is on).
// It reads the request's header block and names the target; it writes
// nothing: the answer to CONNECT comes from the server as relayed bytes.
#pragma once

#include "proxy/vantrel_client.hpp"

#include <string_view>

namespace vantrel::wss {

// The target address named by a CONNECT request's first line ("METHOD TARGET
// VERSION", blank separated; further words ignored).
Result<std::string> ParseConnectLine(std::string_view line);

class HttpsClient final : public ProxyInterface {
 public:
  std::optional<std::vector<std::uint8_t>> EstablishData(
      std::span<const std::uint8_t> first) const override;
  boost::asio::awaitable<Result<ProxyRequest>> ParseHeader(
      boost::asio::ip::tcp::socket& conn, std::vector<std::uint8_t> first) const override;
  std::int64_t ProxyType() const override;
  bool Trigger(std::span<const std::uint8_t> first) const override;
};

}  // namespace vantrel::wss

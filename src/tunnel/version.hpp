// The version record both ends send first on a new tunnel, without envelope:
//   {"version":"0.5.0-rc.3","comp_version":0,"version_code":4,"status_page":false}\n
#pragma once

#include "common/context.hpp"
#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::wss {

class ConcurrentWebSocket;

struct VersionNeg {
  std::string Version;
  std::uint64_t CompVersion = 0;
  std::uint64_t VersionCode = 0;
  bool EnableStatusPage = false;
};

// The client's own record.
inline constexpr std::string_view kVersion = "0.5.0-rc.3";
inline constexpr std::uint64_t kCompVersion = 0;
inline constexpr std::uint64_t kVersionCode = 4;
VersionNeg ClientVersion();

std::string EncodeVersion(const VersionNeg& v);
// Decodes a record: extra keys ignored, missing ones zero; nullopt for anything
// that is not a JSON object of this shape.
std::optional<VersionNeg> DecodeVersion(std::string_view text);

// Sends the client's record, then reads and decodes the server's, all under
// `ctx`. A record that does not decode closes the WebSocket with status 1007
// and reason "failed to unmarshal JSON".
boost::asio::awaitable<Result<VersionNeg>> ExchangeVersion(const Context& ctx,
                                                           ConcurrentWebSocket& ws);

}  // namespace vantrel::wss

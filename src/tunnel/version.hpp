// The version record both ends send first on a new tunnel, without envelope:
//   {"version":"0.5.0-rc.3","comp_version":0,"version_code":4,"status_page":false}\n
#pragma once


#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::tunnel {

class TunnelSocket;

struct VersionRecord {
  std::string version;
  std::uint64_t comp_version = 0;
  std::uint64_t version_code = 0;
  bool enable_status_page = false;
};

// The client's own record.
inline constexpr std::string_view kVersion = "0.5.0-rc.3";
inline constexpr std::uint64_t kCompVersion = 0;
inline constexpr std::uint64_t kVersionCode = 4;
VersionRecord ClientVersion();

std::string EncodeVersion(const VersionRecord& v);
// Decodes a record: extra keys ignored, missing ones zero; nullopt for anything
// that is not a JSON object of this shape.
std::optional<VersionRecord> DecodeVersion(std::string_view text);

// Sends the client's record, then reads and decodes the server's, all within
// `limit` (past it the WebSocket is closed with status 1008 and the exchange
// fails with Errc::timed_out). A record that does not decode closes the
// WebSocket with status 1007 and reason "failed to unmarshal JSON".
boost::asio::awaitable<boost::system::result<VersionRecord>> ExchangeVersion(
    TunnelSocket& ws, std::chrono::steady_clock::duration limit);

}  // namespace vantrel::tunnel

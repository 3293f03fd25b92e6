// VersionCheckPlugin: the version-check plug-in.
//
// Judges the server's version record with the numeric rule of the tunnel protocol: the server is
// compatible when its compatible version code is at most our version code and its version code
// at least ours. While registered it replaces the client's built-in check.
#pragma once

#include "client/client_plugin.hpp"
#include "common/failure.hpp"
#include "tunnel/version.hpp"

#include <string_view>

namespace vantrel::plugins::ver {

inline constexpr std::string_view kErrIncompatible =
    "incompatible protocol version of client and server";

class VersionCheckPlugin final : public client::VersionPlugin {
 public:
  // Logs the server's record ("server version"); accepts a compatible server (warning "different
  // versions of client and server vantrel." when its version text differs from ours) and refuses
  // any other with kErrIncompatible after logging our own record ("client version"). Stateless.
  Outcome<void> OnServerVersion(tunnel::VersionRecord server) override;
};

}  // namespace vantrel::plugins::ver

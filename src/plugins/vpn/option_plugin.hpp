// The texts of the gateway plug-in's hooks (GatewayPlugin::OnOptionSet and
// GatewayPlugin::BeforeRequest, declared in vpn.hpp and defined in option_plugin.cpp).
#pragma once

#include "plugins/vpn/vpn.hpp"

#include <string_view>

namespace vantrel::plugins::vpn {

inline constexpr std::string_view kUsernamePrompt = "Enter username: ";
inline constexpr std::string_view kPasswordPrompt = "Enter Password: ";
// Context put before the cause's text.
inline constexpr std::string_view kErrReadUsername = "error while reading username, ";
inline constexpr std::string_view kErrParsePassword = "error while parsing password, ";
inline constexpr std::string_view kErrVpnLogin = "error vpn login: ";
// A missing credential where no terminal may be asked (GatewayPlugin::prompt_on_terminal unset).
inline constexpr std::string_view kErrNoUsername = "VPN is enabled but the user name is empty";
inline constexpr std::string_view kErrNoPassword = "VPN is enabled but the password is empty";
// Info log after the rewrite: the gateway URL (a password in it shown as "xxxxx") and the scheme.
inline constexpr std::string_view kRealUrlFormat = "real url: {}, ssl enabled:{}";

}  // namespace vantrel::plugins::vpn

// Proxy authentication: the one user name and password the local proxies
// accept when sharing is set up, and the checks each front end calls.
//
// SOCKS5 uses the user name/password method of RFC 1929; CONNECT and the plain
// HTTP proxy use "Proxy-Authorization: Basic" (RFC 7617). Credentials are
// compared in constant time and never logged.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantrel::proxy {

struct ProxyAuth {
  std::string User;
  std::string Password;
};

}  // namespace vantrel::proxy

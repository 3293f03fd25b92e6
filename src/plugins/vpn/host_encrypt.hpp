// Gateway URL form and host-name encryption for the WebVPN gateway plug-in.
//
// The gateway is dialled in place of the vantrel server and learns the real destination from the
// first path segments: "/<scheme>[-<port>]/<host>" followed by the server's own path. The host
// segment is either the clear host name or, with host encryption, the hexadecimal IV followed by
// the hexadecimal AES-CFB ciphertext of the host name under a key shared with the gateway.
#pragma once

#include "common/failure.hpp"

#include <boost/url/url.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::plugins::vpn {

// Environment variable holding the host-encryption key (raw text, 16, 24 or 32 bytes).
inline constexpr std::string_view kHostEncryptKeyEnv = "VANTREL_VPN_HOST_KEY";
// The key the gateway uses unless configured otherwise.
inline constexpr std::string_view kDefaultHostEncryptKey = "mossgardenkitel!";

// AES in CFB mode with full 128-bit feedback; the IV is the first 16 bytes of `key`.
struct AesEncrypt {
  std::vector<std::uint8_t> key;

  // The ciphertext of `text`, exactly as long as `text` (no padding). A key of a length other
  // than 16, 24 or 32 bytes gives an error and no bytes.
  Outcome<std::vector<std::uint8_t>> Encrypt(std::string_view text) const;
};

// The effective host-encryption key: the value of VANTREL_VPN_HOST_KEY when set, else the default.
// The value is not checked here; VpnUrl refuses one of an unusable length.
std::string HostEncryptKey();

// Rewrites the vantrel server URL `u` in place into the gateway form for gateway host
// `target_vpn` (host with optional port, used unchanged). The outer scheme becomes wss/ws for a
// ws/wss server URL and https/http otherwise, following `ssl_enabled`; user info, query and
// fragment are kept. Fails, leaving `u` unchanged, when the server host has a colon but no
// host:port form (e.g. "[::1]", or an IPv6 address without brackets), when `target_vpn` is not a
// usable host[:port], or, with `host_encrypt`, when the configured key has an unusable length.
Outcome<void> VpnUrl(bool host_encrypt, std::string_view target_vpn, bool ssl_enabled,
                     boost::urls::url& u);

}  // namespace vantrel::plugins::vpn

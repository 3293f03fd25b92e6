// Gateway URL rewrite and AES-CFB host-name encryption.
//
// Gateway path layout, one segment each:
//
//   "/" scheme ["-" port] "/" host-segment old-path ["/"]
//
//   host-segment = host name in clear
//                | hex(IV, 16 bytes) hex(AES-CFB(host name)), no separator, lower case
#include "plugins/vpn/host_encrypt.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

namespace vantrel::plugins::vpn {
namespace {

constexpr std::size_t kIvSize = 16;

constexpr std::string_view kSplitHostError = "cannot split host and port of \"{}\": {}";
constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";
constexpr std::string_view kMissingBracket = "missing ']' in address";
constexpr std::string_view kUnexpectedOpen = "unexpected '[' in address";
constexpr std::string_view kUnexpectedClose = "unexpected ']' in address";
constexpr std::string_view kInvalidPort = "invalid port";
constexpr std::string_view kBadKeySizeError = "invalid AES key size {}";
constexpr std::string_view kCipherError = "AES-CFB encryption failed";
constexpr std::string_view kBadKeySettingError =
    "invalid host-encryption key in {}: it must be 16, 24 or 32 bytes, got {}";
constexpr std::string_view kBadGatewayError = "invalid gateway host \"{}\": {}";
constexpr std::string_view kEmptyGateway = "empty";
constexpr std::string_view kUserInfoNotAllowed = "user information is not allowed";
constexpr std::string_view kRewriteError = "cannot rewrite URL for the gateway: ";

bool ValidKeySize(std::size_t n) { return n == 16 || n == 24 || n == 32; }

const EVP_CIPHER* CfbCipher(std::size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_cfb128();
    case 24:
      return EVP_aes_192_cfb128();
    case 32:
      return EVP_aes_256_cfb128();
    default:
      return nullptr;
  }
}

bool IsDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void AppendHex(std::string& out, const std::uint8_t* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
}

struct HostPort {
  std::string_view name;
  std::string_view port;
};

// Splits "name:port" or "[name]:port" at the last colon, stripping the brackets of an IP
// literal. The port is not checked. Fails for text without that shape.
Outcome<HostPort> SplitHostPort(std::string_view hostport) {
  const auto fail = [hostport](std::string_view why) {
    return Failure::Text(fmt::format(kSplitHostError, hostport, why));
  };
  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail(kMissingPort);

  HostPort out;
  std::size_t open_from = 0;   // no '[' may follow this position
  std::size_t close_from = 0;  // no ']' may follow this position
  if (hostport.front() == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail(kMissingBracket);
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    if (end + 1 != colon) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    out.name = hostport.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    out.name = hostport.substr(0, colon);
    if (out.name.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hostport.find('[', open_from) != std::string_view::npos) return fail(kUnexpectedOpen);
  if (hostport.find(']', close_from) != std::string_view::npos) return fail(kUnexpectedClose);
  out.port = hostport.substr(colon + 1);
  return out;
}

// The server's host[:port] as written. The URL parser ends an authority at a colon that is not
// followed by a port ("ws://2001:db8::1/" reads as host "2001", an empty port and the path
// "db8::1/"); such an authority is taken up to the path's first "/", as the user wrote it, and
// refused (it has no host:port form).
Outcome<std::string_view> ServerHostPort(const boost::urls::url& u) {
  const std::string_view host = u.encoded_host_and_port();
  const std::string_view path = u.encoded_path();
  if (!u.has_authority() || path.empty() || path.front() == '/') return host;
  const std::string_view buffer = u.buffer();
  const std::size_t from = static_cast<std::size_t>(host.data() - buffer.data());
  const std::size_t to = static_cast<std::size_t>(path.data() - buffer.data()) +
                         std::min(path.find('/'), path.size());
  const std::string_view written = buffer.substr(from, to - from);
  auto split = SplitHostPort(written);
  if (!split) return std::move(split).error();
  return Failure::Text(fmt::format(kSplitHostError, written, kInvalidPort));
}

// The host name as bytes: percent-escapes of the URL's host text are decoded, so the name is
// written into the (decoded) path once, not escaped twice.
std::string DecodeHostName(std::string_view encoded) {
  auto pct = boost::urls::make_pct_string_view(encoded);
  if (!pct) return std::string(encoded);
  return pct->decode();
}

// "wss", "wss-8443", "ws-443", ...: a scheme's own default port is left out; schemes other than
// the two families carry no port.
std::string SchemeSegment(const std::string& scheme, std::string_view port) {
  const bool secure = scheme == "wss" || scheme == "https";
  const bool plain = scheme == "ws" || scheme == "http";
  if (port.empty() || (secure && port == "443") || (plain && port == "80") || !(secure || plain)) {
    return scheme;
  }
  return scheme + "-" + std::string(port);
}

// The gateway host as an authority without user info; refuses text that cannot stand there.
std::optional<Failure> CheckGatewayHost(std::string_view target_vpn) {
  if (target_vpn.empty()) {
    return Failure::Text(fmt::format(kBadGatewayError, target_vpn, kEmptyGateway));
  }
  auto parsed = boost::urls::parse_authority(target_vpn);
  if (!parsed) {
    return Failure::Text(fmt::format(kBadGatewayError, target_vpn, parsed.error().message()));
  }
  if (parsed->has_userinfo()) {
    return Failure::Text(fmt::format(kBadGatewayError, target_vpn, kUserInfoNotAllowed));
  }
  return {};
}

}  // namespace

Outcome<std::vector<std::uint8_t>> AesEncrypt::Encrypt(std::string_view text) const {
  const EVP_CIPHER* cipher = CfbCipher(key.size());
  if (cipher == nullptr) {
    return Failure::Text(fmt::format(kBadKeySizeError, key.size()));
  }
  const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), key.data()) != 1) {
    return Failure::Text(std::string(kCipherError));
  }
  std::vector<std::uint8_t> out(text.size());
  // CFB is a stream mode: one update turns n bytes into n bytes and the final call adds none.
  std::size_t done = 0;
  while (done < text.size()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(text.size() - done, 1 << 30));
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data() + done, &written,
                          reinterpret_cast<const unsigned char*>(text.data()) + done, chunk) != 1 ||
        written != chunk) {
      return Failure::Text(std::string(kCipherError));
    }
    done += static_cast<std::size_t>(chunk);
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + done, &tail) != 1 || tail != 0) {
    return Failure::Text(std::string(kCipherError));
  }
  return out;
}

std::string HostEncryptKey() {
  const std::string name(kHostEncryptKeyEnv);
  if (const char* value = std::getenv(name.c_str()); value != nullptr) return value;
  return std::string(kDefaultHostEncryptKey);
}

Outcome<void> VpnUrl(bool host_encrypt, std::string_view target_vpn, bool ssl_enabled,
                     boost::urls::url& u) {
  try {
    auto written = ServerHostPort(u);
    if (!written) return std::move(written).error();
    const std::string_view host = *written;
    const std::string scheme = ToLower(u.scheme());

    std::string_view port;
    if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      if (IsDigits(host.substr(colon + 1))) port = host.substr(colon + 1);
    }

    std::string_view name = host;
    if (host.find(':') != std::string_view::npos) {
      auto split = SplitHostPort(host);
      if (!split) return std::move(split).error();
      name = split->name;
    }
    const std::string host_name = DecodeHostName(name);

    if (auto refused = CheckGatewayHost(target_vpn)) return *std::move(refused);

    // Appended piece by piece: GCC 12 at -O3 misreads `"/" + std::string` as an overflowing copy.
    std::string path = "/";
    path += SchemeSegment(scheme, port);
    path += '/';
    if (host_encrypt) {
      const std::string key = HostEncryptKey();
      if (!ValidKeySize(key.size())) {
        return Failure::Text(fmt::format(kBadKeySettingError, kHostEncryptKeyEnv, key.size()));
      }
      const AesEncrypt aes{std::vector<std::uint8_t>(key.begin(), key.end())};
      auto sealed = aes.Encrypt(host_name);
      if (!sealed) return std::move(sealed).error();
      AppendHex(path, aes.key.data(), kIvSize);
      AppendHex(path, sealed->data(), sealed->size());
    } else {
      path += host_name;
    }
    path += u.path();
    if (path.back() != '/') path.push_back('/');

    // Built on a copy so that `u` stays as it was should anything below fail.
    boost::urls::url out = u;
    std::string authority;
    if (out.has_userinfo()) authority.append(out.encoded_userinfo()).push_back('@');
    authority.append(target_vpn);
    out.set_encoded_authority(authority);
    out.set_path(path);
    const bool websocket = scheme == "wss" || scheme == "ws";
    if (websocket) {
      out.set_scheme(ssl_enabled ? "wss" : "ws");
    } else {
      out.set_scheme(ssl_enabled ? "https" : "http");
    }
    u = std::move(out);
    return {};
  } catch (const std::exception& e) {
    return Failure::Text(std::string(kRewriteError) + e.what());
  }
}

}  // namespace vantrel::plugins::vpn

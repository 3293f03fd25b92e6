// Proxy authentication.
#include "proxy/proxy_auth.hpp"

#include "common/base64.hpp"
#include "common/log.hpp"
#include "net/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cctype>

namespace vantrel::proxy {

namespace asio = boost::asio;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 1024;
constexpr std::uint8_t kUserPasswordVersion = 0x01;
constexpr std::uint8_t kSelectUserPassword[] = {0x05, kSocks5UserPassword};
constexpr std::uint8_t kNoAcceptableMethod[] = {0x05, 0xFF};
constexpr std::uint8_t kAuthSucceeded[] = {kUserPasswordVersion, 0x00};
constexpr std::uint8_t kAuthFailed[] = {kUserPasswordVersion, 0x01};

using Digest = std::array<unsigned char, 32>;

// SHA-256 of `text`: equal-sized values to compare, whatever the lengths given.
Digest Hash(std::string_view text) {
  Digest out{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &size, EVP_sha256(), nullptr);
  return out;
}

bool SameText(std::string_view a, std::string_view b) {
  const Digest x = Hash(a);
  const Digest y = Hash(b);
  return CRYPTO_memcmp(x.data(), y.data(), x.size()) == 0;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Whether a Proxy-Authorization value is "Basic <token>" with the credentials.
bool BasicValueAuthorizes(const ProxyAuth& auth, std::string_view value) {
  value = Trim(value);
  constexpr std::string_view kScheme = "basic ";
  if (!StartsWithNoCase(value, kScheme)) return false;
  const auto decoded = base64::Decode(Trim(value.substr(kScheme.size())));
  if (!decoded) return false;
  const std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  return CredentialsMatch(auth, text.substr(0, colon), text.substr(colon + 1));
}

std::string PeerOf(const asio::ip::tcp::socket& conn) {
  boost::system::error_code ec;
  const auto peer = conn.remote_endpoint(ec);
  if (ec) return "unknown";
  const auto address = peer.address();
  return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
         std::to_string(peer.port());
}

void LogRefused(const asio::ip::tcp::socket& conn, std::string_view proxy) {
  log::Info(kAuthRefused, {log::F("peer", PeerOf(conn)), log::F("proxy", proxy)});
}

asio::awaitable<boost::system::error_code> Write(asio::ip::tcp::socket& conn,
                                                 std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(conn, asio::buffer(bytes), kUseTuple);
  (void)n;
  co_return ec;
}

}  // namespace

bool CredentialsMatch(const ProxyAuth& auth, std::string_view user, std::string_view password) {
  // Both halves are always compared, so the time does not tell which one was wrong.
  const bool user_ok = SameText(auth.user, user);
  const bool password_ok = SameText(auth.password, password);
  return user_ok & password_ok;
}

UserPasswordRequest ParseUserPasswordRequest(std::span<const std::uint8_t> bytes) {
  using Status = UserPasswordRequest::Status;
  UserPasswordRequest out;
  UserPasswordRequest bad;
  bad.status = Status::kBad;
  if (bytes.empty()) return out;
  if (bytes[0] != kUserPasswordVersion) return bad;
  if (bytes.size() < 2) return out;
  const std::size_t ulen = bytes[1];
  if (bytes.size() < 2 + ulen + 1) return out;
  const std::size_t plen = bytes[2 + ulen];
  if (bytes.size() < 3 + ulen + plen) return out;
  if (ulen == 0 || plen == 0) return bad;
  const auto* text = reinterpret_cast<const char*>(bytes.data());
  return {Status::kComplete, 3 + ulen + plen, std::string_view(text + 2, ulen),
          std::string_view(text + 3 + ulen, plen)};
}

HttpAuth JudgeBasic(const ProxyAuth& auth, std::span<const std::string_view> values) {
  if (values.size() > 1) return HttpAuth::repeated;
  if (values.size() == 1 && BasicValueAuthorizes(auth, values.front())) return HttpAuth::granted;
  return HttpAuth::refused;
}

HttpAuth JudgeHeaderBlock(const ProxyAuth& auth, std::string_view block) {
  std::vector<std::string_view> values;
  // The first line is the request line; the block ends in an empty line.
  auto line_end = block.find('\n');
  while (line_end != std::string_view::npos) {
    block.remove_prefix(line_end + 1);
    line_end = block.find('\n');
    const std::string_view line = block.substr(0, line_end);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = Trim(line.substr(0, colon));
    if (name.size() == kProxyAuthorization.size() &&
        StartsWithNoCase(name, kProxyAuthorization)) {
      values.push_back(line.substr(colon + 1));
    }
  }
  return JudgeBasic(auth, values);
}

asio::awaitable<Outcome<void>> Socks5Authenticate(asio::ip::tcp::socket& conn,
                                                  std::span<const std::uint8_t> methods,
                                                  std::vector<std::uint8_t>& rest,
                                                  const ProxyAuth& auth) {
  using Status = UserPasswordRequest::Status;
  bool offered = false;
  for (const auto method : methods) offered |= method == kSocks5UserPassword;
  if (!offered) {
    LogRefused(conn, "socks5");
    if (auto ec = co_await Write(conn, kNoAcceptableMethod)) co_return Failure(ec);
    co_return Failure(Errc::auth_refused);
  }
  if (auto ec = co_await Write(conn, kSelectUserPassword)) co_return Failure(ec);
  UserPasswordRequest request = ParseUserPasswordRequest(rest);
  while (request.status == Status::kIncomplete) {
    const std::size_t at = rest.size();
    rest.resize(at + kReadSize);
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(rest.data() + at, kReadSize),
                                                  kUseTuple);
    rest.resize(at + n);
    if (ec) co_return Failure(ec);
    request = ParseUserPasswordRequest(rest);
  }
  if (request.status == Status::kBad || !CredentialsMatch(auth, request.user, request.password)) {
    LogRefused(conn, "socks5");
    if (auto ec = co_await Write(conn, kAuthFailed)) co_return Failure(ec);
    co_return Failure(Errc::auth_refused);
  }
  rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(request.size));
  if (auto ec = co_await Write(conn, kAuthSucceeded)) co_return Failure(ec);
  co_return Outcome<void>();
}

asio::awaitable<Failure> RefuseHttp(asio::ip::tcp::socket& conn, HttpAuth why) {
  LogRefused(conn, "http");
  static const std::string repeated = net::ErrorAnswer(net::kBadRequest);
  const std::string_view answer = why == HttpAuth::repeated ? repeated : kProxyAuthRequired;
  co_await asio::async_write(conn, asio::buffer(answer), kUseTuple);
  boost::system::error_code ignored;
  conn.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  co_return Failure(Errc::auth_refused);
}

}  // namespace vantrel::proxy

// Proxy authentication: the one user name and password the local proxies
// accept when the proxy is shared, and the step each front end calls.
//
// SOCKS5 uses the user name/password method 0x02 (RFC 1929):
//
//   greeting   05 N M1..MN          -> 05 02 when some Mi is 02, else 05 FF and close
//   request    01 ULEN UNAME PLEN PASSWD
//   answer     01 00 (go on with the SOCKS5 request) or 01 01 and close
//
// CONNECT and the plain HTTP proxy want one "Proxy-Authorization: Basic
// base64(user:password)" field (RFC 7617) and answer 407 otherwise; a request
// with more than one such field gets 400, since which of them counts is not
// for the proxy to guess (a front proxy may have added one). Credentials
// are compared in constant time; a refusal is logged at info level with the
// peer's address, never with what it sent.
#pragma once

#include "common/failure.hpp"
#include "proxy/errors.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::proxy {

struct ProxyAuth {
  std::string user;
  std::string password;
};

inline constexpr std::uint8_t kSocks5UserPassword = 0x02;
// The answer to a request without valid credentials; the connection closes after it.
inline constexpr std::string_view kProxyAuthRequired =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"vantrel\"\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "\r\n";
inline constexpr std::string_view kProxyAuthorization = "Proxy-Authorization";

// Whether `user` and `password` are the configured ones, in time that does
// not depend on where they differ.
bool CredentialsMatch(const ProxyAuth& auth, std::string_view user, std::string_view password);

// An RFC 1929 request in `bytes`: complete (its size and fields), incomplete,
// or bad (a version other than 01, or an empty user name or password).
struct UserPasswordRequest {
  enum class Status { kIncomplete, kComplete, kBad } status = Status::kIncomplete;
  std::size_t size = 0;
  std::string_view user;
  std::string_view password;
};
UserPasswordRequest ParseUserPasswordRequest(std::span<const std::uint8_t> bytes);

// How the Proxy-Authorization fields of a request stand.
enum class HttpAuth {
  granted,   // one field, with the credentials
  refused,   // none, or one without them: 407
  repeated,  // more than one: 400
};
// The verdict on the Proxy-Authorization `values`, one per field.
HttpAuth JudgeBasic(const ProxyAuth& auth, std::span<const std::string_view> values);
// The same for the Proxy-Authorization lines of a raw request header block.
HttpAuth JudgeHeaderBlock(const ProxyAuth& auth, std::string_view block);

// SOCKS5: answers the greeting (whose methods are `methods`) choosing 0x02 and
// checks the credentials that follow; `rest` holds the bytes after the
// greeting and keeps those after the credentials. Fails with
// Errc::auth_refused after 05 FF or 01 01, else with the I/O error.
boost::asio::awaitable<Outcome<void>> Socks5Authenticate(boost::asio::ip::tcp::socket& conn,
                                                         std::span<const std::uint8_t> methods,
                                                         std::vector<std::uint8_t>& rest,
                                                         const ProxyAuth& auth);

// HTTP: answers 407 on `conn` (400 for `repeated` fields), logs the refusal
// and gives Errc::auth_refused.
boost::asio::awaitable<Failure> RefuseHttp(boost::asio::ip::tcp::socket& conn,
                                           HttpAuth why = HttpAuth::refused);

}  // namespace vantrel::proxy

// The WebVPN gateway login: HTTPS detection, the credential post, the start-page check for a
// login on another device, and the optional logout of that other device.
//
// Exchanges, one after the other on the caller's loop, each with an HTTP client of its own
// (each bounded by exchange_limit, redirects included):
//   GET  http://<host>/                 HTTPS test, no cookies
//   POST <base>/do-login                credentials, redirects never followed
//   GET  <base>/                        start page, with the login cookies
//   POST <base>/do-confirm-login        logout of the other device, with the login cookies
// where <base> is "https://<Host>" once the HTTPS test found HTTPS, else "http://<Host>".
// Certificate checks are skipped only when skip_tls_verify is set (for the last three exchanges,
// only when the gateway is on HTTPS as well).
#pragma once

#include "common/failure.hpp"
#include "net/cookie_jar.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::plugins::vpn {

// "no cookie while auto login to %s " (the login URL; the trailing blank belongs to the text).
inline constexpr std::string_view kNoCookieFormat = "no cookie while auto login to {} ";
inline constexpr std::string_view kSignedInElsewhere =
    "you account have been signed in on other device";
// The HTTPS test follows at most this many redirects.
inline constexpr std::size_t kMaxHttpsTestRedirects = 10;
// How long one exchange with the gateway may take, unless the login is told otherwise.
inline constexpr std::chrono::milliseconds kGatewayExchangeLimit = std::chrono::seconds(30);

// What FindLogoutToken found on a start page.
struct LogoutToken {
  bool found = false;
  std::string token;
};

// One login attempt. Coroutine arguments passed by reference must outlive the coroutine.
struct AutoLogin {
  std::string host;           // gateway host, optionally ":port"
  bool force_logout = false;  // log a login on another device out instead of failing
  bool ssl_enabled = false;   // set by VpnLogin when the gateway answers on HTTPS
  bool skip_tls_verify = false;
  // Bounds each exchange: a gateway that accepts and never answers fails the login with
  // the code net::Errc::exchange_timeout.
  std::chrono::milliseconds exchange_limit = kGatewayExchangeLimit;

  // Logs in and returns the login cookies (those of the login answer's Set-Cookie headers).
  // Fails with the HTTPS test's or an exchange's error, kNoCookieFormat when the answer set no
  // valid cookie, or kSignedInElsewhere when another device is logged in and force_logout is off.
  boost::asio::awaitable<Outcome<std::vector<net::Cookie>>> VpnLogin(
      const std::string& username, const std::string& password);

  // Whether the plain-HTTP root of `host` redirects to a root ("/") on another scheme. Such
  // redirects are followed (up to kMaxHttpsTestRedirects, then "stopped after 10 redirects");
  // any other redirect answer ends the test. Fails on URL or transport errors.
  boost::asio::awaitable<Outcome<bool>> TestHttpsEnabled(const std::string& gateway) const;

  // Fetches the start page with the login cookies; with a logout token on it, fails with
  // kSignedInElsewhere, or with force_logout runs LogoutAccount. A page that cannot be read to
  // its end is searched as far as it came (no token in that part: success).
  boost::asio::awaitable<Outcome<void>> TestConnect(
      const std::string& username, const std::vector<net::Cookie>& cookies) const;

  // Posts logoutOtherToken=<token>&username=<username> to <base>/do-confirm-login with the
  // login cookies; the answer is not looked at. Fails on URL or transport errors.
  boost::asio::awaitable<Outcome<void>> LogoutAccount(
      const std::string& username, const std::string& token,
      const std::vector<net::Cookie>& cookies) const;

  // Finds the first line (lines end at "\n", a "\r" before it dropped; longer lines than 4096
  // bytes come in 4096-byte pieces) matching logoutOtherToken[\s]+=[\s]+'([\w]+) and returns
  // the word the expression captured.
  static LogoutToken FindLogoutToken(std::string_view page);
};

}  // namespace vantrel::plugins::vpn

// An RFC 6265 cookie store (no public-suffix list).
//
// Stores cookies from Set-Cookie header values "as if they had arrived in
// answer to" a request URL, and gives the cookies to send with a request URL
// (domain and host-only matching, path matching, Secure, expiry). Only http,
// https, ws and wss URLs take part; "ws" counts as "http" and "wss" as "https",
// so Secure cookies go over https and wss only. A host that is an IP address
// gets host-only cookies: a Domain attribute other than the address itself
// rejects the cookie, as does a Domain attribute that does not domain-match the
// request host. Thread-safe.
#pragma once

#include <boost/url/url_view.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::net {

// One cookie as parsed from a Set-Cookie header value.
struct Cookie {
  std::string name;
  std::string value;
  std::string domain;  // Domain attribute, without a leading dot; "" when absent
  std::string path;    // Path attribute; "" when absent or not starting with "/"
  // From Max-Age (which wins) or Expires; Max-Age <= 0 gives time_point::min(), a deletion.
  std::optional<std::chrono::system_clock::time_point> expires;
  bool secure = false;
  bool http_only = false;
};

// Parses one Set-Cookie header value; nullopt when it carries no valid name=value pair (no "=",
// an empty name, or a control character in the name or value). Unknown attributes, SameSite
// included, are ignored, and so is an attribute whose value does not parse (e.g. a bad date).
// `now` is the time Max-Age counts from.
std::optional<Cookie> ParseSetCookie(std::string_view header_value,
                                     std::chrono::system_clock::time_point now =
                                         std::chrono::system_clock::now());

class CookieJar {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // An empty store that reads the system clock for expiry.
  CookieJar();
  // An empty store that reads `now` for expiry (and for Max-Age of raw header values).
  explicit CookieJar(Clock now);
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // Stores the cookies as if they had arrived in answer to a request for `request_url`.
  // A cookie with the name, domain and path of a stored one replaces it (keeping its place in
  // the order); an expired one deletes it. Cookies the URL may not set are skipped, and so are
  // names or values that could not be sent back in a Cookie header.
  void SetCookies(boost::urls::url_view request_url, std::span<const Cookie> cookies);
  // The same for raw Set-Cookie header values; values that do not parse are skipped.
  void SetCookieHeaders(boost::urls::url_view request_url, std::span<const std::string> values);
  // The cookies (name and value) to send with a request for `request_url`, in RFC 6265 order:
  // longer paths first, then earlier creation.
  std::vector<Cookie> Cookies(boost::urls::url_view request_url) const;
  // The Cookie header value for a request ("a=1; b=2"), or "" when no cookie applies.
  std::string CookieHeader(boost::urls::url_view request_url) const;

 private:
  struct Entry;
  Clock now_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::uint64_t next_seq_ = 0;  // creation order; replacements keep the old number
};

}  // namespace vantrel::net

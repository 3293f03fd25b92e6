// An HTTP/1.1 client: one exchange at a time, redirects, a cookie jar, a time limit.
//
// Do sends a request on a connection of its own ("Connection: close") made by the
// transport, reads the whole answer and follows redirects: 301, 302 and 303 become GET
// without a body (HEAD stays HEAD), 307 and 308 keep method and body; a relative Location
// is resolved against the request's URL. Before the 11th request of one exchange it stops
// with "stopped after 10 redirects", unless a redirect policy decides otherwise. The jar's
// cookies go with every request of the exchange and every answer's Set-Cookie values are
// stored in it for that answer's URL. Authorization and Cookie headers set by the caller
// are not sent to a host other than the first request's (or one of its subdomains).
// Through an http proxy, https targets are tunnelled with CONNECT and http targets are
// sent to the proxy in absolute form.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.hpp"
#include "net/cookie_jar.hpp"
#include "net/errors.hpp"
#include "net/transport.hpp"

namespace vantrel::net {

// Header fields in order; names compare case-insensitively and may repeat.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  void Add(std::string name, std::string value);
  // Replaces every field named `name` by one with `value`, at the place of the first.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of `name`, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method = "GET";
  boost::urls::url url;
  Headers headers;
  std::string body;
};

struct Response {
  unsigned status = 0;
  std::string reason;
  Headers headers;  // as received, every Set-Cookie included
  std::string body;
  boost::urls::url url;  // the URL this answer came from (the last of the redirects)
  // With HttpClient::keep_partial_body: why the body ends early (it then holds what arrived).
  std::optional<Failure> body_error;
};

// Decides on a redirect: `next` is the request about to be sent, `via` the requests sent so
// far, oldest first. Success follows; Errc::use_last_response stops and makes the redirect
// answer the exchange's answer; any other failure ends the exchange with that failure.
using RedirectPolicy =
    std::function<Outcome<void>(const Request& next, std::span<const Request> via)>;

inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{16} << 20;

class HttpClient {
 public:
  std::shared_ptr<Transport> transport = std::make_shared<Transport>();
  std::shared_ptr<CookieJar> jar;  // may be null: no cookies kept
  RedirectPolicy check_redirect;   // empty: follow up to the default limit
  // Bounds a whole exchange of Do, redirects and body included; zero = no bound.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // An answer body longer than this fails the exchange.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // When set, an answer whose body cannot be read to its end (the connection ends early, the
  // body outgrows max_body_bytes, the time limit passes) is not a failure: it comes back with
  // the bytes read so far and Response::body_error saying why.
  bool keep_partial_body = false;

  // Performs one exchange. Failures read like `Get "http://host/path": <cause>` (a password in
  // the URL shown as "xxxxx"); a timeout has the code Errc::exchange_timeout.
  boost::asio::awaitable<Outcome<Response>> Do(Request request) const;

  // For the WebSocket handshake, which speaks on the connection itself: the transport's Dial
  // under `limit` (the client's own time limit does not apply), the Cookie header value for
  // `target` ("" without a jar or cookies) and storing an answer's Set-Cookie values. ws and wss
  // URLs are looked up in the jar as http and https.
  boost::asio::awaitable<Outcome<Stream>> Dial(boost::urls::url_view target,
                                               Clock::duration limit = kNoTimeLimit) const;
  std::string CookieHeader(boost::urls::url_view target) const;
  void StoreCookies(boost::urls::url_view target, std::span<const std::string> set_cookie) const;
};

}  // namespace vantrel::net

// HTTP/1.1 exchanges over the transport: request writing, answer reading, redirects, cookies.
#include "net/http_client.hpp"

#include "common/redact.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <exception>

// Each co_await stands alone, its result in a local (GCC 12 miscompiles some coroutines
// with co_await inside conditions or return statements).

namespace vantrel::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Runs HTTP/1.1 exchanges as coroutines. HttpClient::Do hands the request to DoExchange, which
// loops over redirects: each turn validates the request, has RoundTrip dial, serialize and read
// one answer, stores that answer's cookies and builds the next request. Each turn dials anew and
// sends "Connection: close". One time limit spans the chain, every step being given what is left
// of it. Failures come back as Outcome values led by the method and redacted URL, and Do gives
// standard exceptions the same form.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTooManyRedirects = "stopped after 10 redirects";
constexpr std::size_t kMaxRedirectRequests = 10;
constexpr std::uint32_t kMaxHeaderBytes = 1u << 20;
constexpr int kMaxInterimAnswers = 5;

// Headers a caller's request carries only to its own host and that host's subdomains.
constexpr std::string_view kHostBoundHeaders[] = {"Authorization", "Www-Authenticate", "Cookie",
                                                  "Cookie2"};
// Headers this client writes itself.
constexpr std::string_view kOwnHeaders[] = {"Host", "Connection", "Content-Length",
                                            "Transfer-Encoding", "Cookie"};

bool EqualFold(std::string_view a, std::string_view b) {
  // The size test must come first, because this form of std::equal reads as many characters of b
  // as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string Describe(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  if (ec == asio::error::operation_aborted) return "operation was canceled";
  if (ec == asio::error::eof || ec == http::error::end_of_stream ||
      ec == http::error::partial_message) {
    return "connection closed before the answer was complete";
  }
  std::string text = ec.message();
  // The text follows a prefix such as "reading answer: ", so it starts in lower case.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool IsToken(std::string_view s) {
  static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           kTokenPunct.find(c) != std::string_view::npos;
  });
}

bool IsFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// "Get", "Post": the method as it leads an error text.
std::string OpName(std::string_view method) {
  std::string op = Lower(method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

std::string Redacted(boost::urls::url_view url) { return RedactUrl(url.buffer()); }

// A failed POST reads as: Post "<redacted url>": <cause>.
Failure UrlError(const Request& req, Failure cause) {
  return std::move(cause).Prefixed(
      fmt::format("{} \"{}\": ", OpName(req.method), Redacted(req.url)));
}

// Returns an empty optional when the request may be sent. DoExchange calls it on every turn, so a
// redirect to another scheme, such as ftp, is refused here before anything is dialed.
std::optional<Failure> Validate(const Request& req) {
  const std::string scheme = Lower(req.url.scheme());
  if (scheme != "http" && scheme != "https") {
    return Failure::Text(
        fmt::format("unsupported protocol scheme \"{}\"", std::string_view(req.url.scheme())));
  }
  if (req.url.encoded_host().empty()) return Failure::Text("no host in request URL");
  if (!IsToken(req.method)) {
    return Failure::Text(fmt::format("invalid method \"{}\"", req.method));
  }
  // Serialize puts names and values into the message as given, so a line break inside one would
  // end the field early and start another.
  for (const auto& f : req.headers.Fields()) {
    if (!IsToken(f.name)) {
      return Failure::Text(fmt::format("invalid header field name \"{}\"", f.name));
    }
    if (!IsFieldValue(f.value)) {
      return Failure::Text(fmt::format("invalid header field value for \"{}\"", f.name));
    }
  }
  return {};
}

bool IsRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Both names must already be lower case. For "api.example.com" under "example.com" the index is 15
// - 11 - 1 = 3, a dot, so it matches; for "notexample.com" it is 2, a "t", so it does not. The
// size test keeps the index from wrapping below zero.
bool IsDomainOrSubdomain(const std::string& host, const std::string& parent) {
  if (host == parent) return true;
  if (host.find(':') != std::string::npos) return false;  // an IPv6 literal has no subdomains
  return host.size() > parent.size() && host.ends_with(parent) &&
         host[host.size() - parent.size() - 1] == '.';
}

// The request for a redirect answer of `status` to `prev` pointing at `location`.
Outcome<Request> Redirected(const Request& prev, unsigned status, const std::string& location,
                            const std::string& first_host) {
  // Accepts relative references as well as full URLs; a relative one is resolved against the URL
  // that gave the redirect.
  auto ref = boost::urls::parse_uri_reference(location);
  if (!ref) {
    return Failure::Text(fmt::format("failed to parse Location header \"{}\": {}", location,
                                     ref.error().message()));
  }
  Request next;
  if (auto resolved = boost::urls::resolve(prev.url, *ref, next.url); !resolved) {
    return Failure::Text(fmt::format("failed to resolve Location header \"{}\": {}", location,
                                     resolved.error().message()));
  }
  // Boost 1.81's resolve() keeps the decoded length of the path from before its dot segments
  // were removed ("../up" leaves /up with the length of /a/../up), so decoded views of the
  // result would read past it. Parsing the resolved text again gives consistent lengths.
  next.url = boost::urls::url(next.url.buffer());
  next.method = prev.method;
  next.headers = prev.headers;
  // 307 and 308 repeat the request with its method and body. The other statuses drop the body, and
  // with it the Content-Type that described it: a POST answered with 303 goes on as a GET.
  if (status == 307 || status == 308) {
    next.body = prev.body;
  } else {
    if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
    next.headers.Del("Content-Type");
  }
  // Compared with the host of the first request, not of the previous hop. Since each request
  // copies its headers from the one before, a header deleted here stays gone even if a later
  // redirect leads back to the first host.
  if (!IsDomainOrSubdomain(Lower(next.url.host_address()), first_host)) {
    for (auto name : kHostBoundHeaders) next.headers.Del(name);
  }
  return next;
}

Outcome<void> DefaultPolicy(std::span<const Request> via) {
  // `via` holds the requests already answered: 1 at the first redirect, 10 when the tenth request
  // is redirected too. So at most ten requests go out under this policy.
  if (via.size() >= kMaxRedirectRequests) return Failure::Text(std::string(kTooManyRedirects));
  return {};
}

std::string TargetOf(boost::urls::url_view url) {
  std::string target(url.encoded_path());
  if (target.empty()) target = "/";
  if (url.has_query()) target.append("?").append(url.encoded_query());
  return target;
}

http::request<http::string_body> Serialize(const Request& req, const std::string& jar_cookies,
                                           const std::optional<boost::urls::url>& forward_proxy) {
  http::request<http::string_body> msg;
  msg.version(11);
  // Beast throws when given verb::unknown, so a method it has no verb for is set as text.
  if (const auto verb = http::string_to_verb(req.method); verb != http::verb::unknown) {
    msg.method(verb);
  } else {
    msg.method_string(req.method);
  }
  std::string target = TargetOf(req.url);
  if (forward_proxy) {
    target = fmt::format("{}://{}{}", Lower(req.url.scheme()),
                         std::string_view(req.url.encoded_host_and_port()), target);
  }
  msg.target(target);
  msg.set(http::field::host, std::string_view(req.url.encoded_host_and_port()));
  for (const auto& f : req.headers.Fields()) {
    const bool own = std::any_of(std::begin(kOwnHeaders), std::end(kOwnHeaders),
                                 [&](std::string_view n) { return EqualFold(n, f.name); });
    // insert keeps repeated fields of one name, where set would leave only the last. Caller values
    // for the client's own headers are dropped, so a given Content-Length cannot contradict the
    // body.
    if (!own) msg.insert(f.name, f.value);
  }
  // The loop above skipped the caller's Cookie field; here it is joined with the jar's, the
  // caller's first: "a=1" and "b=2" give "a=1; b=2".
  std::string cookies = req.headers.Get("Cookie");
  if (!jar_cookies.empty()) cookies = cookies.empty() ? jar_cookies : cookies + "; " + jar_cookies;
  if (!cookies.empty()) msg.set(http::field::cookie, cookies);
  msg.set(http::field::connection, "close");
  if (forward_proxy) {
    if (auto auth = ProxyAuthorization(*forward_proxy); !auth.empty()) {
      msg.set(http::field::proxy_authorization, auth);
    }
  }
  msg.body() = req.body;
  // Works out the length fields from the body, so the body must be assigned before this call.
  msg.prepare_payload();
  return msg;
}

// 101 counts as a final answer, because after a protocol switch no further HTTP answer follows on
// the connection.
bool IsInterim(unsigned status) { return status >= 100 && status < 200 && status != 101; }

// Repeated fields stay separate entries, which DoExchange needs to read several Set-Cookie values.
// The body is moved out, so the parser's message must not be used for its body afterwards.
void TakeAnswer(http::response<http::string_body>& answer, Response& out) {
  out.status = answer.result_int();
  out.reason = std::string(answer.reason());
  for (const auto& f : answer) {
    out.headers.Add(std::string(f.name_string()), std::string(f.value()));
  }
  out.body = std::move(answer.body());
}

// One request and its answer on `stream`; interim 1xx answers (but 101) are skipped. With
// `keep_partial`, an answer whose body breaks off is returned with what arrived of it. The time
// limit is the stream's Beast timer rather than a timer raced against the exchange: a raced
// exchange would be cancelled whole and lose the body read so far.
template <class AsyncStream>
asio::awaitable<Outcome<Response>> Exchange(AsyncStream& stream,
                                            http::request<http::string_body>& msg,
                                            Clock::duration limit, std::size_t max_body,
                                            bool keep_partial) {
  // Set once, before the write, so the request, any interim answers and the final answer share one
  // limit.
  ExpireAfter(beast::get_lowest_layer(stream), limit);
  // The completion token delivers the error code as a value, so an I/O error becomes a Failure
  // here instead of an exception.
  auto [wec, written] = co_await http::async_write(stream, msg, kUseTuple);
  (void)written;
  if (wec) co_return Failure(wec, "writing request: " + Describe(wec));
  Response out;
  // Lives outside the loop because a read may already have taken in the start of the next answer;
  // a buffer per answer would lose those bytes.
  beast::flat_buffer buffer;
  for (int interim = 0;; ++interim) {
    // `interim` is the number of interim answers already skipped: after five, one more read is
    // allowed, and it must bring the final answer.
    if (interim > kMaxInterimAnswers) co_return Failure::Text("too many interim (1xx) answers");
    // A parser handles one message, so each answer gets a new one, and the header and body limits
    // start afresh with it.
    http::response_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(max_body);
    // An answer to HEAD may announce a Content-Length but sends no body; without this the parser
    // would wait for bytes that never come.
    if (msg.method() == http::verb::head) parser.skip(true);
    auto [ec, read] = co_await http::async_read(stream, buffer, parser, kUseTuple);
    (void)read;
    // Many servers end a TLS connection without close_notify; for an answer whose body
    // runs to the end of the connection that end is still the end of the body.
    if (ec == asio::ssl::error::stream_truncated && parser.is_header_done() &&
        !parser.content_length() && !parser.chunked()) {
      // With a Content-Length or chunked coding the parser can tell that bytes are missing, so
      // such an answer keeps its error. Here the error is cleared and put_eof ends the message,
      // reporting any problem of its own through ec.
      ec = {};
      parser.put_eof(ec);
    }
    if (ec) {
      Failure read_err =
          ec == http::error::body_limit
              ? Failure(ec, fmt::format("answer body larger than {} bytes", max_body))
              : Failure(ec, "reading answer: " + Describe(ec));
      // A partial answer is of use only once the header of the final answer is complete; before
      // that there is no status to report.
      if (!keep_partial || !parser.is_header_done() || IsInterim(parser.get().result_int())) {
        co_return read_err;
      }
      TakeAnswer(parser.get(), out);
      // The outcome counts as a success although the body is incomplete, so callers that set
      // keep_partial_body must look at body_error.
      out.body_error = std::move(read_err);
      co_return out;
    }
    if (IsInterim(parser.get().result_int())) continue;
    TakeAnswer(parser.get(), out);
    co_return out;
  }
}

// A connection to a forwarding proxy.
asio::awaitable<Outcome<Stream>> DialProxy(const Transport& transport, boost::urls::url proxy,
                                           Clock::duration limit) {
  // The proxy connection is bound by both the transport's dial timeout and the time left for the
  // exchange, whichever is shorter.
  auto conn = co_await transport.DialTcp(proxy.host_address(), PortOf(proxy),
                                         Shorter(transport.dial_timeout, limit));
  if (!conn) co_return std::move(conn).error().Prefixed("proxyconnect: ");
  co_return conn;
}

// One request of an exchange: dial, send, read the answer.
asio::awaitable<Outcome<Response>> RoundTrip(const HttpClient& client, const Transport& transport,
                                             const Request& req, Clock::duration limit) {
  // Time spent on the proxy lookup and the dial is charged to the exchange, which gets only what
  // is left when it starts.
  const auto start = Clock::now();
  std::optional<boost::urls::url> forward_proxy;
  // Only plain http is forwarded through a proxy from here; an https request goes straight to
  // transport.Dial. An empty optional from ProxyFor means a direct connection.
  if (Lower(req.url.scheme()) == "http") {
    auto proxy = transport.ProxyFor(req.url);
    if (!proxy) co_return std::move(proxy).error().Prefixed("proxyconnect: ");
    forward_proxy = std::move(*proxy);
  }

  // Nothing is dialed yet: an awaitable starts when it is awaited. Choosing first and awaiting
  // once keeps co_await out of the conditional expression, and the move below is needed because
  // awaitables cannot be copied.
  auto dial = forward_proxy ? DialProxy(transport, *forward_proxy, limit)
                            : transport.Dial(req.url, limit);
  auto conn = co_await std::move(dial);
  if (!conn) co_return std::move(conn).error();

  // The jar is asked anew for each request, so cookies set by an earlier redirect answer are
  // included.
  auto msg = Serialize(req, client.CookieHeader(req.url), forward_proxy);
  // Exchange is a template over the stream type, so each kind of connection has its own call. Both
  // borrow the stream from `conn`, which stays in this frame until the exchange ends.
  if (auto* tls = std::get_if<TlsStream>(&*conn)) {
    auto r = co_await Exchange(*tls, msg, LeftOf(limit, start), client.max_body_bytes,
                               client.keep_partial_body);
    co_return r;
  }
  auto r = co_await Exchange(std::get<TcpStream>(*conn), msg, LeftOf(limit, start),
                             client.max_body_bytes, client.keep_partial_body);
  co_return r;
}

// A failure once nothing is `left` of the time limit is reported as the time limit.
Failure TimeoutOr(Failure failure, Clock::duration left, std::chrono::milliseconds limit) {
  // The clock decides, not the error code, so any failure that surfaces after the limit has run
  // out is replaced by exchange_timeout. With a limit of 1500 ms the text ends in " (1500ms)".
  if (left <= Clock::duration::zero()) {
    return Failure(Errc::exchange_timeout).Suffixed(fmt::format(" ({})", limit));
  }
  return failure;
}

asio::awaitable<Outcome<Response>> DoExchange(const HttpClient& client, Request req) {
  // Kept in the coroutine frame so that the reference below stays valid across every co_await.
  const Transport fallback_transport;
  const Transport& transport = client.transport ? *client.transport : fallback_transport;
  const auto start = Clock::now();
  // A zero or negative timeout means no limit.
  const Clock::duration limit = client.timeout > std::chrono::milliseconds::zero()
                                    ? Clock::duration(client.timeout)
                                    : kNoTimeLimit;
  // Taken once, before redirects replace `req`, and in lower case as IsDomainOrSubdomain expects.
  const std::string first_host = Lower(req.url.host_address());
  std::vector<Request> via;
  for (;;) {
    if (auto invalid = Validate(req)) co_return UrlError(req, *std::move(invalid));
    auto r = co_await RoundTrip(client, transport, req, LeftOf(limit, start));
    if (!r) {
      co_return UrlError(req,
                         TimeoutOr(std::move(r).error(), LeftOf(limit, start), client.timeout));
    }
    // After redirects this is the URL that gave the answer, not the one the caller asked for.
    r->url = req.url;
    if (r->body_error) {
      r->body_error = TimeoutOr(*std::move(r->body_error), LeftOf(limit, start), client.timeout);
    }
    // Stored before the redirect is looked at, so a cookie set along with a redirect can already
    // go out with the next request.
    const auto set_cookie = r->headers.Values("Set-Cookie");
    if (!set_cookie.empty()) client.StoreCookies(req.url, set_cookie);

    const unsigned status = r->status;
    const std::string location = r->headers.Get("Location");
    // A redirect status with a missing or empty Location is returned as an ordinary answer.
    if (!IsRedirect(status) || location.empty()) co_return r;

    auto next = Redirected(req, status, location, first_host);
    if (!next) co_return UrlError(req, std::move(next).error());
    // `req` is moved from here, so the next request has to be built before this line.
    via.push_back(std::move(req));
    // The policy sees the next request before it is sent, and the earlier ones oldest first,
    // including the one just answered.
    auto verdict = client.check_redirect ? client.check_redirect(*next, via) : DefaultPolicy(via);
    // Tested before the general failure case: this code is the policy's way to stop and hand back
    // the redirect answer itself. Other refusals are reported under the URL that was not followed.
    if (!verdict && verdict.error().code == Errc::use_last_response) co_return r;
    if (!verdict) co_return UrlError(*next, std::move(verdict).error());
    req = std::move(*next);
  }
}

boost::urls::url AsHttp(boost::urls::url_view target) {
  boost::urls::url u(target);
  // A copy of the scheme from before any change, so at most one of the two tests applies.
  const std::string scheme = Lower(u.scheme());
  if (scheme == "ws") u.set_scheme("http");
  if (scheme == "wss") u.set_scheme("https");
  return u;
}

}  // namespace

void Headers::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

// The first match keeps its place and its spelling of the name and takes the new value; later
// matches are removed.
void Headers::Set(std::string name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return EqualFold(f.name, name); });
  if (first == fields_.end()) {
    Add(std::move(name), std::move(value));
    return;
  }
  first->value = std::move(value);
  fields_.erase(std::remove_if(std::next(first), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.name, name); }),
                fields_.end());
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

// Returns the first match only. An absent field and an empty value look the same here; Has tells
// them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) return f.value;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.name, name); });
}

asio::awaitable<Outcome<Response>> HttpClient::Do(Request request) const {
  std::string failure;
  // The method and URL texts are taken before the request is moved, because the error text after
  // the handlers still needs them.
  const std::string op = OpName(request.method);
  const std::string url = Redacted(request.url);
  try {
    // The exchange borrows this client, so the client must outlive the returned awaitable.
    auto r = co_await DoExchange(*this, std::move(request));
    co_return r;
  } catch (const boost::system::system_error& e) {
    failure = Describe(e.code());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return Failure::Text(fmt::format("{} \"{}\": {}", op, url, failure));
}

asio::awaitable<Outcome<Stream>> HttpClient::Dial(boost::urls::url_view target,
                                                  Clock::duration limit) const {
  const Transport fallback;
  const Transport& t = transport ? *transport : fallback;
  // Awaited here rather than passed on to the caller, because `fallback` must live until the dial
  // is done.
  auto r = co_await t.Dial(target, limit);
  co_return std::move(r);
}

std::string HttpClient::CookieHeader(boost::urls::url_view target) const {
  // Without a jar the result is empty, and Serialize then sends only the caller's own cookies.
  if (!jar) return {};
  return jar->CookieHeader(AsHttp(target));
}

void HttpClient::StoreCookies(boost::urls::url_view target,
                              std::span<const std::string> set_cookie) const {
  if (!jar || set_cookie.empty()) return;
  jar->SetCookieHeaders(AsHttp(target), set_cookie);
}

}  // namespace vantrel::net

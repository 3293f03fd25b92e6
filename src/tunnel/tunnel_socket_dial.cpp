// TunnelSocket::Dial: the client's WebSocket handshake through our HTTP
// client's transport and cookie store, bounded by the dial's limit.
#include "tunnel/tunnel_socket.hpp"

#include "common/redact.hpp"
#include "net/http_client.hpp"
#include "tunnel/errors.hpp"
#include "tunnel/tunnel_socket_impl.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

namespace vantrel::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kUserAgent = "vantrel-client";


websocket::permessage_deflate DeflateOffer() {
  websocket::permessage_deflate pmd;
  pmd.client_enable = true;
  pmd.server_enable = false;
  pmd.client_no_context_takeover = true;
  pmd.server_no_context_takeover = true;
  pmd.msg_size_threshold = kCompressThreshold;
  return pmd;
}

std::string HostHeader(const boost::urls::url_view& u) {
  const bool tls = u.scheme() == "https";
  std::string host(u.encoded_host_address());
  if (u.host_type() == boost::urls::host_type::ipv6) host = "[" + host + "]";
  if (u.has_port() && !u.port().empty()) {
    const bool default_port = (tls && u.port() == "443") || (!tls && u.port() == "80");
    if (!default_port) host += ":" + std::string(u.port());
  }
  return host;
}

constexpr std::string_view kCheckAddress =
    "check the server address (host, port and path) and its scheme (ws:// or wss://)";

// What a failed upgrade met, in words that say what to do. `answer` holds a status only when
// the server answered in HTTP.
Failure HandshakeFailure(const error_code& ec, const http::response<http::string_body>& answer) {
  constexpr std::string_view kFailed = "websocket handshake failed: ";
  if (ec == websocket::error::upgrade_declined) {
    const unsigned status = answer.result_int();
    // A refusal of the credentials is told apart: retrying cannot mend it.
    if (answer.result() == http::status::unauthorized ||
        answer.result() == http::status::forbidden) {
      return Failure(Errc::key_rejected,
                     fmt::format("{}the server refused the connection key (HTTP {} {})", kFailed,
                                 status, std::string(answer.reason())));
    }
    return Failure(ec, fmt::format("{}the server answered HTTP {} {}, not a WebSocket upgrade; {}",
                                   kFailed, status, std::string(answer.reason()), kCheckAddress));
  }
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == asio::error::eof || ec == asio::error::connection_reset) {
    return Failure(ec, fmt::format("{}the server closed the connection without an HTTP answer; {}",
                                   kFailed, kCheckAddress));
  }
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return Failure(ec, fmt::format("{}the server's answer is not HTTP at all ({}); {}", kFailed,
                                   ec.message(), kCheckAddress));
  }
  return Failure(ec, std::string(kFailed) + ec.message());
}

std::string RequestTarget(const boost::urls::url_view& u) {
  std::string target(u.encoded_path());
  if (target.empty()) target = "/";
  if (u.has_query()) target += "?" + std::string(u.encoded_query());
  return target;
}


}  // namespace

asio::awaitable<Outcome<std::shared_ptr<TunnelSocket>>> TunnelSocket::Dial(
    std::string_view url_text, net::HttpClient& client, const net::HeaderMap& headers,
    std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) {
    co_return Failure::Text(fmt::format("failed to parse url {:?}: {}", RedactUrl(url_text),
                                        parsed.error().message()));
  }
  boost::urls::url u = *parsed;
  // A path after a host always begins with "/"; Boost.URL still takes
  // "ws://2001:db8::1:8080/" apart as host "2001" and path "db8::1:8080/".
  if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/')) {
    co_return Failure::Text(fmt::format("failed to parse url {:?}: invalid port after the "
                                        "host (an IPv6 address goes in brackets)",
                                        RedactUrl(url_text)));
  }
  const std::string scheme(u.scheme());
  if (scheme == "ws") {
    u.set_scheme("http");
  } else if (scheme == "wss") {
    u.set_scheme("https");
  } else if (scheme != "http" && scheme != "https") {
    co_return Failure::Text(fmt::format("unexpected url scheme: {:?}", scheme));
  }
  for (const auto& [name, values] : headers) {
    if (!net::ValidHeaderName(name)) {
      co_return Failure::Text(fmt::format("invalid header field name {:?}", name));
    }
    for (const auto& v : values) {
      if (!net::ValidHeaderValue(v)) {
        co_return Failure::Text(fmt::format("invalid header field value for {:?}", name));
      }
    }
  }

  auto ex = co_await asio::this_coro::executor;
  auto stream = co_await client.Dial(u, deadline - std::chrono::steady_clock::now());
  if (!stream) {
    if (stream.error().code == net::Errc::not_tls) {
      co_return std::move(stream).error().Suffixed(
          scheme == "https" ? "; for a server without TLS use http://"
                            : "; for a server without TLS use ws://");
    }
    co_return std::move(stream).error();
  }

  auto impl = MakeImpl(ex, *std::move(stream));
  if (!impl) co_return Failure::Text("websocket dial: no connection");
  auto self = std::make_shared<TunnelSocket>(std::move(impl));
  Impl& im = *self->impl_;

  const std::string cookie = client.CookieHeader(u);
  http::response<http::string_body> answer;
  const std::string host = HostHeader(u);
  const std::string target = RequestTarget(u);
  auto handshake = [&](auto& ws) -> asio::awaitable<error_code> {
    ws.set_option(DeflateOffer());
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.set(http::field::user_agent, kUserAgent);
      for (const auto& [name, values] : headers) {
        req.erase(name);
        for (const auto& v : values) req.insert(name, v);
      }
      if (!cookie.empty()) req.set(http::field::cookie, cookie);
    }));
    beast::get_lowest_layer(ws).expires_never();
    auto [hs_ec] = co_await AsyncHandshake(ws, answer, host, target);
    co_return hs_ec;
  };
  asio::steady_timer until(ex, deadline);
  auto shaken = co_await (im.Visit([&](auto& ws) { return handshake(ws); }) ||
                          until.async_wait(kUseTuple));
  if (shaken.index() == 1) {
    im.Abort();
    co_return Failure(Errc::timed_out);
  }
  const error_code ec = std::get<0>(shaken);
  std::vector<std::string> set_cookie;
  for (const auto& field : answer) {
    if (net::CanonicalHeaderKey(field.name_string()) == "Set-Cookie") {
      set_cookie.emplace_back(field.value());
    }
  }
  if (!set_cookie.empty()) client.StoreCookies(u, set_cookie);
  if (ec) {
    im.Abort();
    co_return HandshakeFailure(ec, answer);
  }
  im.Visit([](auto& ws) {
    ws.set_option(websocket::stream_base::timeout{kCloseWait, websocket::stream_base::none(),
                                                  false});
    ws.text(true);
    ws.auto_fragment(false);
    ws.write_buffer_bytes(kWriteBuffer);
    ws.next_layer().SetWriteLimit(kWriteLimit);
  });
  im.HearControlFrames();
  self->SetReadLimit(kDefaultReadLimit);
  co_return self;
}

}  // namespace vantrel::tunnel

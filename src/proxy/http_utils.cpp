// Target naming and the header block of proxied HTTP requests.
#include "proxy/http_utils.hpp"

#include "common/utf8.hpp"
#include "net/http_server.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace vantrel::proxy {
namespace {

// Turns the target of a proxied request into one "host:port" string and writes out the request's
// header block. CONNECT targets arrive as raw text and are split, lower-cased and checked here,
// while plain HTTP targets arrive as an already parsed URL. Both paths end in JoinHostPort, so
// IPv6 hosts are bracketed alike. The functions keep no state between calls.
constexpr std::string_view kConnectDefaultPort = "443";
constexpr std::string_view kHttpDefaultPort = "80";

std::string Lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, which bytes above 0x7F would give where char is
  // signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ValidPort(std::string_view port) {
  // The five-digit cap keeps std::stoi below from overflowing; "99999" gets past it and fails the
  // range check.
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const int value = std::stoi(std::string(port));
  return value >= 1 && value <= 65535;
}

Failure BadTarget(std::string_view target, std::string_view why) {
  return Failure::Text("bad CONNECT target \"" + std::string(target) + "\": " + std::string(why));
}

}  // namespace

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]:").append(port);
  } else {
    out.append(host).append(":").append(port);
  }
  return out;
}

Outcome<std::string> ConnectTargetAddress(std::string_view target) {
  std::string host;
  std::string port(kConnectDefaultPort);
  if (target.find("://") != std::string_view::npos || target.starts_with("//")) {
    auto ref = boost::urls::parse_uri_reference(target);
    if (!ref || !ref->has_authority()) return BadTarget(target, "not a host and port");
    host = Lower(ref->host_address());
    if (ref->has_port() && !ref->port().empty()) port = std::string(ref->port());
  } else if (target.starts_with('[')) {
    const auto close = target.find(']');
    if (close == std::string_view::npos) return BadTarget(target, "missing ']'");
    // For "[::1]:8443", close is 4, so the host is "::1" and the rest ":8443"; JoinHostPort puts
    // the brackets back.
    host = Lower(target.substr(1, close - 1));
    const std::string_view rest = target.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return BadTarget(target, "unexpected text after ']'");
      port = std::string(rest.substr(1));
    }
  } else {
    const auto colon = target.rfind(':');
    if (colon == std::string_view::npos) {
      host = Lower(target);
    } else {
      host = Lower(target.substr(0, colon));
      port = std::string(target.substr(colon + 1));
      // Splitting at the last colon turns a bare "::1" into host ":" and port "1"; the colon left
      // in the host gives it away.
      if (host.find(':') != std::string::npos) {
        return BadTarget(target, "IPv6 addresses must be in brackets");
      }
    }
  }
  if (host.empty()) return BadTarget(target, "empty host");
  if (!utf8::Valid(host)) return BadTarget(target, "host name is not valid UTF-8");
  // "host:" fails here, since its empty port has replaced the default 443; an absolute URI with an
  // empty port keeps 443.
  if (!ValidPort(port)) return BadTarget(target, "invalid port");
  return JoinHostPort(host, port);
}

Outcome<std::string> UrlTargetAddress(const net::RequestUrl& url) {
  // "name:port" parses as the scheme "name" and the opaque part "port".
  if (!url.opaque.empty() && ValidPort(url.opaque)) return JoinHostPort(url.scheme, url.opaque);
  if (url.hostname.empty()) {
    return Failure::Text("bad proxy request target: no host name");
  }
  if (!utf8::Valid(url.hostname)) {
    return Failure::Text("bad proxy request target: host name is not valid UTF-8");
  }
  return JoinHostPort(url.hostname, url.port.empty() ? kHttpDefaultPort : url.port);
}

std::string UrlText(const net::RequestUrl& url) {
  if (!url.opaque.empty()) return url.scheme + ":" + url.opaque;
  std::string out = url.scheme + "://" + url.host + url.path;
  // Testing the flag rather than the text keeps a bare trailing "?".
  if (url.has_query) out += "?" + url.query;
  return out;
}

void HttpRequestHeader(std::string& out, const net::ServerRequest& request,
                       std::string_view drop) {
  const std::string dropped = Lower(drop);
  out.append(request.method()).append(" ").append(UrlText(request.url())).append(" ");
  out.append(request.proto()).append("\r\n");
  for (const auto& field : request.fields()) {
    if (!dropped.empty() && Lower(field.name) == dropped) continue;
    out.append(Lower(field.name)).append(": ").append(field.value).append("\r\n");
  }
  out.append("\r\n");
}

}  // namespace vantrel::proxy

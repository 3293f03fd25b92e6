// Naming targets and building the header block of proxied HTTP requests.
#pragma once

#include "common/failure.hpp"

#include <string>
#include <string_view>

namespace vantrel::net {
class ServerRequest;
struct RequestUrl;
}  // namespace vantrel::net

namespace vantrel::proxy {

// The one join rule for a host and a port: "[" host "]:" port when the host
// contains a ':', else host ":" port.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The target address of a CONNECT request target: host:port with any port,
// IPv4 literals, bracketed IPv6 literals, a name alone (port 443), or an
// absolute URI with an authority. Host names are lower-cased. Fails for an
// empty host or a bad port.
Outcome<std::string> ConnectTargetAddress(std::string_view target);

// The target address of a proxied plain HTTP request: the URL's host with its
// port, or port 80 whatever the scheme; "name:port" targets (parsed as a scheme
// and an opaque part) name that host and port. Fails for an empty host.
Outcome<std::string> UrlTargetAddress(const net::RequestUrl& url);

// The URL's text form: scheme, "://", host and port as written, path, query.
std::string UrlText(const net::RequestUrl& url);

// Appends the header block sent in "est": the request line
// "METHOD URL PROTO\r\n", one "name: value\r\n" line per value with the name in
// lower case (no Host line, nor a field named `drop` when given), then "\r\n".
void HttpRequestHeader(std::string& out, const net::ServerRequest& request,
                       std::string_view drop = {});

}  // namespace vantrel::proxy

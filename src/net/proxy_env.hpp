// The proxy for an outgoing request, taken from the environment.
//
// HTTP_PROXY serves http and ws targets, HTTPS_PROXY https and wss targets (each
// variable upper case first, then lower case). NO_PROXY lists comma-separated
// exclusions: "*" for all; host names, which match themselves and their
// subdomains (a leading "." or "*." matches subdomains only); IP literals; CIDR
// ranges; each optionally with ":port". "localhost" and loopback addresses
// (127.0.0.0/8, ::1) never go through a proxy. A value without a scheme means
// "http://". Only http proxies are supported (CONNECT tunnelling).
#pragma once

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <optional>
#include <string>

#include "common/failure.hpp"
#include "net/errors.hpp"

namespace vantrel::net {

// The proxy variables as read at one moment.
struct ProxyConfig {
  std::string http_proxy;   // for http and ws targets
  std::string https_proxy;  // for https and wss targets
  std::string no_proxy;     // exclusions, see above
};

// Reads HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy and NO_PROXY/no_proxy now.
ProxyConfig ProxyConfigFromEnvironment();

// The proxy URL for a request to `target` under `config`, or nullopt for a direct
// connection. Fails for a value that is not a URL ("invalid proxy address ...") and for
// a proxy scheme other than http (Errc::unsupported_proxy_scheme).
Outcome<std::optional<boost::urls::url>> ProxyFor(const ProxyConfig& config,
                                                 boost::urls::url_view target);

// ProxyFor with the environment read at this call; the default proxy of a Transport.
Outcome<std::optional<boost::urls::url>> ProxyFromEnvironment(boost::urls::url_view target);

// The Proxy-Authorization value ("Basic ...") for the user info of `proxy`, or "" without one.
std::string ProxyAuthorization(boost::urls::url_view proxy);

}  // namespace vantrel::net

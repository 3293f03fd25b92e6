// Choosing the proxy of a request from the proxy environment variables.
#include "net/proxy_env.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/base64.hpp"

namespace vantrel::net {
namespace {

namespace ip = boost::asio::ip;

// Picks the proxy URL for a request, or none for a direct connection, from three environment
// values. ProxyFor selects the value by the target's scheme, turns the exclusion text into a
// NoProxy, and asks IsProxied before it parses the proxy value itself. IP addresses from the
// exclusions and from the target both pass through ParseIp, so they are compared in one canonical
// form, and host names are compared in lower case. Nothing is cached: each call parses its
// configuration again, and ProxyFromEnvironment also rereads the variables.
constexpr std::string_view kInvalidProxyAddress = "invalid proxy address";

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  // getenv gives null for an unset variable, which a std::string cannot be built from, so unset
  // and empty both become "".
  return v ? std::string(v) : std::string();
}

// The first of the two variables that is set to a non-empty value.
std::string GetenvAny(const char* upper, const char* lower) {
  std::string v = Getenv(upper);
  return v.empty() ? Getenv(lower) : v;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7F can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An IPv4-mapped IPv6 address compares as the IPv4 address it carries.
ip::address Canonical(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::optional<ip::address> ParseIp(std::string_view text) {
  boost::system::error_code ec;
  // The error_code overload reports a host name as an ordinary non-match instead of throwing,
  // since callers use this function to tell names from addresses. Brackets and ports must already
  // be gone.
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return Canonical(a);
}

// The bytes of an address, 4 for IPv4 and 16 for IPv6.
std::vector<std::uint8_t> Bytes(const ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

// An address range: the network's bytes and how many leading bits count. ParseCidr keeps prefix at
// or below eight times the byte count, which keeps the indexing in Matches within both vectors.
struct CidrMatch {
  std::vector<std::uint8_t> network;
  unsigned prefix = 0;

  bool Matches(const ip::address& a) const {
    auto bytes = Bytes(a);
    // Different lengths mean different families, so an IPv4 range does not match an IPv6 address,
    // not even with prefix 0.
    if (bytes.size() != network.size()) return false;
    for (unsigned bit = 0; bit < prefix; ++bit) {
      const unsigned mask = 0x80u >> (bit % 8);
      if ((bytes[bit / 8] & mask) != (network[bit / 8] & mask)) return false;
    }
    return true;
  }
};

std::optional<CidrMatch> ParseCidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = ParseIp(text.substr(0, slash));
  const auto len_text = text.substr(slash + 1);
  // Three digits are enough for the longest prefix, 128, and the cap also keeps len from
  // overflowing in the loop below.
  if (!addr || len_text.empty() || len_text.size() > 3) return std::nullopt;
  unsigned len = 0;
  for (char c : len_text) {
    if (c < '0' || c > '9') return std::nullopt;
    len = len * 10 + static_cast<unsigned>(c - '0');
  }
  auto bytes = Bytes(*addr);
  // The bound follows the family: 32 for four bytes, 128 for sixteen.
  if (len > bytes.size() * 8) return std::nullopt;
  return CidrMatch{std::move(bytes), len};
}

// A single excluded address, stored in the canonical form ParseIp returns.
struct IpMatch {
  ip::address address;
  std::string port;  // "" = any port
};

// A host name exclusion. The leading dot makes the suffix test stop at a label boundary:
// ".example.com" fits "a.example.com" but not "badexample.com".
struct DomainMatch {
  std::string suffix;  // with its leading "."
  std::string port;    // "" = any port
  bool match_host;     // the bare name (suffix without its dot) matches too
};

// The exclusions of a NO_PROXY value.
struct NoProxy {
  bool all = false;
  std::vector<CidrMatch> cidrs;
  std::vector<IpMatch> ips;
  std::vector<DomainMatch> domains;
};

// Splits "host:port" and "[v6]:port"; a text without a single port separator is all host.
std::pair<std::string, std::string> SplitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    if (close != std::string_view::npos) {
      const auto rest = s.substr(close + 1);
      if (rest.empty()) return {std::string(s.substr(1, close - 1)), ""};
      if (rest.front() == ':')
        return {std::string(s.substr(1, close - 1)), std::string(rest.substr(1))};
    }
    return {std::string(s), ""};
  }
  const auto colon = s.find(':');
  // Exactly one colon separates a port. "example.com:8080" splits, while "::1" has more than one
  // colon and stays whole, so a bare IPv6 address is not cut.
  if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
    return {std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
  }
  return {std::string(s), ""};
}

// Sorts each comma-separated entry into a range, an address or a domain, trying them in that order
// because any text left over is taken as a domain. Empty entries, as in "a,,b", are skipped.
NoProxy ParseNoProxy(std::string_view value) {
  NoProxy np;
  while (!value.empty()) {
    const auto comma = value.find(',');
    const auto entry_text = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const std::string entry = Lower(Trim(entry_text));
    if (entry.empty()) continue;
    if (entry == "*") {
      np.all = true;
      // The remaining entries cannot change the outcome once everything is excluded, so parsing
      // stops here.
      return np;
    }
    if (auto cidr = ParseCidr(entry)) {
      np.cidrs.push_back(std::move(*cidr));
      continue;
    }
    auto [host, port] = SplitHostPort(entry);
    if (host.empty()) continue;
    if (auto addr = ParseIp(host)) {
      np.ips.push_back({*addr, port});
      continue;
    }
    // Dropping the star turns "*.example.com" into ".example.com", which then takes the same path
    // as an entry typed with a leading dot.
    if (host.starts_with("*.")) host.erase(0, 1);
    // Must be read before the dot is added: "example.com" gives match_host true and suffix
    // ".example.com", whereas ".example.com" gives false with the same suffix.
    const bool match_host = host.front() != '.';
    if (match_host) host = "." + host;
    np.domains.push_back({host, port, match_host});
  }
  return np;
}

// True when the request should use the proxy. The host comes without brackets, and port is already
// the effective one, so an entry with ":443" also covers an https URL that names no port.
bool IsProxied(const NoProxy& np, std::string host, const std::string& port) {
  host = Lower(host);
  if (host == "localhost") return false;
  const auto addr = ParseIp(host);
  if (addr) {
    if (addr->is_loopback()) return false;
  }
  if (np.all) return false;
  if (addr) {
    for (const auto& c : np.cidrs) {
      if (c.Matches(*addr)) return false;
    }
    for (const auto& m : np.ips) {
      if (m.address == *addr && (m.port.empty() || m.port == port)) return false;
    }
  }
  for (const auto& d : np.domains) {
    // The second test compares the host with the suffix minus its dot, which is how "example.com"
    // itself is excluded by an entry without a leading dot.
    const bool name_match =
        host.ends_with(d.suffix) ||
        (d.match_host && std::string_view(host) == std::string_view(d.suffix).substr(1));
    if (name_match && (d.port.empty() || d.port == port)) return false;
  }
  return true;
}

std::string DefaultPort(std::string_view scheme) {
  return (scheme == "https" || scheme == "wss") ? "443" : "80";
}

// A proxy value as a URL; "host:port" and other values without a scheme mean http.
Outcome<boost::urls::url> ParseProxy(const std::string& value) {
  auto parsed = boost::urls::parse_uri(value);
  if (parsed && !parsed->scheme().empty() && !parsed->encoded_host().empty()) {
    return boost::urls::url(*parsed);
  }
  const std::string http_value = "http://" + value;
  if (auto with_scheme = boost::urls::parse_uri(http_value);
      with_scheme && !with_scheme->encoded_host().empty()) {
    return boost::urls::url(*with_scheme);
  }
  // The reason comes from the first attempt, which saw the value exactly as it was set, not the
  // text with the added scheme.
  const std::string reason = parsed ? "no host" : parsed.error().message();
  return Failure::Text(fmt::format("{} \"{}\": {}", kInvalidProxyAddress, value, reason));
}

}  // namespace

ProxyConfig ProxyConfigFromEnvironment() {
  return ProxyConfig{GetenvAny("HTTP_PROXY", "http_proxy"), GetenvAny("HTTPS_PROXY", "https_proxy"),
                     GetenvAny("NO_PROXY", "no_proxy")};
}

Outcome<std::optional<boost::urls::url>> ProxyFor(const ProxyConfig& config,
                                                 boost::urls::url_view target) {
  const std::string scheme = Lower(target.scheme());
  const bool secure = scheme == "https" || scheme == "wss";
  // Any scheme other than https and wss uses the http value.
  const std::string& value = secure ? config.https_proxy : config.http_proxy;
  if (value.empty()) return {};

  const std::string port = target.has_port() && !target.port().empty() ? std::string(target.port())
                                                                       : DefaultPort(scheme);
  // Exclusions are checked before the proxy value is parsed, so a malformed value causes no error
  // for a target that connects directly anyway.
  if (!IsProxied(ParseNoProxy(config.no_proxy), target.host_address(), port)) return {};

  auto proxy = ParseProxy(value);
  if (!proxy) return proxy.error();
  const std::string proxy_scheme = Lower(proxy->scheme());
  if (proxy_scheme != "http") {
    return Failure(Errc::unsupported_proxy_scheme).Suffixed(fmt::format(" \"{}\"", proxy_scheme));
  }
  return std::optional<boost::urls::url>(std::move(*proxy));
}

Outcome<std::optional<boost::urls::url>> ProxyFromEnvironment(boost::urls::url_view target) {
  return ProxyFor(ProxyConfigFromEnvironment(), target);
}

std::string ProxyAuthorization(boost::urls::url_view proxy) {
  if (!proxy.has_userinfo()) return {};
  // user() and password() return the text with percent escapes decoded, so "p%40ss" in the URL is
  // sent as "p@ss" before the base64 step.
  return "Basic " + base64::Encode(proxy.user() + ":" + proxy.password());
}

}  // namespace vantrel::net

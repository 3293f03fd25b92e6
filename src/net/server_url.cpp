// Server addresses: parsing with a diagnosis a user can act on.
#include "net/server_url.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

namespace vantrel::net {
namespace {

// Turns a typed server address into a URL, or into an error that says what is wrong with it.
// ParseServerUrl checks the scheme and then the authority by hand before it calls the URL library,
// because those checks can name the mistake where a grammar error would not. If the library still
// rejects the text, FirstBadCharacter looks for a character or escape to point at. Each failure
// passes through Failed, which puts the quoted input in front, and the templates below are filled
// in with fmt, where {:?} quotes a text and escapes unprintable characters.
constexpr std::string_view kParseFailed = "failed to parse url {:?}: {}";
constexpr std::string_view kMissingScheme = "missing scheme, expected ws:// or wss://";
constexpr std::string_view kMissingSlashes =
    "missing \"//\" after \"{}:\", expected {}://host:port/path";
constexpr std::string_view kBadScheme = "invalid scheme {:?}, expected ws:// or wss://";
constexpr std::string_view kMissingHost = "missing host, expected ws://host:port/path";
constexpr std::string_view kUnclosedBracket =
    "missing \"]\" after the IPv6 address, expected ws://[address]:port/path";
constexpr std::string_view kUnbracketedIpv6 =
    "invalid port after the host (an IPv6 address goes in brackets)";
constexpr std::string_view kBadPort = "invalid port {:?}, expected a number from 1 to 65535";
constexpr std::string_view kBadCharacter = "invalid character {:?} at position {}";
constexpr std::string_view kBadEscape = "invalid percent-encoding at position {}";
constexpr std::string_view kBadSyntax = "{}, expected ws://host:port/path or wss://host:port/path";
// What RFC 3986 allows in a URL besides letters, digits and "%" escapes.
constexpr std::string_view kUrlPunctuation = "-._~:/?#[]@!$&'()*+,;=";
constexpr std::string_view kSchemeSeparator = "://";
constexpr unsigned kMaxPort = 65535;

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool ValidScheme(std::string_view s) {
  // The empty check must come first, since front() needs a character. The cast keeps the ctype
  // functions defined for bytes above 0x7F.
  if (s.empty() || std::isalpha(static_cast<unsigned char>(s.front())) == 0) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
  });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What is wrong with the authority ("host:port" after "://"), or "" when nothing we know of.
std::string DiagnoseAuthority(std::string_view authority) {
  // User info goes first, because the colon in "user:pw@host:80" would otherwise be counted as a
  // port separator. Searching from the end finds the last "@".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::string(kUnclosedBracket);
    // After the bracket only a port may follow: "[::1]" is complete, "[::1]:80" yields port "80",
    // and "[::1]x" is reported with "x" as the bad port.
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return fmt::format(kBadPort, authority.substr(close + 1));
      port = authority.substr(close + 2);
      has_port = true;
    }
  } else {
    const auto colon = authority.find(':');
    if (colon == 0 || authority.empty()) return std::string(kMissingHost);
    if (colon != std::string_view::npos) {
      // A second colon outside brackets, as in "fe80::1:80", leaves it unclear where the address
      // ends and the port begins.
      if (authority.find(':', colon + 1) != std::string_view::npos) {
        return std::string(kUnbracketedIpv6);
      }
      port = authority.substr(colon + 1);
      has_port = true;
    }
  }
  // "host:" means the scheme's default port (RFC 3986 section 3.2.3).
  if (!has_port || port.empty()) return {};
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first non-digit, so "80a" is caught by comparing end. A number too
  // large for unsigned sets ec, and 70000 fits but exceeds kMaxPort. The URL grammar itself
  // accepts any run of digits, so the range has to be enforced here.
  if (ec != std::errc() || end != port.data() + port.size() || number == 0 || number > kMaxPort) {
    return fmt::format(kBadPort, port);
  }
  return {};
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool AllowedInUrl(char c) {
  const auto u = static_cast<unsigned char>(c);
  // The ASCII test comes first because isalnum depends on the locale and may accept bytes above
  // 0x7F.
  return u < 0x80 && (std::isalnum(u) != 0 || kUrlPunctuation.find(c) != std::string_view::npos);
}

// The first character or escape a URL cannot hold (positions count from 1), or "".
std::string FirstBadCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
        return fmt::format(kBadEscape, i + 1);
      }
    } else if (!AllowedInUrl(text[i])) {
      // Works on single bytes, so a multi-byte UTF-8 character is reported by its first byte, and
      // positions count bytes too.
      return fmt::format(kBadCharacter, text.substr(i, 1), i + 1);
    }
  }
  return {};
}

Failure Failed(std::string_view text, std::string_view what) {
  return Failure::Text(fmt::format(kParseFailed, text, what));
}

// "ws:host" or "wss:/host": a WebSocket scheme without the "//" of an authority.
std::string MissingSlashes(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return {};
  const std::string scheme = Lower(text.substr(0, colon));
  // Other text before a colon gives "", so "localhost:8080" is reported as lacking a scheme, not
  // as lacking slashes.
  if (scheme != "ws" && scheme != "wss") return {};
  return fmt::format(kMissingSlashes, text.substr(0, colon), scheme);
}

}  // namespace

Outcome<boost::urls::url> ParseServerUrl(std::string_view text) {
  const auto separator = text.find(kSchemeSeparator);
  if (separator == std::string_view::npos || separator == 0) {
    if (std::string what = MissingSlashes(text); !what.empty()) return Failed(text, what);
    return Failed(text, kMissingScheme);
  }
  const std::string_view scheme = text.substr(0, separator);
  if (!ValidScheme(scheme)) return Failed(text, fmt::format(kBadScheme, scheme));

  std::string_view rest = text.substr(separator + kSchemeSeparator.size());
  // The authority ends at the first "/", "?" or "#". Without one, find_first_of returns npos and
  // substr takes the whole rest.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::string what = DiagnoseAuthority(authority); !what.empty()) return Failed(text, what);

  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    std::string what = FirstBadCharacter(text);
    if (what.empty()) what = parsed.error().message();
    return Failed(text, fmt::format(kBadSyntax, what));
  }
  // parse_uri returns a view into text, while this copy owns its characters, so the result can
  // outlive the input and its scheme can be changed.
  boost::urls::url url(*parsed);
  if (url.encoded_host().empty()) return Failed(text, kMissingHost);
  url.set_scheme(Lower(url.scheme()));
  return url;
}

}  // namespace vantrel::net

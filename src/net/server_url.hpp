// The server address a user types (command line, desktop, C API), read as a URL.
//
// Schemes are case-insensitive (RFC 3986), so the parsed URL carries the scheme in lower case
// and every later step compares it with "ws" or "wss" only; everything else stays as typed, and
// callers log the text as the user typed it. Which schemes can be dialled is the dial's
// business: a well-formed "ftp://..." parses here and is refused there.
#pragma once

#include "common/failure.hpp"

#include <boost/url/url.hpp>

#include <string_view>

namespace vantrel::net {

// Parses `text` as an absolute URL with a host and lower-cases its scheme. Fails with
// `failed to parse url "<text>": ` followed by what is wrong and what was expected, for
// example "missing scheme, expected ws:// or wss://".
Outcome<boost::urls::url> ParseServerUrl(std::string_view text);

}  // namespace vantrel::net

// Header maps: canonical header name -> values in order, and name helpers.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::net {

using HeaderMap = std::map<std::string, std::vector<std::string>>;

// The canonical form of a header name: the first letter and every letter after
// "-" upper case, the others lower case ("x-custom-header" -> "X-Custom-Header").
// A name with a byte that is not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Whether `name` is a valid HTTP field name (a non-empty RFC 7230 token).
bool ValidHeaderName(std::string_view name);
// Whether `value` is a valid field value (no CR, LF or NUL).
bool ValidHeaderValue(std::string_view value);

// Sets `name` to the single value `value`, replacing earlier values.
void SetHeader(HeaderMap& headers, std::string_view name, std::string value);
// Appends `value` to the values of `name`.
void AddHeader(HeaderMap& headers, std::string_view name, std::string value);

}  // namespace vantrel::net

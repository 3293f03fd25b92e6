// application/x-www-form-urlencoded bodies, as the gateway login posts them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::net {

// Form-escapes `text`: ASCII letters, digits and "-", "_", ".", "~" stay; a space becomes "+";
// every other byte becomes "%" and two upper-case hexadecimal digits.
std::string QueryEscape(std::string_view text);

// Encodes the fields as "k=v" pairs joined by "&", keys and values escaped with QueryEscape,
// sorted by key in byte order (fields with equal keys keep their given order).
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields);

}  // namespace vantrel::net

// Hiding the secret part of a URL before it is logged or put into an error text.
#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// What a URL's password is replaced with.
inline constexpr std::string_view kMaskedPassword = "xxxxx";

// `url` with the password of its user info replaced by kMaskedPassword
// ("wss://user:secret@host/p" gives "wss://user:xxxxx@host/p"); everything else, a user name
// without a password included, stays as written. Works on any text, so a URL that does not
// parse is masked too.
std::string RedactUrl(std::string_view url);

}  // namespace vantrel

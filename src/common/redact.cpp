// URL password masking.
#include "common/redact.hpp"

namespace vantrel {

std::string RedactUrl(std::string_view url) {
  // The authority follows "//" (after the scheme, or at the start of a reference) and runs to
  // the first "/", "?" or "#"; its user info ends at the last "@" in it.
  const auto slashes = url.find("//");
  if (slashes == std::string_view::npos) return std::string(url);
  if (url.substr(0, slashes).find_first_of("/?#") != std::string_view::npos) {
    return std::string(url);
  }
  const std::size_t start = slashes + 2;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out.append(kMaskedPassword);
  out.append(url.substr(start + at));
  return out;
}

}  // namespace vantrel

// Set-Cookie parsing and the cookie store: the first line is a request URL, every further line a
// Set-Cookie header value stored for it; the store then answers for the same URL.
#include "fuzz_support.hpp"

#include "net/cookie_jar.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <string>
#include <vector>

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [first, rest] = fuzz::SplitLine(fuzz::Text(data, size));
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  std::vector<std::string> values;
  while (!rest.empty()) {
    auto [line, tail] = fuzz::SplitLine(rest);
    values.emplace_back(line);
    (void)net::ParseSetCookie(line, now);
    rest = tail;
  }
  (void)net::ParseSetCookie(first, now);
  const auto url = boost::urls::parse_uri(first);
  if (!url) return 0;
  net::CookieJar jar([now] { return now; });
  jar.SetCookieHeaders(*url, values);
  const std::string header = jar.CookieHeader(*url);
  // What the store sends back can never break the Cookie header it goes into.
  VANTREL_FUZZ_CHECK(header.find_first_of("\r\n") == std::string::npos);
  for (const auto& c : jar.Cookies(*url)) VANTREL_FUZZ_CHECK(!c.name.empty());
  return 0;
}

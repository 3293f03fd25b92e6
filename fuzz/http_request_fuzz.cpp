// The local HTTP server's request parser: a whole request head (the answer the server would give
// before closing), and a method line plus target split the way the plain HTTP proxy needs it.
#include "fuzz_support.hpp"

#include "common/utf8.hpp"
#include "net/http_server.hpp"
#include "proxy/http_utils.hpp"

#include <array>

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  static constexpr std::array<std::string_view, 4> kAnswers = {
      "", "400 Bad Request", "431 Request Header Fields Too Large",
      "505 HTTP Version Not Supported"};
  const std::string_view answer = net::RequestHeadRefusal(text);
  bool known = false;
  for (const auto a : kAnswers) known = known || a == answer;
  VANTREL_FUZZ_CHECK(known);

  auto [method, target] = fuzz::SplitLine(text);
  const auto url = net::ParseRequestTarget(method, target);
  if (url) {
    const auto addr = proxy::UrlTargetAddress(*url);
    if (addr) VANTREL_FUZZ_CHECK(utf8::Valid(*addr));
    (void)proxy::UrlText(*url);
  }
  return 0;
}

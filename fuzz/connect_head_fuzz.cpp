// The first line of a CONNECT request and the target address it names.
#include "fuzz_support.hpp"

#include "common/utf8.hpp"
#include "proxy/http_utils.hpp"
#include "proxy/connect_codec.hpp"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [line, rest] = fuzz::SplitLine(fuzz::Text(data, size));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto addr = proxy::ParseConnectLine(line);
  if (addr) {
    VANTREL_FUZZ_CHECK(!addr->empty());
    VANTREL_FUZZ_CHECK(utf8::Valid(*addr));
  }
  // The target on its own, as an absolute URI or authority.
  const auto target = proxy::ConnectTargetAddress(rest);
  if (target) VANTREL_FUZZ_CHECK(utf8::Valid(*target));
  return 0;
}

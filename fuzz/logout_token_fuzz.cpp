// The logout-token scan of the gateway's start page.
#include "fuzz_support.hpp"

#include "plugins/vpn/auto_login.hpp"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page = fuzz::Text(data, size);
  const auto token = plugins::vpn::AutoLogin::FindLogoutToken(page);
  if (token.found) {
    VANTREL_FUZZ_CHECK(!token.token.empty());
    VANTREL_FUZZ_CHECK(page.find(token.token) != std::string_view::npos);
  }
  return 0;
}

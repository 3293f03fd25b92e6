// The config file parser: any text gives settings or an error, never a crash, and what it
// accepts holds what the checks promise.
#include "fuzz_support.hpp"

#include "client/client_config.hpp"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  client::Options options;
  const auto keys = client::ParseClientConfig("fuzz.json", fuzz::Text(data, size), options);
  if (!keys) {
    VANTREL_FUZZ_CHECK(keys.error().text.starts_with("fuzz.json: "));
    return 0;
  }
  VANTREL_FUZZ_CHECK(options.Tunnels >= 1 && options.Tunnels <= client::kMaxTunnels);
  VANTREL_FUZZ_CHECK(client::ValidListenAddr(options.LocalSocks5Addr));
  VANTREL_FUZZ_CHECK(client::ValidListenAddr(options.LocalHttpAddr));
  VANTREL_FUZZ_CHECK(options.StatusAddr.empty() || client::ValidListenAddr(options.StatusAddr));
  VANTREL_FUZZ_CHECK(options.ConnectionKey.empty() || options.KeyFile.empty());
  if (options.Auth) {
    VANTREL_FUZZ_CHECK(!options.Auth->User.empty() && !options.Auth->Password.empty());
    VANTREL_FUZZ_CHECK(options.Auth->User.find(':') == std::string::npos);
  }
  return 0;
}

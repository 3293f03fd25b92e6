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
  VANTREL_FUZZ_CHECK(options.tunnels >= 1 && options.tunnels <= client::kMaxTunnels);
  VANTREL_FUZZ_CHECK(client::ValidListenAddr(options.local_socks5_addr));
  VANTREL_FUZZ_CHECK(client::ValidListenAddr(options.local_http_addr));
  VANTREL_FUZZ_CHECK(options.status_addr.empty() || client::ValidListenAddr(options.status_addr));
  VANTREL_FUZZ_CHECK(options.connection_key.empty() || options.key_file.empty());
  if (options.auth) {
    VANTREL_FUZZ_CHECK(!options.auth->user.empty() && !options.auth->password.empty());
    VANTREL_FUZZ_CHECK(options.auth->user.find(':') == std::string::npos);
  }
  return 0;
}

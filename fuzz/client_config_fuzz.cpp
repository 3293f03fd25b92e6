// The config file parser: any text gives settings or an error, never a crash, and what it
// accepts holds what the checks promise.
#include "fuzz_support.hpp"

#include "client/client_config.hpp"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto config = client::ParseClientConfig("fuzz.json", fuzz::Text(data, size));
  if (!config) {
    VANTREL_FUZZ_CHECK(config.error().text.starts_with("fuzz.json: "));
    return 0;
  }
  if (config->Tunnels) {
    VANTREL_FUZZ_CHECK(*config->Tunnels >= 1 && *config->Tunnels <= client::kMaxTunnels);
  }
  for (const auto* addr : {&config->Addr, &config->HttpAddr, &config->StatusAddr}) {
    if (*addr) VANTREL_FUZZ_CHECK(client::ValidListenAddr(**addr));
  }
  VANTREL_FUZZ_CHECK(!(config->Key && config->KeyFile));
  if (config->Auth) {
    VANTREL_FUZZ_CHECK(!config->Auth->User.empty() && !config->Auth->Password.empty());
    VANTREL_FUZZ_CHECK(config->Auth->User.find(':') == std::string::npos);
  }
  return 0;
}

// The gateway URL rewrite and host-name encryption: the first byte picks the options, the first
// line is the vantrel server URL, the rest the gateway host; the host is also encrypted with a
// key taken from the input.
#include "fuzz_support.hpp"

#include "plugins/vpn/host_encrypt.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool host_encrypt = data[0] & 1;
  const bool ssl = data[0] & 2;
  auto [server, gateway] = fuzz::SplitLine(fuzz::Text(data + 1, size - 1));

  if (auto parsed = boost::urls::parse_uri_reference(server)) {
    boost::urls::url u = *parsed;
    const std::string before(u.buffer());
    const Outcome<void> rewritten = plugins::vpn::VpnUrl(host_encrypt, gateway, ssl, u);
    if (!rewritten) VANTREL_FUZZ_CHECK(u.buffer() == before);  // a failure leaves the URL unchanged
  }

  const std::size_t key_size = (data[0] >> 2) % 3 == 0 ? 16 : (data[0] >> 2) % 3 == 1 ? 24 : 32;
  if (gateway.size() >= key_size) {
    plugins::vpn::AesEncrypt aes{{gateway.begin(), gateway.begin() + key_size}};
    const auto out = aes.Encrypt(server);
    VANTREL_FUZZ_CHECK(out && out->size() == server.size());
  }
  return 0;
}

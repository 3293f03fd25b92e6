// Proxy credentials as applications send them: the RFC 1929 request (the first line of the
// input) and a CONNECT header block (the rest), checked against fixed credentials.
#include "fuzz_support.hpp"

#include "proxy/proxy_auth.hpp"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [request, block] = fuzz::SplitLine(fuzz::Text(data, size));
  using Status = proxy::UserPasswordRequest::Status;
  const auto r = proxy::ParseUserPasswordRequest(fuzz::Bytes(request));
  if (r.status == Status::kComplete) {
    VANTREL_FUZZ_CHECK(r.size <= request.size());
    VANTREL_FUZZ_CHECK(r.size == 3 + r.user.size() + r.password.size());
    VANTREL_FUZZ_CHECK(!r.user.empty() && !r.password.empty());
    const auto shorter = proxy::ParseUserPasswordRequest(fuzz::Bytes(request.substr(0, r.size - 1)));
    VANTREL_FUZZ_CHECK(shorter.status != Status::kComplete);
  }
  const proxy::ProxyAuth auth{"user", "password"};
  (void)proxy::JudgeHeaderBlock(auth, block);
  return 0;
}

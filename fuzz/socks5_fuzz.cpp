// SOCKS5: the greeting's size and the request after it, as the front end reads them.
#include "fuzz_support.hpp"

#include "common/utf8.hpp"
#include "proxy/socks5_codec.hpp"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  const std::size_t greeting = proxy::Socks5GreetingSize(bytes);
  VANTREL_FUZZ_CHECK(greeting <= bytes.size());
  // The request follows the greeting; without a complete greeting the whole input is tried.
  const auto request = bytes.subspan(greeting);
  const proxy::Socks5Request r = proxy::ParseSocks5Request(request);
  if (r.status == proxy::Socks5Request::Status::kComplete) {
    VANTREL_FUZZ_CHECK(r.size <= request.size());
    VANTREL_FUZZ_CHECK(!r.addr.empty());
    // The target goes into a text message: it must be UTF-8.
    VANTREL_FUZZ_CHECK(utf8::Valid(r.addr));
    // Every prefix of a complete request needs more bytes.
    const auto shorter = proxy::ParseSocks5Request(request.first(r.size - 1));
    VANTREL_FUZZ_CHECK(shorter.status == proxy::Socks5Request::Status::kNeedMore);
  }
  return 0;
}

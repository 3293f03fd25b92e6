// Texts of the HTTP client and server error codes.
#include "net/errors.hpp"

#include <string>

namespace vantrel::net {
namespace {

// Boost's category base has a protected, non-virtual destructor by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class NetCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "net"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::use_last_response: return "use last response";
      case Errc::exchange_timeout: return "exchange time limit exceeded";
      case Errc::server_closed: return "http: Server closed";
      case Errc::unsupported_proxy_scheme: return "unsupported proxy scheme";
    }
    return "net error";
  }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& Category() {
  static const NetCategory category;
  return category;
}

}  // namespace vantrel::net

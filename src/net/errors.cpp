// Texts of the HTTP client and server error codes.
#include "net/errors.hpp"
#include "common/text_category.hpp"

#include <string>

namespace vantrel::net {
namespace {

std::string_view NetTexts(int ev) {
  switch (static_cast<Errc>(ev)) {
    case Errc::use_last_response: return "use last response";
    case Errc::exchange_timeout: return "exchange time limit exceeded";
    case Errc::server_closed: return "http: Server closed";
    case Errc::unsupported_proxy_scheme: return "unsupported proxy scheme";
    case Errc::not_tls: return "the other side does not speak TLS";
  }
  return "net error";
}

}  // namespace

const boost::system::error_category& Category() {
  // Built once on first use, even with concurrent callers.
  static const TextCategory category("net", &NetTexts);
  return category;
}

}  // namespace vantrel::net

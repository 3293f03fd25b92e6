// Texts of the local proxy's error codes.
#include "proxy/errors.hpp"
#include "common/text_category.hpp"

#include <string>

namespace vantrel::proxy {
namespace {

std::string_view ProxyTexts(int ev) {
  switch (static_cast<Errc>(ev)) {
    case Errc::auth_refused: return kAuthRefused;
    case Errc::line_cut_short: return "unexpected EOF";
  }
  return "proxy error";
}

}  // namespace

const boost::system::error_category& Category() {
  static const TextCategory category("proxy", &ProxyTexts);
  return category;
}

}  // namespace vantrel::proxy

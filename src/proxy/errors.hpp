// The local proxy's failures that callers tell apart, as error codes of one category; their
// messages are the texts these failures read as.
#pragma once

#include <boost/system/error_code.hpp>

#include <string_view>
#include <type_traits>

namespace vantrel::proxy {

// The message of Errc::auth_refused, also the log line of each refusal.
inline constexpr std::string_view kAuthRefused = "proxy authentication refused";

enum class Errc {
  // The credentials were refused; the step has answered and logged it, the caller only closes.
  auth_refused = 1,
  // A CONNECT first line with fewer than three words: no request, so it gets no answer.
  line_cut_short,
};

const boost::system::error_category& Category();

inline boost::system::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), Category()};
}

}  // namespace vantrel::proxy

template <>
struct boost::system::is_error_code_enum<vantrel::proxy::Errc> : std::true_type {};

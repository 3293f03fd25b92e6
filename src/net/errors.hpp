// The kinds of HTTP client and server failures that callers tell apart, as error codes of one
// category; their messages are the texts these failures read as.
#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace vantrel::net {

enum class Errc {
  // A redirect policy's answer: keep the redirect answer as the exchange's answer.
  use_last_response = 1,
  // An exchange ran past the client's time limit.
  exchange_timeout,
  // The server was shut down (Serve and Listen after Shutdown).
  server_closed,
  // A proxy URL names a scheme other than http.
  unsupported_proxy_scheme,
  // The peer of a TLS handshake answered with something that is not TLS (or nothing at all).
  not_tls,
};

const boost::system::error_category& Category();

inline boost::system::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), Category()};
}

}  // namespace vantrel::net

template <>
struct boost::system::is_error_code_enum<vantrel::net::Errc> : std::true_type {};

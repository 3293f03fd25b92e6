// The tunnel's own failures as error codes of one category, so callers can
// tell them apart from I/O errors and from each other.
#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace vantrel::tunnel {

enum class Errc {
  // The reader (or the local listener) was stopped: "listener stopped".
  stopped = 1,
  // A "data" payload that is not a JSON object.
  data_not_object,
  // A "data" payload whose "tag" is not a 64-bit integer.
  data_bad_tag,
  // A "data" payload whose "base64" is not a string.
  data_bad_text,
  // A "data" payload whose "base64" is not base64.
  data_bad_base64,
  // A message longer than the read limit arrived.
  read_limit,
  // A message was handed over after the close handshake began.
  write_after_close,
  // The outbound queue could not be written within the tunnel's write limit.
  write_timeout,
  // Close was called a second time.
  close_already_sent,
  // The close handshake was asked of a connection that was already gone.
  already_closed,
  // The peer did not answer the close frame in time.
  close_timeout,
  // A step with a time limit ran out of it.
  timed_out,
  // The server's version record does not decode: "failed to unmarshal JSON".
  bad_version,
  // The server refused the handshake's credentials (HTTP 401 or 403).
  key_rejected,
  // A long "data" message carried more payload than the reader holds before
  // the message named its stream, type and tag.
  data_too_early,
};

const boost::system::error_category& Category();

inline boost::system::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), Category()};
}

}  // namespace vantrel::tunnel

template <>
struct boost::system::is_error_code_enum<vantrel::tunnel::Errc> : std::true_type {};

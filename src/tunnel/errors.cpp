// Texts of the tunnel's error codes.
#include "tunnel/errors.hpp"
#include "common/text_category.hpp"

#include <string>

namespace vantrel::tunnel {
namespace {

// Turns the numeric value of a tunnel error code into its fixed English text. make_error_code
// pairs an Errc with the category returned by Category, which is built with this function as its
// source of texts.
std::string_view TunnelTexts(int ev) {
  switch (static_cast<Errc>(ev)) {
    case Errc::stopped: return "listener stopped";
    case Errc::data_not_object: return "json: data payload is not an object";
    case Errc::data_bad_tag: return "json: cannot decode \"tag\" as a 64-bit integer";
    case Errc::data_bad_text: return "json: cannot decode \"base64\" as a string";
    case Errc::data_bad_base64: return "illegal base64 data in \"base64\"";
    case Errc::read_limit: return "message longer than the read limit";
    case Errc::write_after_close: return "websocket: write after close";
    case Errc::write_timeout: return "websocket: write timed out";
    case Errc::close_already_sent: return "websocket: close already sent";
    case Errc::already_closed: return "websocket: connection already closed";
    case Errc::close_timeout: return "websocket: timed out waiting for the close handshake";
    case Errc::timed_out: return "context deadline exceeded";
    case Errc::bad_version: return "failed to unmarshal JSON";
    case Errc::key_rejected: return "websocket handshake refused: connection key rejected";
    case Errc::data_too_early:
      return "data message: over 1 MiB of payload before its id, type and tag";
  }
  // Reached by values that match no enumerator, such as 0 or 16, since Errc runs from 1 to 15.
  return "tunnel error";
}

}  // namespace

const boost::system::error_category& Category() {
  // Built once, on the first call, and shared from then on: an error_code keeps a pointer to its
  // category, and comparing codes depends on the category's identity.
  static const TextCategory category("tunnel", &TunnelTexts);
  return category;
}

}  // namespace vantrel::tunnel

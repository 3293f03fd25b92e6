// Log levels of relay failures.
#include "proxy/relay_log.hpp"

#include "common/log.hpp"

#include <boost/asio/error.hpp>

#include <string>

namespace vantrel::proxy {

namespace asio = boost::asio;

bool EndedByApplication(const boost::system::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::eof || ec == asio::error::connection_aborted ||
         ec == asio::error::shut_down || ec == asio::error::not_connected;
}

void LogRelayFailure(std::string_view what, const boost::system::error_code& ec,
                     std::string_view target) {
  log::Log(EndedByApplication(ec) ? log::Level::Trace : log::Level::Error,
           std::string(what) + ec.message(), {log::F("target", target)});
}

}  // namespace vantrel::proxy

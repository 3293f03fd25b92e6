// How a relay tells why it ended early. An application that resets or closes its own
// connection (a browser leaving a page, curl's --max-time) is an everyday event: logged at
// trace level. Anything else is an error. Both name the target.
#pragma once

#include <boost/system/error_code.hpp>

#include <string_view>

namespace vantrel::proxy {

// Whether `ec` is the application's own doing: a reset, a close, a broken pipe.
bool EndedByApplication(const boost::system::error_code& ec);

// Logs "`what``ec`'s text" with the target, at the level EndedByApplication picks.
void LogRelayFailure(std::string_view what, const boost::system::error_code& ec,
                     std::string_view target);

}  // namespace vantrel::proxy

// What a front end learned from an application's handshake.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::proxy {

struct ProxyRequest {
  std::string addr;                     // the target, host:port by the join rule
  std::vector<std::uint8_t> first_data;  // bytes after the request: sent right after "est"
};

}  // namespace vantrel::proxy

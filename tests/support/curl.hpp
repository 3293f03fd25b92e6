// Curl: runs the curl program without a shell and with a clean environment,
// for tests that drive a proxy front end with a real client. curl stops itself
// after 10 s; a curl that still runs 20 s on is killed.
#pragma once

#include <string>
#include <vector>

namespace vantrel::testing {

struct CurlResult {
  int exit = -1;  // curl's exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

// curl with `args` after "--silent --show-error --max-time 10".
CurlResult Curl(std::vector<std::string> args);

}  // namespace vantrel::testing

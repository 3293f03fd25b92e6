// vantrel: the command-line program. `vantrel client [options]` runs the client,
// `vantrel version` prints its version.
#include "cli/client_cmd.hpp"
#include "cli/command.hpp"
#include "cli/version_cmd.hpp"

#include <csignal>

int main(int argc, char** argv) {
  // A write past the file size limit (a spill file) fails with EFBIG and ends
  // only the streams it was for, instead of killing the process.
  std::signal(SIGXFSZ, SIG_IGN);
  // Registered before dispatch, in the order the command list shows them.
  vantrel::cli::ClientCommand();
  vantrel::cli::VersionCommand();
  return vantrel::cli::Dispatch(argc, argv);
}

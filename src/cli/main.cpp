// vantrel: the command-line program. `vantrel client [options]` runs the client,
// `vantrel version` prints its version.
#include "cli/client_cmd.hpp"
#include "cli/command.hpp"
#include "cli/version_cmd.hpp"

int main(int argc, char** argv) {
  // Registered before dispatch, in the order the command list shows them.
  vantrel::cli::ClientCommand();
  vantrel::cli::VersionCommand();
  return vantrel::cli::Dispatch(argc, argv);
}

// vantrel: the command-line program. `vantrel client [options]` runs the client.
#include "cli/client_cmd.hpp"
#include "cli/command.hpp"

int main(int argc, char** argv) {
  vantrel::cmd::client::ClientCommand();  // registered before dispatch
  return vantrel::cmds::Dispatch(argc, argv);
}

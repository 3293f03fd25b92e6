// vantrel: the command-line program. `vantrel client [options]` runs the client.
#include "cmd/client/client_cmd.hpp"
#include "cmds/command.hpp"

int main(int argc, char** argv) {
  vantrel::cmd::client::ClientCommand();  // registered before dispatch
  return vantrel::cmds::Dispatch(argc, argv);
}

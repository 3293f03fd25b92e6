// The `version` command: prints the client's version and a line feed on standard output.
#pragma once

#include "cli/command.hpp"

namespace vantrel::cli {

// The `version` command, registered on the first call (the program makes that call after the
// `client` command is registered, so the command list shows `client` first).
cli::Command& VersionCommand();

}  // namespace vantrel::cli

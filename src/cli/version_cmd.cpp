// The `version` command.
#include "cli/version_cmd.hpp"

#include "tunnel/version.hpp"

#include <iostream>

namespace vantrel::cmd::version {

namespace {

// Implements the `version` command, which writes the version constant and a line feed to the
// configured output; it has no flags and nothing to prepare.
class VersionRunner final : public cmds::CommandRunner {
 public:
  Outcome<void> PreRun() override { return {}; }
  Outcome<void> Run() override {
    cmds::StandardOutput() << tunnel::kVersion << '\n';
    cmds::StandardOutput().flush();
    return {};
  }
};

}  // namespace

cmds::Command& VersionCommand() {
  static VersionRunner runner;
  // Static like the runner it points to, because the registry keeps its address.
  static cmds::Command command{"version", "print the client version",
                               "print the version of the vantrel client.", false, false, nullptr,
                               &runner};
  // A static initializer runs once, even with concurrent first calls, so repeated calls do not
  // list the command twice.
  static const bool registered = [] {
    cmds::Register(command);
    return true;
  }();
  (void)registered;
  return command;
}

}  // namespace vantrel::cmd::version

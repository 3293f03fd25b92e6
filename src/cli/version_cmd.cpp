// The `version` command.
#include "cli/version_cmd.hpp"

#include "tunnel/version.hpp"

#include <iostream>

namespace vantrel::cli {

namespace {

class VersionRunner final : public cli::CommandRunner {
 public:
  Outcome<void> PreRun() override { return {}; }
  Outcome<void> Run() override {
    cli::StandardOutput() << tunnel::kVersion << '\n';
    cli::StandardOutput().flush();
    return {};
  }
};

}  // namespace

cli::Command& VersionCommand() {
  static VersionRunner runner;
  static cli::Command command{"version", "print the client version",
                              "print the version of the vantrel client.", false, false, nullptr,
                              &runner};
  static const bool registered = [] {
    cli::Register(command);
    return true;
  }();
  (void)registered;
  return command;
}

}  // namespace vantrel::cli

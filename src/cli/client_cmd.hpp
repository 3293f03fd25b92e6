// The `client` command: runs a client from command-line flags until it ends
// or is interrupted.
#pragma once

#include "cli/command.hpp"
#include "cli/flag_set.hpp"
#include "client/client_plugin.hpp"

#include <string>

namespace vantrel::cli {

// The environment variable that may hold the connection key.
inline constexpr const char* kKeyVariable = "VANTREL_KEY";

class ClientRunner final : public cli::CommandRunner {
 public:
  explicit ClientRunner(cli::FlagSet& flags);
  // Merges the flags with the config file and the environment (flags win),
  // reads the key and credential files and checks the settings
  // (client::CheckOptions) and the handshake headers.
  Outcome<void> PreRun() override;
  // Starts the client (client::Start) and waits until it ends.
  Outcome<void> Run() override;

  // What PreRun settled on.
  const vantrel::client::Options& Settings() const noexcept { return options_; }

 private:
  cli::FlagSet& flags_;
  vantrel::client::Options options_;
  std::string auth_file_;
  std::string bypass_;  // the -bypass list as given
  std::string config_file_;
  std::string spill_limit_;  // the -spill-limit and -stall-limit texts as given
  std::string stall_limit_;
  std::string idleLimit;
  cli::ListValue headers_;
};

// The registered `client` command.
cli::Command& ClientCommand();

}  // namespace vantrel::cli

// The `client` command: runs a client from command-line flags until it ends
// or is interrupted.
#pragma once

#include "cli/command.hpp"
#include "cli/flag_set.hpp"
#include "client/client_config.hpp"
#include "net/headers.hpp"

#include <boost/url/url.hpp>

#include <string>

namespace vantrel::cli {

// The environment variable that may hold the connection key.
inline constexpr const char* kKeyVariable = "VANTREL_KEY";

class ClientRunner final : public cli::CommandRunner {
 public:
  explicit ClientRunner(cli::FlagSet& flags);
  // Merges the flags with the config file and the environment (flags win),
  // reads the key and credential files and checks the server URL and the
  // handshake headers.
  Outcome<void> PreRun() override;
  // Connects, checks the server's version, runs the client and waits.
  Outcome<void> Run() override;

  // What PreRun settled on.
  const vantrel::client::ClientSettings& Settings() const noexcept { return settings_; }

 private:
  cli::FlagSet& flags_;
  vantrel::client::ClientSettings settings_;
  std::string authFile;
  std::string bypass;  // the -bypass list as given
  std::string configFile;
  std::string spillLimit;  // the -spill-limit and -stall-limit texts as given
  std::string stallLimit;
  std::string idleLimit;
  boost::urls::url remoteUrl;
  cli::ListValue headers;
  net::HeaderMap remoteHeaders;
};

// The registered `client` command.
cli::Command& ClientCommand();

}  // namespace vantrel::cli

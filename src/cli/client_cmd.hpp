// The `client` command: runs a client from command-line flags until it ends
// or is interrupted.
#pragma once

#include "cli/command.hpp"
#include "cli/flag_set.hpp"
#include "net/headers.hpp"

#include <boost/url/url.hpp>

#include <string>

namespace vantrel::cmd::client {

class ClientRunner final : public cmds::CommandRunner {
 public:
  explicit ClientRunner(cmds::FlagSet& flags);
  // Checks the flags: the server URL and the handshake headers.
  Outcome<void> PreRun() override;
  // Connects, checks the server's version, runs the client and waits.
  Outcome<void> Run() override;

 private:
  std::string address;
  bool http = false;
  std::string httpAddr;
  std::string remote;
  boost::urls::url remoteUrl;
  cmds::listFlags headers;
  net::HeaderMap remoteHeaders;
  std::string key;
  bool skipTLSVerify = false;
  int tunnels = 1;
  bool reconnect = false;
};

// The registered `client` command.
cmds::Command& ClientCommand();

}  // namespace vantrel::cmd::client

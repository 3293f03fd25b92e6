// The `client` command.
#include "cli/client_cmd.hpp"

#include "client/client.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "net/server_url.hpp"
#include "tunnel/errors.hpp"

#include <chrono>

namespace vantrel::cmd::client {

namespace {

constexpr std::string_view kHeadersHelp =
    "list of user defined http headers in websocket request. \n(e.g: --ws-header "
    "\"X-Custom-Header=some-value\" --ws-header \"X-Second-Header=another-value\")";

}  // namespace

ClientRunner::ClientRunner(cmds::FlagSet& flags) {
  flags.StringVar(address, "addr", ":1080", "listen address of socks5 proxy.");
  flags.BoolVar(http, "http", false, "enable http and https proxy.");
  flags.StringVar(httpAddr, "http-addr", ":1086", "listen address of http proxy (if enabled).");
  flags.StringVar(remote, "remote", "", "server address and port(e.g: ws://example.com:1088).");
  flags.StringVar(key, "key", "", "connection key.");
  flags.BoolVar(reconnect, "reconnect", false,
                "keep the local proxy running and reconnect when the connection to the server is "
                "lost.");
  flags.Var(headers, "ws-header", std::string(kHeadersHelp));
  flags.BoolVar(skipTLSVerify, "skip-tls-verify", false,
                "skip verification of the server's certificate chain and host name.");
  flags.IntVar(tunnels, "tunnels", 1,
               "number of WebSocket connections to the server, each on its own thread; new local "
               "connections go to the least busy one.");
}

Outcome<void> ClientRunner::PreRun() {
  if (remote.empty()) return Failure::Text(std::string(vantrel::client::kEmptyRemoteAddress));
  if (auto counted = vantrel::client::CheckTunnelCount(tunnels); !counted) return counted;
  auto parsed = net::ParseServerUrl(remote);
  if (!parsed) return parsed.error();
  remoteUrl = *std::move(parsed);
  log::Info(http ? "http(s) proxy is enabled." : "http(s) proxy is disabled.");
  remoteHeaders.clear();
  for (const std::string& item : headers.Items()) {
    const auto eq = item.find('=');
    if (eq == std::string::npos || eq + 1 == item.size()) {
      return Failure::Text("bad http header in websocket request: " + item);
    }
    net::AddHeader(remoteHeaders, item.substr(0, eq), item.substr(eq + 1));
  }
  return {};
}

Outcome<void> ClientRunner::Run() {
  log::Info("connecting to vantrel server.", {log::F("remote", RedactUrl(remote))});
  vantrel::client::Options options;
  options.LocalSocks5Addr = address;
  options.HttpEnabled = http;
  options.LocalHttpAddr = httpAddr;
  options.RemoteUrl = remoteUrl;
  options.RemoteHeaders = remoteHeaders;
  options.ConnectionKey = key;
  options.SkipTLSVerify = skipTLSVerify;
  options.Tunnels = tunnels;

  auto instance = std::make_shared<vantrel::client::ClientInstance>();
  if (reconnect) instance->EnableReconnect();
  const auto deadline = std::chrono::steady_clock::now() + vantrel::client::kConnectLimit;
  if (auto connected = instance->Connect(options, deadline); !connected) {
    // With reconnecting, a server that is not up yet is dialled again once
    // the local ports are bound; a refused key still ends the client.
    if (!reconnect || connected.error().code == tunnel::Errc::key_rejected) return connected;
    log::Error(connected.error().text);
  } else {
    log::Info(vantrel::client::kConnected, {log::F("remote", RedactUrl(remote))});
  }
  if (auto agreed = instance->NegotiateVersion(deadline, remote); !agreed) {
    instance->CloseTunnel();
    return agreed;
  }
  // From the moment the listeners are up, an interrupt is a stop, not the end.
  instance->CatchInterrupt();
  if (auto started = instance->Start(options); !started) return started;
  instance->Wait();
  instance->CloseTunnel();
  // A lost tunnel is a failure a supervisor must be able to tell from a stop;
  // why it ended is in the log.
  if (instance->Failed()) return Failure(cmds::Errc::reported);
  return {};
}

cmds::Command& ClientCommand() {
  static cmds::FlagSet flags("client");
  static ClientRunner runner(flags);
  static cmds::Command command{"client", "run as client mode", "run as client program.", false,
                               true, &flags, &runner};
  static const bool registered = [] {
    flags.SetUsage([] { command.Usage(); });
    cmds::Register(command);
    return true;
  }();
  (void)registered;
  return command;
}

namespace {
// The command is in the registry from process start.
[[maybe_unused]] const cmds::Command& kRegistered = ClientCommand();
}  // namespace

}  // namespace vantrel::cmd::client

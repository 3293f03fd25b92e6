// Task handles: the state behind one handle of the C control API, the flat
// settings of a start, and the process-wide plug-in loading.
#pragma once

#include "client/client.hpp"
#include "client/client_plugin.hpp"
#include "common/failure.hpp"
#include "plugins/vpn/vpn.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace vantrel::capi {

// How long the WebSocket handshake and the version exchange of a start may take.
inline constexpr std::chrono::seconds kStartLimit{60};

// What one start collects from the caller.
struct Options {
  client::Options ClientOptions;
  plugins::vpn::GatewayPlugin Vpn;
  std::string RemoteAddr;  // the server address as entered; becomes ClientOptions.RemoteUrl
  net::HeaderMap RemoteHeaders;  // handshake headers of a start from a config
  bool Reconnect = false;        // keep the local ports and dial again when the tunnel is lost

  // Forward to the VPN part (the registry holds the VPN record itself, never this).
  Outcome<void> OnOptionSet(client::Options options) {
    return Vpn.OnOptionSet(std::move(options));
  }
  boost::asio::awaitable<Outcome<void>> BeforeRequest(net::HttpClient& client,
                                                      net::Transport& transport,
                                                      boost::urls::url& url,
                                                      net::HeaderMap& headers) {
    return Vpn.BeforeRequest(client, transport, url, headers);
  }
};

// The start settings a config's JSON `text` gives (the keys of the config
// file; a "key_file" is read now): the gateway stays off. Errors read
// "config: ..." as the config file's errors do.
Outcome<std::unique_ptr<Options>> OptionsFromConfig(std::string_view text);

// Registers the VPN plug-in (option and request slots) and the version-check
// plug-in on the first call; later calls only copy `vpn`'s settings over the
// registered record.
boost::system::error_code LoadPlugins(const plugins::vpn::GatewayPlugin& vpn);
// The registered VPN record, or null before the first LoadPlugins.
std::shared_ptr<plugins::vpn::GatewayPlugin> RegisteredGatewayPlugin();

class TaskHandles {
 public:
  // Starts a client: loads the plug-ins, connects under a 60 s deadline, checks
  // the version and starts the tasks. Each start makes a fresh client instance.
  Outcome<void> Start(std::unique_ptr<Options> options);
  // Stops the running client without waiting for live relays; nothing to do when idle.
  void Stop();
  // The client's status as JSON: {"state":"connecting"} while a start runs,
  // {"state":"stopped"} when no client runs, else the status page's document.
  // Never waits for a start.
  std::string StatusJson();

 private:
  std::mutex mu_;
  std::shared_ptr<client::ClientInstance> instance_ = std::make_shared<client::ClientInstance>();
  std::unique_ptr<Options> options_;  // read by the running client
  std::atomic<bool> starting_{false};
  std::mutex status_mu_;                             // guards current_ alone
  std::shared_ptr<client::ClientInstance> current_;  // the latest instance, for StatusJson
};

}  // namespace vantrel::capi

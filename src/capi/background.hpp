// Task handles: the state behind one handle of the C control API, the flat
// settings of a start, and the process-wide plug-in loading.
#pragma once

#include "client/client.hpp"
#include "client/client_plugin.hpp"
#include "common/failure.hpp"
#include "plugins/vpn/vpn.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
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
  // Never waits for a start. After a failed start, or a client that ended on its own, the
  // stopped document says why: {"state":"stopped","reason":TEXT,"lost":BOOL} ("lost": the
  // client had been running).
  std::string StatusJson();
  // The status once the count of state changes differs from `seen` or `timeout` has passed,
  // with `seen` set to the count it reflects. Changes: a start begins or ends, a stop ends, a
  // tunnel goes down, comes back, is dialled again or fails a try, the client ends on its own.
  std::string WaitStatus(std::uint64_t& seen, std::chrono::milliseconds timeout);

 private:
  // Counts a change of state and wakes the waiters; any thread.
  void Changed();
  // The start itself, under mu_.
  Outcome<void> Launch(std::unique_ptr<Options> options);

  // Declared first, so they go last: a client ending as this record goes still
  // counts its change here from its own loops.
  std::mutex change_mu_;  // guards changes_
  std::condition_variable changed_;
  std::uint64_t changes_ = 0;
  std::mutex mu_;
  std::unique_ptr<Options> options_;  // read by the running client
  std::shared_ptr<client::ClientInstance> instance_ = std::make_shared<client::ClientInstance>();
  std::atomic<bool> starting_{false};
  std::mutex status_mu_;                             // guards current_ alone
  std::shared_ptr<client::ClientInstance> current_;  // the latest instance, for StatusJson
  std::string start_error_;                          // why the latest start failed; status_mu_
};

}  // namespace vantrel::capi

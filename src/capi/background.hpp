// Task handles: the state behind one handle of the C control API, the options
// of a start from a config's JSON, and the process-wide plug-in loading.
#pragma once

#include "client/client.hpp"
#include "client/client_plugin.hpp"
#include "client/start.hpp"
#include "common/failure.hpp"
#include "plugins/vpn/vpn.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace vantrel::capi {

// The options a config's JSON `text` gives (the keys of the config file, over
// the flags' defaults; a "key_file" or "ca_file" is read now, relative to the
// working directory). Errors read "config: ..." as the config file's errors do.
Outcome<client::Options> OptionsFromConfig(std::string_view text);

// Registers the VPN plug-in (option and request slots) and the version-check
// plug-in on the first call; later calls only copy `vpn`'s settings over the
// registered record.
boost::system::error_code LoadPlugins(const plugins::vpn::GatewayPlugin& vpn);
// The registered VPN record, or null before the first LoadPlugins.
std::shared_ptr<plugins::vpn::GatewayPlugin> RegisteredGatewayPlugin();

class TaskHandles {
 public:
  // Starts a client: loads the plug-ins with `vpn` (the gateway; off for a start
  // from a config), then client::Start, which makes a fresh client instance.
  Outcome<void> Start(const client::Options& options, const plugins::vpn::GatewayPlugin& vpn);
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
  Outcome<void> Launch(const client::Options& options, const plugins::vpn::GatewayPlugin& vpn);

  // Declared first, so they go last: a client ending as this record goes still
  // counts its change here from its own loops.
  std::mutex change_mu_;  // guards changes_
  std::condition_variable changed_;
  std::uint64_t changes_ = 0;
  std::mutex mu_;
  std::shared_ptr<client::ClientInstance> instance_ = std::make_shared<client::ClientInstance>();
  std::atomic<bool> starting_{false};
  std::mutex status_mu_;                             // guards current_ alone
  std::shared_ptr<client::ClientInstance> current_;  // the latest instance, for StatusJson
  std::string start_error_;                          // why the latest start failed; status_mu_
};

}  // namespace vantrel::capi

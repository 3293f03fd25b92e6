// The one start path of a client, for every front end (the command, the C API
// and, through it, the desktop): the one check of the settings, then bind,
// connect, version check and start.
#pragma once

#include "client/client.hpp"
#include "client/client_plugin.hpp"
#include "common/failure.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace vantrel::client {

inline constexpr std::string_view kConnecting = "connecting to vantrel server.";

// Whether `options` can start a client: a server address, 1 to kMaxTunnels
// tunnels, an address that parses as a server URL, in that order. The error is
// the text every front end shows ("empty remote address", "invalid -tunnels
// 0: ...", the URL parser's). What the bind makes (the listen addresses, the
// direct routes of Bypass) it judges itself, before anything is dialled.
Outcome<void> CheckOptions(const Options& options);

// What a front end's start does beyond the common path.
struct StartHooks {
  // With Options::reconnect, a first dial that fails (unless the key is refused)
  // is logged and dialled again once started instead of failing the start: a
  // command started before its server. A caller that shows a person the failure
  // of its start at once (the C API, the desktop) leaves it off.
  bool redial_first = false;
  // Logs kConnecting and kConnected around the first dial (the command's log).
  bool log_progress = false;
  // Catches the stop signals from the moment the listeners are up (ClientInstance::CatchInterrupt).
  bool catch_interrupt = false;
  // Once connected, on a loop of the client: a tunnel's state changed.
  std::function<void()> on_change;
  // Once, on a loop of the client, when the started client has ended.
  std::function<void()> on_ended;
};

// Checks `options` (CheckOptions), binds the local ports, dials every tunnel
// with one login and exchanges versions under one kConnectLimit deadline,
// judges the server's version and starts the client's tasks. Returns the
// running client, or the first failure: nothing of a failed start stays bound
// or running. `options` are not changed: the login keeps its own copy.
Outcome<std::shared_ptr<ClientInstance>> Start(const Options& options, StartHooks hooks = {});

}  // namespace vantrel::client

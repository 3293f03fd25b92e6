// The one start path and the one check of a client's settings.
#include "client/start.hpp"

#include "common/log.hpp"
#include "common/redact.hpp"
#include "net/server_url.hpp"
#include "status/monitor.hpp"
#include "tunnel/errors.hpp"

#include <fmt/format.h>

#include <chrono>

namespace vantrel::client {
namespace {

constexpr std::string_view kBadTunnelCount =
    "invalid -tunnels {}: the number of tunnels must be from 1 to {}";

}  // namespace

Outcome<void> CheckOptions(const Options& options) {
  if (options.remote.empty()) return Failure::Text(std::string(kEmptyRemoteAddress));
  if (options.tunnels < 1 || options.tunnels > kMaxTunnels) {
    return Failure::Text(fmt::format(kBadTunnelCount, options.tunnels, kMaxTunnels));
  }
  if (auto url = net::ParseServerUrl(options.remote); !url) return url.error();
  return {};
}

Outcome<std::shared_ptr<ClientInstance>> Start(const Options& options, StartHooks hooks) {
  if (auto checked = CheckOptions(options); !checked) return checked.error();
  auto instance = std::make_shared<ClientInstance>();
  if (options.reconnect) instance->EnableReconnect();
  if (hooks.on_ended) instance->OnEnded(std::move(hooks.on_ended));
  // A local port that cannot be had ends the start before the server hears of it.
  if (auto bound = instance->Bind(options); !bound) return bound.error();
  const std::string remote = RedactUrl(options.remote);
  if (hooks.log_progress) log::Info(kConnecting, {log::F("remote", remote)});
  const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  if (auto connected = instance->Connect(options, deadline); !connected) {
    const bool redial = hooks.redial_first && options.reconnect &&
                        connected.error().code != tunnel::Errc::key_rejected;
    if (!redial) {
      // The ports are free again for the next start.
      instance->Unbind();
      return connected.error();
    }
    log::Error(connected.error().text);
  } else if (hooks.log_progress) {
    log::Info(kConnected, {log::F("remote", remote)});
  }
  if (hooks.on_change) instance->monitor()->SetOnChange(std::move(hooks.on_change));
  if (auto agreed = instance->NegotiateVersion(deadline, options.remote); !agreed) {
    instance->CloseTunnel();
    instance->Unbind();
    return agreed.error();
  }
  // From the moment the listeners are up, an interrupt is a stop, not the end.
  if (hooks.catch_interrupt) instance->CatchInterrupt();
  if (auto started = instance->Start(options); !started) return started.error();
  return instance;
}

}  // namespace vantrel::client

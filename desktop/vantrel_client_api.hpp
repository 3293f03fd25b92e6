// The bridge from the desktop form to the C control API of the client core.
//
// ControlApi is the table of the C functions; the program fills it with the functions of
// libvantrel, tests with fakes. VantrelClient holds the one handle of a form and turns the
// settings into one start call: StartClientWithConfig with the settings as config JSON (the keys
// of the config file, so a bad value gets the config file's error), except with the VPN gateway,
// which only the flat StartClientWrapper carries (texts go as NUL-terminated UTF-8 copies that
// live until the call returns, flags as bytes 0/1; the advanced settings do not reach that
// route). Every returned text is released with free().
#pragma once

#include "configs.hpp"

#include <vantrel/control_api.h>

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace vantrel::desktop {

struct ControlApi {
  decltype(&::NewClientHandles) newClientHandles = nullptr;
  decltype(&::StartClientWrapper) startClientWrapper = nullptr;
  decltype(&::StopClientWrapper) stopClientWrapper = nullptr;
  decltype(&::StartClientWithConfig) startClientWithConfig = nullptr;
  decltype(&::StatusJsonWrapper) statusJsonWrapper = nullptr;
  decltype(&::WaitStatusChangeWrapper) waitStatusChange = nullptr;
};

// The config JSON of a start without the VPN gateway.
QByteArray StartConfigJson(const ConfigValues& config);

class VantrelClient {
 public:
  // Makes the handle with NewClientHandles.
  explicit VantrelClient(const ControlApi& api);

  std::uintptr_t handle() const { return handle_; }

  // Starts a client with `config` on the calling thread (blocks until it runs or failed).
  // Returns "" on success, the error text otherwise, none when the API returned no text.
  std::optional<QString> startClient(const ConfigValues& config) const;

  // Stops the client of the handle on the calling thread. Returns the API's text, none when it
  // returned no text.
  std::optional<QString> stopClient() const;

  // The client's status JSON (StatusJsonWrapper); never blocks on a start. Empty when the API
  // returned no text.
  QByteArray status() const;
  // The status once the handle's count of state changes differs from `seen` or `timeoutMs` has
  // passed (WaitStatusChangeWrapper); `seen` becomes the count it reflects.
  QByteArray waitStatus(std::uint64_t& seen, std::uint32_t timeoutMs) const;

 private:
  ControlApi api_;
  std::uintptr_t handle_ = 0;
};

}  // namespace vantrel::desktop

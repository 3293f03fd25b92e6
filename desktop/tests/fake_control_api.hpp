// A stand-in for libvantrel's control API: records every call and answers as scripted.
//
// Like the core, a start with an empty server address fails with "empty remote address";
// otherwise it returns the scripted text (default "", success) or a null pointer. Starts and stops
// can be held until the test releases them, to look at the form while a call is under way.
// Unless the test scripts the status, it follows the calls as the core's does: connecting during
// a start, connected after one that succeeded, stopped (with the reason) after one that failed,
// stopped after a stop; every change wakes WaitStatusChangeWrapper.
// Results are malloc'ed, as the real API's are, so a missing free() shows up under LeakSanitizer.
#pragma once

#include "vantrel_client_api.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::desktop::testing {

struct StartCall {
  std::uintptr_t handle = 0;
  std::string socks5_addr;
  std::string remote_addr;
  std::string http_addr;
  std::vector<std::uint8_t> flags;  // HTTP proxy, TLS switch, VPN, forced logout, host encryption
  std::string vpn_host;
  std::string vpn_username;
  std::string vpn_password;
};

// A start from a config's JSON.
struct ConfigStartCall {
  std::uintptr_t handle = 0;
  std::string json;
};

// What the fake answers; std::nullopt means a null result pointer.
struct FakeScript {
  std::optional<std::string> start_text = std::string();
  std::optional<std::string> stop_text = std::string();
  // What StatusJsonWrapper answers; none: it follows the calls.
  std::optional<std::string> status_text = std::nullopt;
  bool hold_starts = false;
  bool hold_stops = false;
};

// The fake's table; every instance shares one process-wide state.
ControlApi FakeControlApi();

// Forgets the recorded calls and sets the script for the next calls.
void ResetFake(const FakeScript& script = FakeScript());
// What StatusJsonWrapper answers from now on; a change of state for the waiters.
void SetFakeStatus(const std::string& json);
// Lets held calls return (and later ones pass).
void ReleaseHeldCalls();

std::vector<StartCall> StartCalls();
std::vector<ConfigStartCall> ConfigStartCalls();
std::vector<std::uintptr_t> StopCalls();
std::vector<std::uintptr_t> HandlesMade();
// Calls that have entered the fake (held ones included).
int CallsEntered();

}  // namespace vantrel::desktop::testing

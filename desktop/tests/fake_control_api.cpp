// The fake control API's shared state and its C-shaped functions.
#include "fake_control_api.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vantrel::desktop::testing {

namespace {

// Answers control API calls from one process-wide state guarded by a single mutex. Each start or
// stop records itself, counts as entered, waits while the script holds it, and then returns a
// malloc'ed copy of the scripted text. Tests set the script with ResetFake, let held calls go with
// ReleaseHeldCalls, and read the records through functions that return copies. This limit ends a
// hold that nobody releases.
constexpr auto kHoldLimit = std::chrono::seconds(20);

struct State {
  std::mutex mutex;
  std::condition_variable released;
  FakeScript script;
  std::vector<StartCall> starts;
  std::vector<ConfigStartCall> config_starts;
  std::vector<std::uintptr_t> stops;
  std::vector<std::uintptr_t> handles;
  int entered = 0;
  std::uintptr_t next_handle = 0x1000;
  // The status that follows the calls, and the count of its changes.
  std::string followed = R"({"state":"stopped"})";
  std::uint64_t changes = 0;
  std::condition_variable changed;
};

// Records a change of the followed status; mutex held.
void Follow(State& s, std::string json) {
  s.followed = std::move(json);
  ++s.changes;
  s.changed.notify_all();
}

std::string ConnectedTo(const std::string& remote) {
  return R"({"state":"connected","history":{"up":[],"down":[]},"totals":{},"tunnels":[)"
         R"({"remote":")" + remote + R"(","up":true,"connected_since":null}],"connections":[]})";
}

std::string StoppedBecause(const std::optional<std::string>& text) {
  if (!text || text->empty()) return R"({"state":"stopped"})";
  return R"({"state":"stopped","reason":")" + *text + R"(","lost":false})";
}

// The "remote" of a config's JSON (no escapes in what the tests send).
std::string RemoteOf(const std::string& json) {
  const std::string key = "\"remote\":\"";
  const auto at = json.find(key);
  if (at == std::string::npos) return std::string();
  const auto start = at + key.size();
  return json.substr(start, json.find('"', start) - start);
}

// Never destroyed: a watcher thread of a form may still wait in it while the process exits.
State& Shared() {
  static State* state = new State;
  return *state;
}

char* Copy(const std::optional<std::string>& text) {
  if (!text) {
    return nullptr;
  }
  // The extra byte is for the terminating NUL: an empty text gives a one-byte block, which stays
  // distinct from the null result.
  char* result = static_cast<char*>(std::malloc(text->size() + 1));
  std::memcpy(result, text->c_str(), text->size() + 1);
  return result;
}

// Waits (bounded, so a broken test cannot hang) while `held` says so.
void WaitWhileHeld(std::unique_lock<std::mutex>& lock, bool FakeScript::*held) {
  State& s = Shared();
  // Waiting gives up the mutex, so other threads can still read the records or release the hold.
  // The script is read again at each wake-up.
  s.released.wait_for(lock, kHoldLimit, [&] { return !(s.script.*held); });
}

std::uintptr_t FakeNewClientHandles() {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  s.handles.push_back(s.next_handle);
  return s.next_handle++;
}

char* FakeStartClientWrapper(std::uintptr_t handle, const char* socks5Addr,
                             const char* remoteAddr, const char* httpAddr, std::uint8_t httpEnabled,
                             std::uint8_t skipTlsVerify, std::uint8_t vpnEnable,
                             std::uint8_t vpnForceLogout, std::uint8_t vpnHostEncrypt,
                             const char* vpnTarget, const char* vpnUsername,
                             const char* vpnPassword) {
  State& s = Shared();
  std::unique_lock lock(s.mutex);
  s.starts.push_back(StartCall{handle, socks5Addr, remoteAddr, httpAddr,
                               {httpEnabled, skipTlsVerify, vpnEnable, vpnForceLogout,
                                vpnHostEncrypt},
                               vpnTarget, vpnUsername, vpnPassword});
  ++s.entered;
  Follow(s, R"({"state":"connecting"})");
  WaitWhileHeld(lock, &FakeScript::hold_starts);
  if (*remoteAddr == '\0') {
    Follow(s, StoppedBecause(std::string("empty remote address")));
    return Copy(std::string("empty remote address"));
  }
  // A null result counts as success, as the form takes it.
  const bool ok = !s.script.start_text || s.script.start_text->empty();
  Follow(s, ok ? ConnectedTo(remoteAddr) : StoppedBecause(s.script.start_text));
  return Copy(s.script.start_text);
}

char* FakeStartClientWithConfig(std::uintptr_t handle, const char* json) {
  State& s = Shared();
  std::unique_lock lock(s.mutex);
  s.config_starts.push_back(ConfigStartCall{handle, json});
  ++s.entered;
  Follow(s, R"({"state":"connecting"})");
  WaitWhileHeld(lock, &FakeScript::hold_starts);
  const std::string remote = RemoteOf(json);
  if (remote.empty()) {
    Follow(s, StoppedBecause(std::string("empty remote address")));
    return Copy(std::string("empty remote address"));
  }
  // A null result counts as success, as the form takes it.
  const bool ok = !s.script.start_text || s.script.start_text->empty();
  Follow(s, ok ? ConnectedTo(remote) : StoppedBecause(s.script.start_text));
  return Copy(s.script.start_text);
}

char* FakeStopClientWrapper(std::uintptr_t handle) {
  State& s = Shared();
  std::unique_lock lock(s.mutex);
  s.stops.push_back(handle);
  ++s.entered;
  WaitWhileHeld(lock, &FakeScript::hold_stops);
  Follow(s, R"({"state":"stopped"})");
  return Copy(s.script.stop_text);
}

char* FakeStatusJsonWrapper(std::uintptr_t) {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  return Copy(s.script.status_text.value_or(s.followed));
}

char* FakeWaitStatusChange(std::uintptr_t, std::uint64_t* seen, std::uint32_t timeoutMs) {
  State& s = Shared();
  std::unique_lock lock(s.mutex);
  if (seen != nullptr) {
    s.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [&] { return s.changes != *seen; });
    *seen = s.changes;
  }
  return Copy(s.script.status_text.value_or(s.followed));
}

}  // namespace

ControlApi FakeControlApi() {
  return ControlApi{&FakeNewClientHandles, &FakeStartClientWrapper, &FakeStopClientWrapper,
                    &FakeStartClientWithConfig, &FakeStatusJsonWrapper, &FakeWaitStatusChange};
}

void SetFakeStatus(const std::string& json) {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  s.script.status_text = json;
  ++s.changes;
  s.changed.notify_all();
}

void ResetFake(const FakeScript& script) {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  s.script = script;
  s.starts.clear();
  s.config_starts.clear();
  s.stops.clear();
  s.handles.clear();
  s.entered = 0;
  Follow(s, R"({"state":"stopped"})");
}

void ReleaseHeldCalls() {
  State& s = Shared();
  {
    std::lock_guard lock(s.mutex);
    s.script.hold_starts = false;
    s.script.hold_stops = false;
  }
  s.released.notify_all();
}

std::vector<StartCall> StartCalls() {
  std::lock_guard lock(Shared().mutex);
  // The returned copy is made before the lock is released, so later calls cannot change it.
  return Shared().starts;
}

std::vector<ConfigStartCall> ConfigStartCalls() {
  std::lock_guard lock(Shared().mutex);
  return Shared().config_starts;
}

std::vector<std::uintptr_t> StopCalls() {
  std::lock_guard lock(Shared().mutex);
  return Shared().stops;
}

std::vector<std::uintptr_t> HandlesMade() {
  std::lock_guard lock(Shared().mutex);
  return Shared().handles;
}

int CallsEntered() {
  std::lock_guard lock(Shared().mutex);
  return Shared().entered;
}

}  // namespace vantrel::desktop::testing

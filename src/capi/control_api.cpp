// The C control API: functions with C linkage over the task handles.
// Nothing is thrown across this boundary; every failure becomes a text.
#include "vantrel/control_api.h"

#include "capi/background.hpp"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

using vantrel::capi::TaskHandles;

constexpr std::string_view kUnknownHandle = "unknown client handle";

// handleInstances: every handle ever made; entries are never removed, so a
// handle and its object stay valid until the process ends.
struct Registry {
  std::mutex mu;
  std::map<uintptr_t, std::unique_ptr<TaskHandles>> handles;
};

Registry& HandleInstances() {
  static Registry* registry = new Registry;  // lives until the process ends
  return *registry;
}

TaskHandles* Find(uintptr_t handle) {
  auto& r = HandleInstances();
  std::lock_guard lock(r.mu);
  const auto it = r.handles.find(handle);
  return it == r.handles.end() ? nullptr : it->second.get();
}

char* Text(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;  // out of memory: nothing better to give
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

std::string Copy(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

extern "C" {

uintptr_t NewClientHandles(void) {
  try {
    auto task = std::make_unique<TaskHandles>();
    const auto handle = reinterpret_cast<uintptr_t>(task.get());
    auto& r = HandleInstances();
    std::lock_guard lock(r.mu);
    r.handles.emplace(handle, std::move(task));
    return handle;
  } catch (...) {
    return 0;
  }
}

char* StartClientWrapper(uintptr_t handle, const char* socks5_addr, const char* remote_addr,
                         const char* http_addr, uint8_t http_enabled, uint8_t skip_tls_verify,
                         uint8_t vpn_enable, uint8_t vpn_force_logout, uint8_t vpn_host_encrypt,
                         const char* vpn_target, const char* vpn_username,
                         const char* vpn_password) {
  try {
    TaskHandles* task = Find(handle);
    if (task == nullptr) return Text(kUnknownHandle);
    vantrel::client::Options options;
    options.local_socks5_addr = Copy(socks5_addr);
    options.remote = Copy(remote_addr);
    options.local_http_addr = Copy(http_addr);
    options.http_enabled = http_enabled != 0;
    options.skip_tls_verify = skip_tls_verify != 0;
    vantrel::plugins::vpn::GatewayPlugin vpn;
    vpn.enable = vpn_enable != 0;
    vpn.force_logout = vpn_force_logout != 0;
    vpn.host_encrypt = vpn_host_encrypt != 0;
    vpn.target_vpn = Copy(vpn_target);
    vpn.username = Copy(vpn_username);
    vpn.password = Copy(vpn_password);
    // The host application owns standard input: never prompt on it.
    vpn.prompt_on_terminal = false;
    const vantrel::Outcome<void> started = task->Start(options, vpn);
    return Text(started ? std::string() : started.error().text);
  } catch (const std::exception& e) {
    return Text(std::string("internal error: ") + e.what());
  } catch (...) {
    return Text("internal error");
  }
}

char* StartClientWithConfig(uintptr_t handle, const char* config_json) {
  try {
    TaskHandles* task = Find(handle);
    if (task == nullptr) return Text(kUnknownHandle);
    auto options = vantrel::capi::OptionsFromConfig(Copy(config_json));
    if (!options) return Text(options.error().text);
    // No gateway: a start from a config dials the server itself, and never prompts.
    vantrel::plugins::vpn::GatewayPlugin vpn;
    vpn.prompt_on_terminal = false;
    const vantrel::Outcome<void> started = task->Start(*options, vpn);
    return Text(started ? std::string() : started.error().text);
  } catch (const std::exception& e) {
    return Text(std::string("internal error: ") + e.what());
  } catch (...) {
    return Text("internal error");
  }
}

char* StopClientWrapper(uintptr_t handle) {
  try {
    if (TaskHandles* task = Find(handle)) task->Stop();
  } catch (...) {
    // A stop has nothing to report.
  }
  return Text("");
}

char* StatusJsonWrapper(uintptr_t handle) {
  try {
    if (TaskHandles* task = Find(handle)) return Text(task->StatusJson());
  } catch (...) {
    // Out of memory, at worst: report the client as not running.
  }
  return Text(R"({"state":"stopped"})");
}

char* WaitStatusChangeWrapper(uintptr_t handle, uint64_t* seen, uint32_t timeout_ms) {
  try {
    TaskHandles* task = Find(handle);
    if (task == nullptr) return Text(R"({"state":"stopped"})");
    if (seen == nullptr) return Text(task->StatusJson());
    return Text(task->WaitStatus(*seen, std::chrono::milliseconds(timeout_ms)));
  } catch (...) {
    // Out of memory, at worst: report the client as not running.
  }
  return Text(R"({"state":"stopped"})");
}

}  // extern "C"

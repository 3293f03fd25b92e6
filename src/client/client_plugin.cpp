// The plug-in registry: three slots, each filled at most once.
#include "client/client_plugin.hpp"

#include <mutex>

namespace vantrel::client {
namespace {

struct Registry {
  std::mutex mu;
  std::shared_ptr<OptionPlugin> option;
  std::shared_ptr<RequestPlugin> request;
  std::shared_ptr<VersionPlugin> version;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

template <class T>
Error Fill(std::shared_ptr<T>& slot, std::shared_ptr<T> plugin) {
  std::lock_guard lock(TheRegistry().mu);
  if (slot) return ErrPluginOccupied();
  slot = std::move(plugin);
  return {};
}

template <class T>
std::shared_ptr<T> Get(const std::shared_ptr<T>& slot) {
  std::lock_guard lock(TheRegistry().mu);
  return slot;
}

}  // namespace

const Error& ErrPluginOccupied() {
  static const Error err = Error::New("the plugin is occupied by another plugin");
  return err;
}

Error AddPluginOption(std::shared_ptr<OptionPlugin> plugin) {
  return Fill(TheRegistry().option, std::move(plugin));
}
Error AddPluginRequest(std::shared_ptr<RequestPlugin> plugin) {
  return Fill(TheRegistry().request, std::move(plugin));
}
Error AddPluginVersion(std::shared_ptr<VersionPlugin> plugin) {
  return Fill(TheRegistry().version, std::move(plugin));
}
bool HasOptionPlugin() { return Get(TheRegistry().option) != nullptr; }
bool HasRequestPlugin() { return Get(TheRegistry().request) != nullptr; }
bool HasVersionPlugin() { return Get(TheRegistry().version) != nullptr; }
std::shared_ptr<OptionPlugin> GetOptionPlugin() { return Get(TheRegistry().option); }
std::shared_ptr<RequestPlugin> GetRequestPlugin() { return Get(TheRegistry().request); }
std::shared_ptr<VersionPlugin> GetVersionPlugin() { return Get(TheRegistry().version); }

}  // namespace vantrel::client

// The plug-in registry: three slots, each filled at most once.
#include "client/client_plugin.hpp"
#include "common/text_category.hpp"

#include <mutex>
#include <string>

namespace vantrel::client {
namespace {

// Keeps the process's plug-ins behind one mutex: adding goes through Fill and reading through Get,
// so no slot is touched without the lock. Nothing here clears or replaces a filled slot, so a Has
// function that returned true stays right, while a false may be outdated by the time the caller
// acts on it.
struct Registry {
  std::mutex mu;
  std::shared_ptr<OptionPlugin> option;
  std::shared_ptr<RequestPlugin> request;
  std::shared_ptr<VersionPlugin> version;
};

// Built on the first call, which C++ makes thread-safe, so static initializers elsewhere may
// already add plug-ins.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

template <class T>
boost::system::error_code Fill(std::shared_ptr<T>& slot, std::shared_ptr<T> plugin) {
  std::lock_guard lock(TheRegistry().mu);
  // The first plug-in stays and the newcomer is dropped. Adding null succeeds but leaves the slot
  // empty, so a later add still works.
  if (slot) return Errc::plugin_occupied;
  slot = std::move(plugin);
  return {};
}

// The pointer is copied under the lock, and the caller then uses the plug-in without holding it.
template <class T>
std::shared_ptr<T> Get(const std::shared_ptr<T>& slot) {
  std::lock_guard lock(TheRegistry().mu);
  return slot;
}

std::string_view PluginTexts(int ev) {
  switch (static_cast<Errc>(ev)) {
    case Errc::plugin_occupied: return "the plugin is occupied by another plugin";
  }
  return "plugin error";
}

}  // namespace

const boost::system::error_category& Category() {
  static const TextCategory category("plugin", &PluginTexts);
  return category;
}

boost::system::error_code AddPluginOption(std::shared_ptr<OptionPlugin> plugin) {
  return Fill(TheRegistry().option, std::move(plugin));
}
boost::system::error_code AddPluginRequest(std::shared_ptr<RequestPlugin> plugin) {
  return Fill(TheRegistry().request, std::move(plugin));
}
boost::system::error_code AddPluginVersion(std::shared_ptr<VersionPlugin> plugin) {
  return Fill(TheRegistry().version, std::move(plugin));
}
bool HasOptionPlugin() { return Get(TheRegistry().option) != nullptr; }
bool HasRequestPlugin() { return Get(TheRegistry().request) != nullptr; }
bool HasVersionPlugin() { return Get(TheRegistry().version) != nullptr; }
std::shared_ptr<OptionPlugin> GetOptionPlugin() { return Get(TheRegistry().option); }
std::shared_ptr<RequestPlugin> GetRequestPlugin() { return Get(TheRegistry().request); }
std::shared_ptr<VersionPlugin> GetVersionPlugin() { return Get(TheRegistry().version); }

}  // namespace vantrel::client

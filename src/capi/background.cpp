// Task handles and plug-in loading.
#include "capi/background.hpp"

#include "client/client_config.hpp"
#include "plugins/ver/version_plugin.hpp"
#include "status/formats.hpp"
#include "status/monitor.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace vantrel::capi {
namespace {

struct PluginState {
  std::mutex mu;
  std::shared_ptr<plugins::vpn::GatewayPlugin> vpn;
};

PluginState& Plugins() {
  static PluginState state;
  return state;
}

// Why a client ended when none of its tunnels said so (a local listener failed, say).
constexpr std::string_view kEndedOnItsOwn = "the client ended on its own (see its log)";

std::string StoppedJson(const std::string& reason, bool lost) {
  return boost::json::serialize(
      boost::json::object{{"state", "stopped"}, {"reason", reason}, {"lost", lost}});
}

}  // namespace

std::shared_ptr<plugins::vpn::GatewayPlugin> RegisteredGatewayPlugin() {
  std::lock_guard lock(Plugins().mu);
  return Plugins().vpn;
}

Outcome<client::Options> OptionsFromConfig(std::string_view text) {
  client::Options options;
  if (auto read = client::ParseClientConfig("config", text, options); !read) return read.error();
  if (auto read = client::ReadOptionFiles(options); !read) return read.error();
  return options;
}

boost::system::error_code LoadPlugins(const plugins::vpn::GatewayPlugin& vpn) {
  std::lock_guard lock(Plugins().mu);
  auto& state = Plugins();
  if (state.vpn) {
    state.vpn->Replace(vpn);
    return {};
  }
  state.vpn = std::make_shared<plugins::vpn::GatewayPlugin>(vpn);
  if (auto ec = client::AddPluginOption(state.vpn)) return ec;
  if (auto ec = client::AddPluginRequest(state.vpn)) return ec;
  return client::AddPluginVersion(std::make_shared<plugins::ver::VersionCheckPlugin>());
}

Outcome<void> TaskHandles::Start(const client::Options& options,
                                 const plugins::vpn::GatewayPlugin& vpn) {
  std::lock_guard lock(mu_);
  {
    std::lock_guard status_lock(status_mu_);
    start_error_.clear();
  }
  starting_ = true;
  Changed();
  struct StartEnds {
    TaskHandles& self;
    ~StartEnds() {
      self.starting_ = false;
      self.Changed();
    }
  } start_ends{*this};
  Outcome<void> started = Launch(options, vpn);
  if (!started) {
    // Nothing of a failed start runs: the status is "stopped", with the reason.
    std::lock_guard status_lock(status_mu_);
    current_.reset();
    start_error_ = started.error().text;
  }
  return started;
}

Outcome<void> TaskHandles::Launch(const client::Options& options,
                                  const plugins::vpn::GatewayPlugin& vpn) {
  // The registered record keeps the credentials; the caller's copy goes with the call.
  if (auto ec = LoadPlugins(vpn)) return Failure(ec);
  auto started = client::Start(options, {.on_change = [this] { Changed(); },
                                         .on_ended = [this] { Changed(); }});
  if (!started) return started.error();
  instance_ = *std::move(started);
  std::lock_guard status_lock(status_mu_);
  current_ = instance_;
  return {};
}

void TaskHandles::Changed() {
  {
    std::lock_guard lock(change_mu_);
    ++changes_;
  }
  changed_.notify_all();
}

std::string TaskHandles::StatusJson() {
  if (starting_) return R"({"state":"connecting"})";
  std::shared_ptr<client::ClientInstance> instance;
  std::string start_error;
  {
    std::lock_guard status_lock(status_mu_);
    instance = current_;
    start_error = start_error_;
  }
  if (!instance) {
    if (start_error.empty()) return R"({"state":"stopped"})";
    return StoppedJson(start_error, false);
  }
  if (instance->Ended()) {
    if (!instance->Failed()) return R"({"state":"stopped"})";
    // A client that ended on its own (its tunnel lost, say): why, as its tunnels reported it.
    std::string reason;
    for (const status::TunnelView& t : instance->monitor()->Take().tunnels) {
      if (!t.last_error.empty()) {
        reason = t.last_error;
        break;
      }
    }
    return StoppedJson(reason.empty() ? std::string(kEndedOnItsOwn) : reason, true);
  }
  return status::StatusJson(instance->monitor()->Take());
}

std::string TaskHandles::WaitStatus(std::uint64_t& seen, std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(change_mu_);
    changed_.wait_for(lock, timeout, [&] { return changes_ != seen; });
    seen = changes_;
  }
  // Read after the count: a change in between makes the next wait return at once.
  return StatusJson();
}

void TaskHandles::Stop() {
  {
    std::lock_guard lock(mu_);
    instance_->Stop(false);
  }
  Changed();
}

}  // namespace vantrel::capi

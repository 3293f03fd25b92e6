// Task handles and plug-in loading.
#include "capi/background.hpp"

#include "client/client_config.hpp"
#include "net/server_url.hpp"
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

Outcome<std::unique_ptr<Options>> OptionsFromConfig(std::string_view text) {
  auto config = client::ParseClientConfig("config", text);
  if (!config) return config.error();
  client::ClientSettings settings;
  client::ApplyConfig(*config, [](std::string_view) { return false; }, settings);
  if (!settings.KeyFile.empty()) {
    auto key = client::ReadKeyFile(settings.KeyFile);
    if (!key) return key.error();
    settings.Key = *std::move(key);
  }
  if (!settings.CaFile.empty()) {
    auto pem = client::ReadCaFile(settings.CaFile);
    if (!pem) return pem.error();
    settings.CaPem = *std::move(pem);
  }
  auto options = std::make_unique<Options>();
  options->ClientOptions = client::MakeOptions(settings);
  options->RemoteAddr = settings.Remote;
  for (const auto& [name, value] : settings.WsHeaders) {
    net::AddHeader(options->RemoteHeaders, name, value);
  }
  options->Reconnect = settings.Reconnect;
  // The host application owns standard input: never prompt on it.
  options->Vpn.PromptOnTerminal = false;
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

Outcome<void> TaskHandles::Start(std::unique_ptr<Options> options) {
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
  Outcome<void> started = Launch(std::move(options));
  if (!started) {
    // Nothing of a failed start runs: the status is "stopped", with the reason.
    std::lock_guard status_lock(status_mu_);
    current_.reset();
    start_error_ = started.error().text;
  }
  return started;
}

Outcome<void> TaskHandles::Launch(std::unique_ptr<Options> options) {
  options_ = std::move(options);
  Options& opt = *options_;
  if (auto ec = LoadPlugins(opt.Vpn)) return Failure(ec);
  // The registered record has the credentials now; this copy needs none.
  opt.Vpn.Replace(plugins::vpn::GatewayPlugin());
  if (opt.RemoteAddr.empty()) return Failure::Text(std::string(client::kEmptyRemoteAddress));
  auto url = net::ParseServerUrl(opt.RemoteAddr);
  if (!url) return url.error();
  opt.ClientOptions.RemoteUrl = *std::move(url);
  opt.ClientOptions.RemoteHeaders = std::move(opt.RemoteHeaders);

  instance_ = std::make_shared<client::ClientInstance>();
  {
    std::lock_guard status_lock(status_mu_);
    current_ = instance_;
  }
  if (opt.Reconnect) instance_->EnableReconnect();
  instance_->OnEnded([this] { Changed(); });
  // A local port that cannot be had ends the start before the server hears of it.
  if (auto bound = instance_->Bind(opt.ClientOptions); !bound) return bound;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  if (auto connected = instance_->Connect(opt.ClientOptions, deadline); !connected) {
    // The ports are free again for the next start.
    instance_->Unbind();
    return connected;
  }
  // The tunnels report to the monitor from Start on; it exists once Connect has run.
  instance_->monitor()->SetOnChange([this] { Changed(); });
  if (auto agreed = instance_->NegotiateVersion(deadline, opt.RemoteAddr); !agreed) {
    instance_->CloseTunnel();
    instance_->Unbind();
    return agreed;
  }
  return instance_->Start(opt.ClientOptions);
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

// The `client` command.
#include "cli/client_cmd.hpp"

#include "client/client.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "net/server_url.hpp"
#include "proxy/bypass_list.hpp"
#include "tunnel/errors.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vantrel::cli {

namespace {

constexpr std::string_view kHeadersHelp =
    "list of user defined http headers in websocket request. \n(e.g: --ws-header "
    "\"X-Custom-Header=some-value\" --ws-header \"X-Second-Header=another-value\")";

constexpr std::string_view kKeyOnCommandLine =
    "the connection key given with -key can be read by other local users (ps, "
    "/proc/PID/cmdline); give it with -key-file FILE, the VANTREL_KEY environment variable or "
    "\"key\" in the -config file instead.";
constexpr std::string_view kKeyFlagsClash = "-key and -key-file are both given; use one of them";
constexpr std::string_view kReadableByOthers =
    "this file can be read by other users of this machine; run chmod 600 on it.";

void WarnIfReadableByOthers(const std::string& path) {
  if (vantrel::client::ReadableByOthers(path)) log::Warn(kReadableByOthers, {log::F("file", path)});
}

Outcome<vantrel::client::ClientConfig> LoadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Failure::Text(fmt::format("config file \"{}\": cannot read it: {}", path,
                                     std::strerror(errno != 0 ? errno : EIO)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto config = vantrel::client::ParseClientConfig(path, text.str());
  if (!config) return config;
  // Only a file that holds a secret needs keeping from other users.
  if (config->Key || config->Auth) WarnIfReadableByOthers(path);
  // Files named in the config are found next to it.
  for (std::optional<std::string>* file : {&config->KeyFile, &config->CaFile}) {
    if (*file && std::filesystem::path(**file).is_relative()) {
      *file = (std::filesystem::path(path).parent_path() / **file).string();
    }
  }
  return config;
}

}  // namespace

ClientRunner::ClientRunner(cli::FlagSet& flags) : flags_(flags) {
  flags.StringVar(settings_.Addr, "addr", "127.0.0.1:1080", "listen address of socks5 proxy.");
  flags.StringVar(authFile, "auth-file", "",
                  "file holding user:password that the local proxies then require.");
  flags.StringVar(bypass, "bypass", "",
                  "comma-separated hosts, domain suffixes (.example.com), IP addresses and CIDR "
                  "ranges that are connected directly instead of through the server.");
  flags.StringVar(settings_.CaFile, "ca-file", "",
                  "also trust the certificates of this PEM file (a private CA, or the server's "
                  "own self-signed certificate) when checking the server's certificate.");
  flags.StringVar(configFile, "config", "",
                  "read the settings from this JSON file; flags win over it.");
  flags.BoolVar(settings_.EarlyReply, "early-reply", false,
                "answer SOCKS5 and CONNECT requests at once instead of waiting for the server: one "
                "round trip less per new connection; a target that cannot be reached then shows "
                "as a reset connection.");
  flags.BoolVar(settings_.Http, "http", false, "enable http and https proxy.");
  flags.StringVar(settings_.HttpAddr, "http-addr", "127.0.0.1:1086",
                  "listen address of http proxy (if enabled).");
  flags.StringVar(settings_.Remote, "remote", "",
                  "server address and port(e.g: ws://example.com:1088).");
  flags.StringVar(settings_.Key, "key", "", "connection key.");
  flags.StringVar(settings_.KeyFile, "key-file", "",
                  "read the connection key from the first line of this file.");
  flags.BoolVar(settings_.Reconnect, "reconnect", false,
                "keep the local proxy running and reconnect when the connection to the server is "
                "lost.");
  flags.Var(headers, "ws-header", std::string(kHeadersHelp));
  flags.StringVar(settings_.SpillDir, "spill-dir", "",
                  "folder for the bytes a slow local application cannot take yet (default "
                  "$XDG_RUNTIME_DIR/vantrel, else the system's temporary folder).");
  flags.StringVar(spillLimit, "spill-limit", "2G",
                  "most bytes kept on disk for slow local applications, with K, M or G; 0 keeps "
                  "none.");
  flags.StringVar(stallLimit, "stall-limit", "5s",
                  "a local application that takes no data for this long is reset once its bytes "
                  "are in the way of other connections; 0 never resets one.");
  flags.StringVar(idleLimit, "idle-limit", "60s",
                  "a connection with data waiting either way that moves none of it for this long "
                  "is reset; 0 never resets one.");
  flags.BoolVar(settings_.SkipTlsVerify, "skip-tls-verify", false,
                "skip verification of the server's certificate chain and host name.");
  flags.StringVar(settings_.StatusAddr, "status-addr", "",
                  "listen address of the status page, /status.json, /metrics and /proxy.pac "
                  "(off if empty).");
  flags.IntVar(settings_.Tunnels, "tunnels", 1,
               "number of WebSocket connections to the server, each on its own thread; new local "
               "connections go to the least busy one.");
}

Outcome<void> ClientRunner::PreRun() {
  const bool key_flag = flags_.IsSet("key");
  const bool key_file_flag = flags_.IsSet("key-file");
  if (key_flag && key_file_flag) return Failure::Text(std::string(kKeyFlagsClash));
  if (key_flag && !settings_.Key.empty()) log::Warn(kKeyOnCommandLine);
  // The environment sits between the command line and the file.
  const char* key_variable = std::getenv(kKeyVariable);
  const bool key_from_env = !key_flag && !key_file_flag && key_variable && *key_variable;
  if (key_flag) settings_.KeySource = "-key";
  if (key_file_flag) settings_.KeySource = "-key-file " + settings_.KeyFile;
  if (key_from_env) {
    settings_.Key = key_variable;
    settings_.KeyFile.clear();
    settings_.KeySource = fmt::format("the {} environment variable", kKeyVariable);
  }
  if (!configFile.empty()) {
    auto config = LoadConfig(configFile);
    if (!config) return config.error();
    vantrel::client::ApplyConfig(
        *config,
        [&](std::string_view flag) {
          return flags_.IsSet(flag) || (key_from_env && (flag == "key" || flag == "key-file"));
        },
        settings_);
  }
  if (flags_.IsSet("stall-limit")) {
    const auto limit = vantrel::client::ParseDuration(stallLimit);
    if (!limit) {
      return Failure::Text(fmt::format(
          "invalid value \"{}\" for -stall-limit: expected a duration such as 5s or 0", stallLimit));
    }
    settings_.StallLimit = *limit;
  }
  if (flags_.IsSet("idle-limit")) {
    const auto limit = vantrel::client::ParseDuration(idleLimit);
    if (!limit) {
      return Failure::Text(fmt::format(
          "invalid value \"{}\" for -idle-limit: expected a duration such as 60s or 0", idleLimit));
    }
    settings_.IdleLimit = *limit;
  }
  if (flags_.IsSet("spill-limit")) {
    const auto limit = vantrel::client::ParseByteSize(spillLimit);
    if (!limit) {
      return Failure::Text(fmt::format(
          "invalid value \"{}\" for -spill-limit: expected a byte count such as 2G, 512M or 0",
          spillLimit));
    }
    settings_.SpillLimit = *limit;
  }
  if (!settings_.KeyFile.empty()) {
    auto key = vantrel::client::ReadKeyFile(settings_.KeyFile);
    if (!key) return key.error();
    WarnIfReadableByOthers(settings_.KeyFile);
    settings_.Key = *std::move(key);
  }
  if (!settings_.CaFile.empty()) {
    auto pem = vantrel::client::ReadCaFile(settings_.CaFile);
    if (!pem) return pem.error();
    settings_.CaPem = *std::move(pem);
  }
  if (!authFile.empty()) {
    auto auth = vantrel::client::ReadAuthFile(authFile);
    if (!auth) return auth.error();
    WarnIfReadableByOthers(authFile);
    settings_.Auth = *std::move(auth);
  }

  const std::string& remote = settings_.Remote;
  if (remote.empty()) return Failure::Text(std::string(vantrel::client::kEmptyRemoteAddress));
  if (auto counted = vantrel::client::CheckTunnelCount(settings_.Tunnels); !counted) {
    return counted;
  }
  auto parsed = net::ParseServerUrl(remote);
  if (!parsed) return parsed.error();
  remoteUrl = *std::move(parsed);
  log::Info(settings_.Http ? "http(s) proxy is enabled." : "http(s) proxy is disabled.");
  if (flags_.IsSet("ws-header")) {
    settings_.WsHeaders.clear();
    for (const std::string& item : headers.Items()) {
      const auto eq = item.find('=');
      if (eq == std::string::npos || eq + 1 == item.size()) {
        return Failure::Text("bad http header in websocket request: " + item);
      }
      settings_.WsHeaders.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
  }
  remoteHeaders.clear();
  for (const auto& [name, value] : settings_.WsHeaders) net::AddHeader(remoteHeaders, name, value);
  if (flags_.IsSet("bypass")) settings_.Bypass = proxy::SplitBypassList(bypass);
  if (auto routes = proxy::BypassList::Parse(settings_.Bypass); !routes) return routes.error();
  return {};
}

Outcome<void> ClientRunner::Run() {
  const std::string& remote = settings_.Remote;
  vantrel::client::Options options = vantrel::client::MakeOptions(settings_);
  options.RemoteUrl = remoteUrl;
  options.RemoteHeaders = remoteHeaders;

  auto instance = std::make_shared<vantrel::client::ClientInstance>();
  if (settings_.Reconnect) instance->EnableReconnect();
  // A local port that cannot be had ends the start before the server hears of it.
  if (auto bound = instance->Bind(options); !bound) return bound;
  log::Info("connecting to vantrel server.", {log::F("remote", RedactUrl(remote))});
  const auto deadline = std::chrono::steady_clock::now() + vantrel::client::kConnectLimit;
  if (auto connected = instance->Connect(options, deadline); !connected) {
    // With reconnecting, a server that is not up yet is dialled again once
    // the local ports are bound; a refused key still ends the client.
    if (!settings_.Reconnect || connected.error().code == tunnel::Errc::key_rejected) {
      return connected;
    }
    log::Error(connected.error().text);
  } else {
    log::Info(vantrel::client::kConnected, {log::F("remote", RedactUrl(remote))});
  }
  if (auto agreed = instance->NegotiateVersion(deadline, remote); !agreed) {
    instance->CloseTunnel();
    return agreed;
  }
  // From the moment the listeners are up, an interrupt is a stop, not the end.
  instance->CatchInterrupt();
  if (auto started = instance->Start(options); !started) return started;
  instance->Wait();
  instance->CloseTunnel();
  // A lost tunnel is a failure a supervisor must be able to tell from a stop;
  // why it ended is in the log.
  if (instance->Failed()) return Failure(cli::Errc::reported);
  return {};
}

cli::Command& ClientCommand() {
  static cli::FlagSet flags("client");
  static ClientRunner runner(flags);
  static cli::Command command{"client", "run as client mode", "run as client program.", false,
                              true, &flags, &runner};
  static const bool registered = [] {
    flags.SetUsage([] { command.Usage(); });
    cli::Register(command);
    return true;
  }();
  (void)registered;
  return command;
}

namespace {
// The command is in the registry from process start.
[[maybe_unused]] const cli::Command& kRegistered = ClientCommand();
}  // namespace

}  // namespace vantrel::cli

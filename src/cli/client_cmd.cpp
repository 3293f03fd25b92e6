// The `client` command.
#include "cli/client_cmd.hpp"

#include "client/client_config.hpp"
#include "client/start.hpp"
#include "common/log.hpp"
#include "net/headers.hpp"
#include "proxy/bypass_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vantrel::cli {

namespace {

// Provides the command-line client. Flags fill the runner's fields, PreRun turns the address and
// header texts into a URL and a header map, and Run copies these into options, connects, agrees on
// a version, starts the client and waits for it to end. Run uses the parsed values without
// checking them, so PreRun must have succeeded first. The command registers itself during static
// initialisation.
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

// Reads config file `path` over `options`, leaving alone what `given` names.
Outcome<void> LoadConfig(const std::string& path, const vantrel::client::GivenFlags& given,
                         vantrel::client::Options& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Failure::Text(fmt::format("config file \"{}\": cannot read it: {}", path,
                                     std::strerror(errno != 0 ? errno : EIO)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto keys = vantrel::client::ParseClientConfig(path, text.str(), options, given);
  if (!keys) return keys.error();
  // Only a file that holds a secret needs keeping from other users.
  if (std::ranges::any_of(*keys, [](std::string_view k) { return k == "key" || k == "auth"; })) {
    WarnIfReadableByOthers(path);
  }
  return {};
}

}  // namespace

ClientRunner::ClientRunner(cli::FlagSet& flags) : flags_(flags) {
  flags.StringVar(options_.local_socks5_addr, "addr", "127.0.0.1:1080",
                  "listen address of socks5 proxy.");
  flags.StringVar(auth_file_, "auth-file", "",
                  "file holding user:password that the local proxies then require.");
  flags.StringVar(bypass_, "bypass", "",
                  "comma-separated hosts, domain suffixes (.example.com), IP addresses and CIDR "
                  "ranges that are connected directly instead of through the server.");
  flags.StringVar(options_.ca_file, "ca-file", "",
                  "also trust the certificates of this PEM file (a private CA, or the server's "
                  "own self-signed certificate) when checking the server's certificate.");
  flags.StringVar(config_file_, "config", "",
                  "read the settings from this JSON file; flags win over it.");
  flags.BoolVar(options_.early_reply, "early-reply", false,
                "answer SOCKS5 and CONNECT requests at once instead of waiting for the server: one "
                "round trip less per new connection; a target that cannot be reached then shows "
                "as a reset connection.");
  flags.BoolVar(options_.http_enabled, "http", false, "enable http and https proxy.");
  flags.StringVar(options_.local_http_addr, "http-addr", "127.0.0.1:1086",
                  "listen address of http proxy (if enabled).");
  flags.StringVar(options_.remote, "remote", "",
                  "server address and port(e.g: ws://example.com:1088).");
  flags.StringVar(options_.connection_key, "key", "", "connection key.");
  flags.StringVar(options_.key_file, "key-file", "",
                  "read the connection key from the first line of this file.");
  flags.BoolVar(options_.reconnect, "reconnect", false,
                "keep the local proxy running and reconnect when the connection to the server is "
                "lost.");
  flags.Var(headers_, "ws-header", std::string(kHeadersHelp));
  flags.StringVar(options_.spill_dir, "spill-dir", "",
                  "folder for the bytes a slow local application cannot take yet (default "
                  "$XDG_RUNTIME_DIR/vantrel, else the system's temporary folder).");
  flags.StringVar(spill_limit_, "spill-limit", "2G",
                  "most bytes kept on disk for slow local applications, with K, M or G; 0 keeps "
                  "none.");
  flags.StringVar(stall_limit_, "stall-limit", "5s",
                  "a local application that takes no data for this long is reset once its bytes "
                  "are in the way of other connections; 0 never resets one.");
  flags.StringVar(idleLimit, "idle-limit", "60s",
                  "a connection with data waiting either way that moves none of it for this long "
                  "is reset; 0 never resets one.");
  flags.BoolVar(options_.skip_tls_verify, "skip-tls-verify", false,
                "skip verification of the server's certificate chain and host name.");
  flags.StringVar(options_.status_addr, "status-addr", "",
                  "listen address of the status page, /status.json, /metrics and /proxy.pac "
                  "(off if empty).");
  flags.IntVar(options_.tunnels, "tunnels", 1,
               "number of WebSocket connections to the server, each on its own thread; new local "
               "connections go to the least busy one.");
}

Outcome<void> ClientRunner::PreRun() {
  const bool key_flag = flags_.IsSet("key");
  const bool key_file_flag = flags_.IsSet("key-file");
  if (key_flag && key_file_flag) return Failure::Text(std::string(kKeyFlagsClash));
  if (key_flag && !options_.connection_key.empty()) log::Warn(kKeyOnCommandLine);
  // The environment sits between the command line and the file.
  const char* key_variable = std::getenv(kKeyVariable);
  const bool key_from_env = !key_flag && !key_file_flag && key_variable && *key_variable;
  if (key_flag) options_.key_source = "-key";
  if (key_file_flag) options_.key_source = "-key-file " + options_.key_file;
  if (key_from_env) {
    options_.connection_key = key_variable;
    options_.key_file.clear();
    options_.key_source = fmt::format("the {} environment variable", kKeyVariable);
  }
  if (!config_file_.empty()) {
    auto loaded = LoadConfig(
        config_file_,
        [&](std::string_view flag) {
          return flags_.IsSet(flag) || (key_from_env && (flag == "key" || flag == "key-file"));
        },
        options_);
    if (!loaded) return loaded;
  }
  if (flags_.IsSet("stall-limit")) {
    const auto limit = vantrel::client::ParseDuration(stall_limit_);
    if (!limit) {
      return Failure::Text(
          fmt::format("invalid value \"{}\" for -stall-limit: expected a duration such as 5s or 0",
                      stall_limit_));
    }
    options_.stall_limit = *limit;
  }
  if (flags_.IsSet("idle-limit")) {
    const auto limit = vantrel::client::ParseDuration(idleLimit);
    if (!limit) {
      return Failure::Text(fmt::format(
          "invalid value \"{}\" for -idle-limit: expected a duration such as 60s or 0", idleLimit));
    }
    options_.IdleLimit = *limit;
  }
  if (flags_.IsSet("spill-limit")) {
    const auto limit = vantrel::client::ParseByteSize(spill_limit_);
    if (!limit) {
      return Failure::Text(fmt::format(
          "invalid value \"{}\" for -spill-limit: expected a byte count such as 2G, 512M or 0",
          spill_limit_));
    }
    options_.spill_limit = *limit;
  }
  if (auto read = vantrel::client::ReadOptionFiles(options_); !read) return read;
  if (!options_.key_file.empty()) WarnIfReadableByOthers(options_.key_file);
  if (!auth_file_.empty()) {
    auto auth = vantrel::client::ReadAuthFile(auth_file_);
    if (!auth) return auth.error();
    WarnIfReadableByOthers(auth_file_);
    options_.auth = *std::move(auth);
  }
  if (flags_.IsSet("bypass")) options_.bypass = proxy::SplitBypassList(bypass_);

  if (auto checked = vantrel::client::CheckOptions(options_); !checked) return checked;
  log::Info(options_.http_enabled ? "http(s) proxy is enabled." : "http(s) proxy is disabled.");
  if (flags_.IsSet("ws-header")) {
    options_.remote_headers.clear();
    for (const std::string& item : headers_.Items()) {
      const auto eq = item.find('=');
      if (eq == std::string::npos || eq + 1 == item.size()) {
        return Failure::Text("bad http header in websocket request: " + item);
      }
      net::AddHeader(options_.remote_headers, item.substr(0, eq), item.substr(eq + 1));
    }
  }
  return {};
}

Outcome<void> ClientRunner::Run() {
  auto started = vantrel::client::Start(
      options_, {.redial_first = true, .log_progress = true, .catch_interrupt = true});
  if (!started) return started.error();
  vantrel::client::ClientInstance& instance = **started;
  instance.Wait();
  instance.CloseTunnel();
  // A lost tunnel is a failure a supervisor must be able to tell from a stop;
  // why it ended is in the log.
  if (instance.Failed()) return Failure(cli::Errc::reported);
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

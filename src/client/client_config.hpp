// The client's config file: JSON (comments and trailing commas allowed) with
// keys named like the `client` command's flags.
//
//   {
//     "addr": "127.0.0.1:1080",            // text host:port
//     "http": true, "http_addr": "127.0.0.1:1086",
//     "remote": "wss://example.com/tunnel",
//     "key_file": "key",                    // or "key": "..."
//     "ws_header": {"X-Custom": "a"},       // a value may be a list of texts
//     "skip_tls_verify": false, "ca_file": "ca.pem",  // PEM roots trusted too
//     "reconnect": true, "tunnels": 2,
//     "early_reply": false, "status_addr": "127.0.0.1:1090",
//     "auth": {"user": "me", "password": "..."},
//     "bypass": [".corp.example", "192.168.0.0/16"],  // or one comma-separated text
//     "stall_limit": "5s", "idle_limit": "60s", "spill_limit": "2G", "spill_dir": "/run/user/1000/vantrel",
//   }
//
// Parsing is pure: text in, settings or the first error out. Every error
// names the file, the key and what was expected, and never shows a secret.
// Callers resolve a relative "key_file" against the config file's folder.
#pragma once

#include "client/client_plugin.hpp"
#include "common/failure.hpp"
#include "proxy/proxy_auth.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::client {

// What a config gives; a field left empty was not in it.
struct ClientConfig {
  std::string Source;  // what errors call the config ("client.json")
  std::optional<std::string> Addr;
  std::optional<bool> Http;
  std::optional<std::string> HttpAddr;
  std::optional<std::string> Remote;
  std::optional<std::string> Key;
  std::optional<std::string> KeyFile;
  // Handshake headers as (name, value) in file order; a name may repeat.
  std::optional<std::vector<std::pair<std::string, std::string>>> WsHeaders;
  std::optional<bool> SkipTlsVerify;
  std::optional<std::string> CaFile;
  std::optional<bool> Reconnect;
  std::optional<int> Tunnels;
  std::optional<bool> EarlyReply;
  std::optional<std::string> StatusAddr;
  std::optional<proxy::ProxyAuth> Auth;
  std::optional<std::vector<std::string>> Bypass;
  std::optional<std::chrono::nanoseconds> StallLimit;
  std::optional<std::chrono::nanoseconds> IdleLimit;
  std::optional<std::uint64_t> SpillLimit;
  std::optional<std::string> SpillDir;
};


// Everything a run is set up from, after the command line, the environment
// and the config file are merged; the defaults are the flags' defaults.
struct ClientSettings {
  std::string Addr = "127.0.0.1:1080";
  bool Http = false;
  std::string HttpAddr = "127.0.0.1:1086";
  std::string Remote;
  std::string Key;
  std::string KeyFile;  // read into Key before connecting
  std::string KeySource;  // where Key came from, for messages ("-key", ...); empty: no key
  std::vector<std::pair<std::string, std::string>> WsHeaders;
  bool SkipTlsVerify = false;
  std::string CaFile;  // read into CaPem before connecting
  std::string CaPem;
  bool Reconnect = false;
  int Tunnels = 1;
  bool EarlyReply = false;
  std::string StatusAddr;
  std::optional<proxy::ProxyAuth> Auth;
  std::vector<std::string> Bypass;
  std::chrono::nanoseconds StallLimit = tunnel::kStallLimit;
  std::chrono::nanoseconds IdleLimit = tunnel::kIdleLimit;
  std::uint64_t SpillLimit = tunnel::kSpillLimit;
  std::string SpillDir;
};

// Takes every setting `config` holds into `settings`, except those whose flag
// `given` names ("addr", "http-addr", ...) was set on the command line. "key"
// and "key_file" count as one setting, held back by either flag; "auth" is
// held back by "auth-file".
void ApplyConfig(const ClientConfig& config, const std::function<bool(std::string_view)>& given,
                 ClientSettings& settings);

// The client options the settings give; the caller fills RemoteUrl and
// RemoteHeaders from Remote and WsHeaders.
Options MakeOptions(const ClientSettings& settings);

// The connection key in the first line of file `path`, its line break removed.
// Fails, naming the file, when it cannot be read or the line is empty.
Outcome<std::string> ReadKeyFile(const std::string& path);
// The user:password in the first line of file `path`, checked as the config's
// "auth" is.
Outcome<proxy::ProxyAuth> ReadAuthFile(const std::string& path);
// The PEM certificates of file `path`, to be trusted besides the system's.
// Fails, naming the file, when it cannot be read or holds no certificate (or
// one that does not parse).
Outcome<std::string> ReadCaFile(const std::string& path);
// Whether users other than the owner may read file `path` (group or others).
bool ReadableByOthers(const std::string& path);

// Parses the config `text`; `source` names it in errors ("client.json: ...").
Outcome<ClientConfig> ParseClientConfig(std::string_view source, std::string_view text);

// A duration such as "5s", "1m30s", "250ms" or "0" (units ns, us, ms, s, m,
// h; fractions allowed); none when the text is not one or is negative.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// A byte count such as "2G", "512M", "64k", "1048576" or "0" (K, M, G and T are
// powers of 1024, any case, optionally followed by "B" or "iB"); none when the
// text is not one or it does not fit.
std::optional<std::uint64_t> ParseByteSize(std::string_view text);

// Whether `addr` reads as a listen address host:port ("[v6]:port" for IPv6,
// an empty host for every interface).
bool ValidListenAddr(std::string_view addr);

}  // namespace vantrel::client

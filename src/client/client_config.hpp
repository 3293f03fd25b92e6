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

// The command-line flags set by name ("addr", "http-addr", ...); null: none.
using GivenFlags = std::function<bool(std::string_view flag)>;

// Reads the config `text` over `options`; `source` names it in errors
// ("client.json: ...") and its folder is where a relative "key_file" or
// "ca_file" is found. A setting whose flag `given` names keeps its value (the
// command line wins), though the file's value is checked all the same; "key"
// and "key_file" count as one setting, held back by either flag, and "auth" is
// held back by "auth-file". On failure `options` is unchanged. Returns the keys
// the file holds, in file order.
Outcome<std::vector<std::string_view>> ParseClientConfig(std::string_view source,
                                                         std::string_view text, Options& options,
                                                         const GivenFlags& given = nullptr);

// Reads the files `options` names: key_file into connection_key, ca_file into
// trusted_pem (the errors of ReadKeyFile and ReadCaFile). A key_source without a
// key is dropped.
Outcome<void> ReadOptionFiles(Options& options);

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

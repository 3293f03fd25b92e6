// Client options and the plug-in hooks.
//
// Every way of running a client describes it with one Options record. Before
// and while connecting, the client layer offers the options, the HTTP client
// of the WebSocket handshake and the server's version record to plug-ins: one
// process-wide slot per hook kind, filled at most once.
#pragma once

#include "common/failure.hpp"
#include "net/headers.hpp"
#include "proxy/proxy_auth.hpp"
#include "tunnel/flow.hpp"
#include "tunnel/version.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

namespace vantrel::net {
class HttpClient;
class Transport;
}  // namespace vantrel::net

namespace vantrel::client {

using proxy::ProxyAuth;

// The most tunnels (Options::tunnels) a client may run.
inline constexpr int kMaxTunnels = 16;

// The settings of one client, as every front end fills them: the command's
// flags and config file, the C API's JSON and flat start (and through them the
// desktop). Defaults are the command's flag defaults; client::CheckOptions
// (client/start.hpp) is the one judge of a value, before anything starts.
struct Options {
  std::string local_socks5_addr = "127.0.0.1:1080";  // host:port of the local SOCKS5 listener
  bool http_enabled = false;  // also run the HTTP proxy; CONNECT on the SOCKS5 address too
  std::string local_http_addr = "127.0.0.1:1086";  // host:port of the HTTP proxy
  std::string remote;                              // the server's WebSocket URL, as entered
  net::HeaderMap remote_headers;                   // extra handshake headers
  std::string connection_key;                      // sent as "Key" when not empty
  std::string key_file;                            // read into connection_key by ReadOptionFiles
  std::string key_source;        // where the key came from ("-key-file PATH"); empty: no key
  bool skip_tls_verify = false;  // wss, https: accept any certificate and host name
  std::string ca_file;           // read into trusted_pem by ReadOptionFiles
  std::string trusted_pem;       // PEM certificates trusted besides the system's
  bool reconnect = false;        // keep the local ports and dial again when a tunnel is lost
  int tunnels = 1;               // WebSocket connections to the server, each on its own thread
  bool early_reply = false;  // answer SOCKS5 and CONNECT requests without waiting for the server
  std::optional<ProxyAuth> auth;    // the local proxies require these credentials
  std::vector<std::string> bypass;  // direct routes (host names, .suffixes, IPs, CIDR ranges)
  std::string status_addr;          // host:port of the status page; empty: none
  // An application that holds bytes and takes none for this long is ended
  // once its bytes are in the way; 0: never.
  std::chrono::nanoseconds stall_limit = tunnel::kStallLimit;
  // A stream whose waiting bytes move not at all for this long is reset (0: never).
  std::chrono::nanoseconds IdleLimit = tunnel::kIdleLimit;
  std::uint64_t spill_limit = tunnel::kSpillLimit;  // bytes on disk for all tunnels; 0: none
  std::string spill_dir;                            // empty: tunnel::DefaultSpillDir()
};

class OptionPlugin {
 public:
  virtual ~OptionPlugin() = default;
  // Sees a copy of the options; an error stops connecting.
  virtual Outcome<void> OnOptionSet(Options options) = 0;
};

class RequestPlugin {
 public:
  virtual ~RequestPlugin() = default;
  // May change the handshake client (its cookie store), its transport (TLS
  // settings), the URL in place and the headers; an error stops connecting.
  // A coroutine on the caller's loop, because a plug-in may need HTTP exchanges
  // (the gateway login) first; the arguments must outlive the co_await.
  virtual boost::asio::awaitable<Outcome<void>> BeforeRequest(net::HttpClient& client,
                                                              net::Transport& transport,
                                                              boost::urls::url& url,
                                                              net::HeaderMap& headers) = 0;
};

class VersionPlugin {
 public:
  virtual ~VersionPlugin() = default;
  // Judges the server's record; success accepts it (the built-in rule is skipped).
  virtual Outcome<void> OnServerVersion(tunnel::VersionRecord server) = 0;
};

// The failure of filling a slot that is filled already.
enum class Errc {
  plugin_occupied = 1,  // "the plugin is occupied by another plugin"
};
const boost::system::error_category& Category();
inline boost::system::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), Category()};
}

// The process-wide registry. Safe to use from any thread.
boost::system::error_code AddPluginOption(std::shared_ptr<OptionPlugin> plugin);
boost::system::error_code AddPluginRequest(std::shared_ptr<RequestPlugin> plugin);
boost::system::error_code AddPluginVersion(std::shared_ptr<VersionPlugin> plugin);
bool HasOptionPlugin();
bool HasRequestPlugin();
bool HasVersionPlugin();
// The plug-ins in the slots (null when empty).
std::shared_ptr<OptionPlugin> GetOptionPlugin();
std::shared_ptr<RequestPlugin> GetRequestPlugin();
std::shared_ptr<VersionPlugin> GetVersionPlugin();

}  // namespace vantrel::client

template <>
struct boost::system::is_error_code_enum<vantrel::client::Errc> : std::true_type {};

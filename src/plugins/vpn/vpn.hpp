// GatewayPlugin: the WebVPN gateway plug-in record.
//
// One record answers the option hook (it keeps a copy of the client's options) and the request
// hook (before the WebSocket is dialled it logs in to the gateway, rewrites the server URL into
// the gateway form and gives the handshake client the login cookies). The process keeps one
// record in both plug-in slots; each start overwrites its settings with Replace.
//
// The fields may be read and written directly while the record is not shared yet. Once it is
// registered, change it only through Replace and the hooks: they hold the record's lock, and
// the hooks work on a snapshot, so a start that replaces the settings while another client is
// still connecting does not disturb that client.
#pragma once

#include "client/client_plugin.hpp"
#include "common/failure.hpp"

#include <boost/asio/awaitable.hpp>

#include <mutex>
#include <string>

namespace vantrel::plugins::vpn {

class GatewayPlugin final : public client::OptionPlugin, public client::RequestPlugin {
 public:
  bool enable = false;        // the plug-in acts only when set
  std::string username;       // asked for on the terminal when empty at connect time
  std::string password;       // the same; never logged, cleared from memory when replaced
  std::string target_vpn;     // the gateway host, optionally ":port"
  bool host_encrypt = false;  // write the server's host name encrypted into the gateway URL
  bool force_logout = false;  // log a login on another device out instead of failing
  // Ask for a missing user name or password on the terminal. A client started through the C
  // API has no terminal of its own (its standard input belongs to the host application), so
  // there a missing credential fails the start instead.
  bool prompt_on_terminal = true;
  client::Options conn_options;  // the options of the client being started (OnOptionSet)

  GatewayPlugin() = default;
  GatewayPlugin(const GatewayPlugin& other);             // copies the fields under `other`'s lock
  GatewayPlugin& operator=(const GatewayPlugin& other);  // Replace
  ~GatewayPlugin() override;                             // clears the password from memory

  // Overwrites every field with those of `other`; the old password is wiped first.
  void Replace(const GatewayPlugin& other);

  // Keeps `options` whole in conn_options; always succeeds.
  Outcome<void> OnOptionSet(client::Options options) override;

  // With enable set: asks for a missing user name ("Enter username: ") and password ("Enter
  // Password: ") on the terminal (without prompt_on_terminal it fails with "VPN is enabled but
  // the user name is empty" or "... the password is empty" instead), logs in to target_vpn,
  // rewrites `url` into the gateway form, relaxes the transport's certificate checks when the
  // gateway is on HTTPS and conn_options.skip_tls_verify is set, and gives `client` a new cookie
  // store with the login cookies. `headers` are not touched. Fails with "error while reading
  // username, ...", "error while parsing password, ...", "error vpn login: ..." (nothing changed
  // then), or the URL rewrite's error for a server host it cannot split (found before any prompt or
  // login). Without enable it changes nothing.
  boost::asio::awaitable<Outcome<void>> BeforeRequest(net::HttpClient& client,
                                                      net::Transport& transport,
                                                      boost::urls::url& url,
                                                      net::HeaderMap& headers) override;

 private:
  mutable std::mutex mu_;
};

}  // namespace vantrel::plugins::vpn

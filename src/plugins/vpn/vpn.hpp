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
  bool Enable = false;         // the plug-in acts only when set
  std::string Username;        // asked for on the terminal when empty at connect time
  std::string Password;        // the same; never logged, cleared from memory when replaced
  std::string TargetVpn;       // the gateway host, optionally ":port"
  bool HostEncrypt = false;    // write the server's host name encrypted into the gateway URL
  bool ForceLogout = false;    // log a login on another device out instead of failing
  // Ask for a missing user name or password on the terminal. A client started through the C
  // API has no terminal of its own (its standard input belongs to the host application), so
  // there a missing credential fails the start instead.
  bool PromptOnTerminal = true;
  client::Options ConnOptions;  // the options of the client being started (OnOptionSet)

  GatewayPlugin() = default;
  GatewayPlugin(const GatewayPlugin& other);             // copies the fields under `other`'s lock
  GatewayPlugin& operator=(const GatewayPlugin& other);  // Replace
  ~GatewayPlugin() override;                             // clears the password from memory

  // Overwrites every field with those of `other`; the old password is wiped first.
  void Replace(const GatewayPlugin& other);

  // Keeps `options` whole in ConnOptions; always succeeds.
  Outcome<void> OnOptionSet(client::Options options) override;

  // With Enable set: asks for a missing user name ("Enter username: ") and password ("Enter
  // Password: ") on the terminal (without PromptOnTerminal it fails with "VPN is enabled but
  // the user name is empty" or "... the password is empty" instead), logs in to TargetVpn, rewrites `url` into the gateway form,
  // relaxes the transport's certificate checks when the gateway is on HTTPS and
  // ConnOptions.SkipTLSVerify is set, and gives `client` a new cookie store with the login
  // cookies. `headers` are not touched. Fails with "error while reading username, ...", "error
  // while parsing password, ...", "error vpn login: ..." (nothing changed then), or the URL
  // rewrite's error for a server host it cannot split (found before any prompt or login).
  // Without Enable it changes nothing.
  boost::asio::awaitable<Outcome<void>> BeforeRequest(net::HttpClient& client,
                                                      net::Transport& transport,
                                                      boost::urls::url& url,
                                                      net::HeaderMap& headers) override;

 private:
  mutable std::mutex mu_;
};

}  // namespace vantrel::plugins::vpn

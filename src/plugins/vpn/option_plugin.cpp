// The gateway plug-in's hooks: keep the client options; before the dial, log in to the gateway,
// rewrite the server URL and hand the login cookies to the handshake client.
#include "plugins/vpn/option_plugin.hpp"

#include "common/log.hpp"
#include "common/redact.hpp"
#include "net/cookie_jar.hpp"
#include "net/http_client.hpp"
#include "net/transport.hpp"
#include "plugins/vpn/auto_login.hpp"
#include "plugins/vpn/host_encrypt.hpp"
#include "plugins/vpn/prompt.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <memory>
#include <utility>

// Each co_await stands alone, its result in a local (GCC 12 miscompiles some coroutines with
// co_await inside conditions or return statements).

namespace vantrel::plugins::vpn {
namespace {

namespace asio = boost::asio;

// The settings one connection attempt works with, copied out of the shared record.
struct Settings {
  bool enable = false;
  std::string username;
  std::string password;
  std::string target_vpn;
  bool host_encrypt = false;
  bool force_logout = false;
  bool skip_tls_verify = false;
  bool prompt = true;

  Settings() = default;
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;
  ~Settings() { OPENSSL_cleanse(password.data(), password.size()); }
};

std::string Redacted(boost::urls::url_view url) { return RedactUrl(url.buffer()); }

// The URL the login cookies are stored for: the gateway URL with the first "ws" of its scheme
// read as "http" (ws -> http, wss -> https).
boost::urls::url CookieUrl(boost::urls::url_view gateway_url) {
  boost::urls::url u(gateway_url);
  std::string scheme(u.scheme());
  if (const auto at = scheme.find("ws"); at != std::string::npos) scheme.replace(at, 2, "http");
  u.set_scheme(scheme);
  return u;
}

}  // namespace

Outcome<void> GatewayPlugin::OnOptionSet(client::Options options) {
  std::lock_guard lock(mu_);
  conn_options = std::move(options);
  return {};
}

asio::awaitable<Outcome<void>> GatewayPlugin::BeforeRequest(net::HttpClient& client,
                                                            net::Transport& transport,
                                                            boost::urls::url& url,
                                                            net::HeaderMap& headers) {
  (void)headers;
  Settings s;
  {
    std::lock_guard lock(mu_);
    s.enable = enable;
    s.username = username;
    s.password = password;
    s.target_vpn = target_vpn;
    s.host_encrypt = host_encrypt;
    s.force_logout = force_logout;
    s.skip_tls_verify = conn_options.skip_tls_verify;
    s.prompt = prompt_on_terminal;
  }
  if (!s.enable) co_return Outcome<void>();

  // A server URL the rewrite refuses is refused before anyone is asked for credentials or
  // logged in: a forced logout must not end another device's login for a connection that cannot
  // be made. Only the outer scheme of the rewrite depends on the login's result.
  {
    boost::urls::url probe = url;
    auto rewritten = VpnUrl(s.host_encrypt, s.target_vpn, false, probe);
    if (!rewritten) co_return rewritten;
  }

  // The prompts block this thread on standard input. We are on the loop of the client that is
  // being started, before it is connected: nothing else runs on that loop yet, so the wait holds
  // up no other work. An answer stays in the record unless a new start replaced the settings.
  if (!s.prompt) {
    if (s.username.empty()) co_return Failure::Text(std::string(kErrNoUsername));
    if (s.password.empty()) co_return Failure::Text(std::string(kErrNoPassword));
  }
  if (s.username.empty()) {
    auto line = PromptLine(kUsernamePrompt);
    if (!line) co_return std::move(line).error().Prefixed(kErrReadUsername);
    s.username = std::move(*line);
    std::lock_guard lock(mu_);
    if (username.empty()) username = s.username;
  }
  if (s.password.empty()) {
    auto secret = PromptPassword(kPasswordPrompt);
    if (!secret) co_return std::move(secret).error().Prefixed(kErrParsePassword);
    s.password.swap(*secret);
    std::lock_guard lock(mu_);
    if (password.empty()) password = s.password;
  }

  AutoLogin login{.host = s.target_vpn,
                  .force_logout = s.force_logout,
                  .ssl_enabled = false,
                  .skip_tls_verify = s.skip_tls_verify};
  auto cookies = co_await login.VpnLogin(s.username, s.password);
  if (!cookies) co_return std::move(cookies).error().Prefixed(kErrVpnLogin);

  // Rewrite a copy first: should the rewrite fail now, URL and transport stay as they were.
  boost::urls::url gateway_url = url;
  auto rewritten = VpnUrl(s.host_encrypt, s.target_vpn, login.ssl_enabled, gateway_url);
  if (!rewritten) co_return rewritten;
  if (login.ssl_enabled && s.skip_tls_verify) {
    transport.tls = net::TlsConfig{
        .insecure_skip_verify = true, .root_cas_pem = {}, .extra_roots_pem = {}};
  }
  url = std::move(gateway_url);
  log::Info(fmt::format(kRealUrlFormat, Redacted(url), login.ssl_enabled));

  auto jar = std::make_shared<net::CookieJar>();
  jar->SetCookies(CookieUrl(url), *cookies);
  client.jar = std::move(jar);
  co_return Outcome<void>();
}

}  // namespace vantrel::plugins::vpn

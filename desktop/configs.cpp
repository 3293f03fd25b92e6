// Settings defaults, store keys and the load/store steps of the desktop front end.
#include "configs.hpp"

#include "user_defaults.hpp"

#include <optional>

namespace vantrel::desktop {

namespace {

// Starts the settings from built-in defaults, overlays them with what the per-user store holds,
// and writes them back under the same keys. Loading goes through the Configs setters, so a value
// that differs from the current one emits changed() and redraws a bound form. Load and store share
// the key constants, so a new persisted setting needs a key here and a line in both functions.
const QString kDefaultSocks5Addr = QStringLiteral("127.0.0.1:1080");
// The loopback tunnel server of the project's README.
const QString kDefaultRemoteAddr = QStringLiteral("ws://127.0.0.1:1088/");
const QString kDefaultHttpAddr = QStringLiteral("127.0.0.1:1086");

const QString kKeyHasPreference = QStringLiteral("has_preference");
const QString kKeySocks5Addr = QStringLiteral("socks5_addr");
const QString kKeyRemoteAddr = QStringLiteral("remote_addr");
const QString kKeyHttpAddr = QStringLiteral("http_addr");
const QString kKeyEnableHttpProxy = QStringLiteral("enable_http_proxy");
const QString kKeyVPNEnable = QStringLiteral("vpn_enable");
const QString kKeyVPNForceLogout = QStringLiteral("vpn_force_logout");
const QString kKeyVPNHostEncrypt = QStringLiteral("vpn_host_encrypt");
const QString kKeyVPNHost = QStringLiteral("vpn_host");
const QString kKeyVPNUsername = QStringLiteral("vpn_username");
const QString kKeyReconnect = QStringLiteral("reconnect");
const QString kKeyTunnels = QStringLiteral("tunnels");
const QString kKeyEarlyReply = QStringLiteral("early_reply");
const QString kKeyBypass = QStringLiteral("bypass");
const QString kKeyProxyUser = QStringLiteral("proxy_user");
const QString kKeyStatusAddr = QStringLiteral("status_addr");

// The desktop's own defaults: a window left open survives a server restart, and several
// tunnels with early replies are the fast settings.
constexpr bool kDefaultReconnect = true;
constexpr int kDefaultTunnels = 4;
constexpr bool kDefaultEarlyReply = true;

// True when nothing but Unicode space separators and tabs is left after trimming both ends.
bool IsBlank(const std::optional<QString>& text) {
  if (!text) {
    // A missing text counts as blank, so it cannot replace the current value.
    return true;
  }
  for (QChar c : *text) {
    // Tab is tested by itself because its Unicode category is control, not space separator. A line
    // break is neither, so a text of one line break is not blank.
    if (c != QLatin1Char('\t') && c.category() != QChar::Separator_Space) {
      return false;
    }
  }
  return true;
}

template <class Setter>
void SetUnlessBlank(const std::optional<QString>& text, Setter set) {
  if (!IsBlank(text)) {
    set(*text);
  }
}

}  // namespace

Configs::Configs(QObject* parent) : QObject(parent) {
  values_.ui_socks5_addr = kDefaultSocks5Addr;
  values_.ui_remote_addr = kDefaultRemoteAddr;
  values_.ui_http_addr = kDefaultHttpAddr;
  values_.ui_enable_http_proxy = false;
  values_.ui_skip_tls_verify = false;
  // There is no default gateway, so the VPN starts off: Start works with the defaults, and a
  // user who needs the gateway enters its host and switches the VPN on.
  values_.ui_vpn_enable = false;
  values_.ui_vpn_force_logout = true;
  values_.ui_vpn_host_encrypt = true;
  values_.ui_vpn_host = QString();
  values_.ui_vpn_username = QString();
  values_.ui_vpn_password = QString();
  values_.ui_reconnect = kDefaultReconnect;
  values_.ui_tunnels = kDefaultTunnels;
  values_.ui_early_reply = kDefaultEarlyReply;
}

void LoadConfigs(UserDefaults& defaults, Configs& config) {
  if (!defaults.BoolForKey(kKeyHasPreference)) {
    return;
  }
  const std::optional<QString> socks5Addr = defaults.StringForKey(kKeySocks5Addr);
  const std::optional<QString> remoteAddr = defaults.StringForKey(kKeyRemoteAddr);
  const std::optional<QString> httpAddr = defaults.StringForKey(kKeyHttpAddr);

  config.setUiEnableHttpProxy(defaults.BoolForKey(kKeyEnableHttpProxy));
  config.setUiVPNEnable(defaults.BoolForKey(kKeyVPNEnable));
  config.setUiVPNForceLogout(defaults.BoolForKey(kKeyVPNForceLogout));
  config.setUiVPNHostEncrypt(defaults.BoolForKey(kKeyVPNHostEncrypt));

  const std::optional<QString> vpnHost = defaults.StringForKey(kKeyVPNHost);
  const std::optional<QString> vpnUsername = defaults.StringForKey(kKeyVPNUsername);

  SetUnlessBlank(socks5Addr, [&](const QString& v) { config.setUiSocks5Addr(v); });
  SetUnlessBlank(remoteAddr, [&](const QString& v) { config.setUiRemoteAddr(v); });
  SetUnlessBlank(httpAddr, [&](const QString& v) { config.setUiHttpAddr(v); });
  SetUnlessBlank(vpnHost, [&](const QString& v) { config.setUiVPNHost(v); });
  SetUnlessBlank(vpnUsername, [&](const QString& v) { config.setUiVPNUsername(v); });

  if (const auto reconnect = defaults.StringForKey(kKeyReconnect)) {
    config.setUiReconnect(defaults.BoolForKey(kKeyReconnect));
  }
  if (const auto tunnels = defaults.StringForKey(kKeyTunnels)) {
    bool ok = false;
    const int n = tunnels->toInt(&ok);
    // Out of range is kept too: the core's check says what is allowed at the next start.
    if (ok) config.setUiTunnels(n);
  }
  if (const auto earlyReply = defaults.StringForKey(kKeyEarlyReply)) {
    config.setUiEarlyReply(defaults.BoolForKey(kKeyEarlyReply));
  }
  if (const auto bypass = defaults.StringForKey(kKeyBypass)) config.setUiBypass(*bypass);
  if (const auto user = defaults.StringForKey(kKeyProxyUser)) config.setUiProxyUser(*user);
  if (const auto status = defaults.StringForKey(kKeyStatusAddr)) config.setUiStatusAddr(*status);
}

void StoreConfigs(const Configs& config, UserDefaults& defaults) {
  defaults.SetBool(kKeyHasPreference, true);
  defaults.SetString(kKeySocks5Addr, config.uiSocks5Addr());
  defaults.SetString(kKeyRemoteAddr, config.uiRemoteAddr());
  defaults.SetString(kKeyHttpAddr, config.uiHttpAddr());
  defaults.SetBool(kKeyEnableHttpProxy, config.uiEnableHttpProxy());
  defaults.SetBool(kKeyVPNEnable, config.uiVPNEnable());
  defaults.SetBool(kKeyVPNForceLogout, config.uiVPNForceLogout());
  defaults.SetBool(kKeyVPNHostEncrypt, config.uiVPNHostEncrypt());
  defaults.SetString(kKeyVPNHost, config.uiVPNHost());
  defaults.SetString(kKeyVPNUsername, config.uiVPNUsername());
  defaults.SetBool(kKeyReconnect, config.uiReconnect());
  defaults.SetString(kKeyTunnels, QString::number(config.uiTunnels()));
  defaults.SetBool(kKeyEarlyReply, config.uiEarlyReply());
  defaults.SetString(kKeyBypass, config.uiBypass());
  defaults.SetString(kKeyProxyUser, config.uiProxyUser());
  defaults.SetString(kKeyStatusAddr, config.uiStatusAddr());
  defaults.Synchronize();
}

}  // namespace vantrel::desktop

// The settings the desktop window edits, and their persistence in the per-user store.
//
// Configs is observable: every change of a property emits changed(), which the form uses to
// redraw. The VPN password and the TLS switch live only in memory; every launch starts with the
// switch off and an empty password. The connection key never goes to the settings file (the
// form keeps it in the session's secret store, when one runs).
#pragma once

#include <QObject>
#include <QString>

namespace vantrel::desktop {

class UserDefaults;

// A plain copy of the settings, taken on the main thread for a start on a background thread.
struct ConfigValues {
  QString ui_socks5_addr;
  QString ui_remote_addr;
  QString ui_connection_key;
  QString ui_http_addr;
  bool ui_enable_http_proxy = false;
  bool ui_skip_tls_verify = false;
  bool ui_vpn_enable = false;
  bool ui_vpn_force_logout = false;
  bool ui_vpn_host_encrypt = false;
  QString ui_vpn_host;
  QString ui_vpn_username;
  QString ui_vpn_password;
  // Advanced: what the config file's keys of the same names set.
  bool ui_reconnect = true;
  int ui_tunnels = 4;
  bool ui_early_reply = true;
  QString ui_bypass;  // direct routes, comma-separated as for -bypass
  QString ui_proxy_user;
  QString ui_proxy_password;  // kept in the secret store, never in the settings file
  QString ui_status_addr;     // empty: no status page
};

class Configs : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString uiSocks5Addr READ uiSocks5Addr WRITE setUiSocks5Addr NOTIFY changed)
  Q_PROPERTY(QString uiRemoteAddr READ uiRemoteAddr WRITE setUiRemoteAddr NOTIFY changed)
  Q_PROPERTY(
      QString uiConnectionKey READ uiConnectionKey WRITE setUiConnectionKey NOTIFY changed)
  Q_PROPERTY(QString uiHttpAddr READ uiHttpAddr WRITE setUiHttpAddr NOTIFY changed)
  Q_PROPERTY(
      bool uiEnableHttpProxy READ uiEnableHttpProxy WRITE setUiEnableHttpProxy NOTIFY changed)
  // The property keeps the switch's old name, which scripts look for.
  Q_PROPERTY(bool uiSkipTSLerify READ uiSkipTlsVerify WRITE setUiSkipTlsVerify NOTIFY changed)
  Q_PROPERTY(bool uiVPNEnable READ uiVPNEnable WRITE setUiVPNEnable NOTIFY changed)
  Q_PROPERTY(bool uiVPNForceLogout READ uiVPNForceLogout WRITE setUiVPNForceLogout NOTIFY changed)
  Q_PROPERTY(bool uiVPNHostEncrypt READ uiVPNHostEncrypt WRITE setUiVPNHostEncrypt NOTIFY changed)
  Q_PROPERTY(QString uiVPNHost READ uiVPNHost WRITE setUiVPNHost NOTIFY changed)
  Q_PROPERTY(QString uiVPNUsername READ uiVPNUsername WRITE setUiVPNUsername NOTIFY changed)
  Q_PROPERTY(QString uiVPNPassword READ uiVPNPassword WRITE setUiVPNPassword NOTIFY changed)
  Q_PROPERTY(bool uiReconnect READ uiReconnect WRITE setUiReconnect NOTIFY changed)
  Q_PROPERTY(int uiTunnels READ uiTunnels WRITE setUiTunnels NOTIFY changed)
  Q_PROPERTY(bool uiEarlyReply READ uiEarlyReply WRITE setUiEarlyReply NOTIFY changed)
  Q_PROPERTY(QString uiBypass READ uiBypass WRITE setUiBypass NOTIFY changed)
  Q_PROPERTY(QString uiProxyUser READ uiProxyUser WRITE setUiProxyUser NOTIFY changed)
  Q_PROPERTY(
      QString uiProxyPassword READ uiProxyPassword WRITE setUiProxyPassword NOTIFY changed)
  Q_PROPERTY(QString uiStatusAddr READ uiStatusAddr WRITE setUiStatusAddr NOTIFY changed)

 public:
  // Settings with their defaults: SOCKS5 on 127.0.0.1:1080, server ws://127.0.0.1:1088/,
  // HTTP proxy off on 127.0.0.1:1086, TLS checks on, VPN off (forced logout and host
  // encryption ticked for when it is switched on) with no gateway host and no credentials;
  // reconnecting on, 4 tunnels, early reply on, no direct routes, no proxy authentication, no
  // status page.
  explicit Configs(QObject* parent = nullptr);

  const ConfigValues& values() const { return values_; }

  QString uiSocks5Addr() const { return values_.ui_socks5_addr; }
  QString uiRemoteAddr() const { return values_.ui_remote_addr; }
  QString uiConnectionKey() const { return values_.ui_connection_key; }
  QString uiHttpAddr() const { return values_.ui_http_addr; }
  bool uiEnableHttpProxy() const { return values_.ui_enable_http_proxy; }
  bool uiSkipTlsVerify() const { return values_.ui_skip_tls_verify; }
  bool uiVPNEnable() const { return values_.ui_vpn_enable; }
  bool uiVPNForceLogout() const { return values_.ui_vpn_force_logout; }
  bool uiVPNHostEncrypt() const { return values_.ui_vpn_host_encrypt; }
  QString uiVPNHost() const { return values_.ui_vpn_host; }
  QString uiVPNUsername() const { return values_.ui_vpn_username; }
  QString uiVPNPassword() const { return values_.ui_vpn_password; }
  bool uiReconnect() const { return values_.ui_reconnect; }
  int uiTunnels() const { return values_.ui_tunnels; }
  bool uiEarlyReply() const { return values_.ui_early_reply; }
  QString uiBypass() const { return values_.ui_bypass; }
  QString uiProxyUser() const { return values_.ui_proxy_user; }
  QString uiProxyPassword() const { return values_.ui_proxy_password; }
  QString uiStatusAddr() const { return values_.ui_status_addr; }

  void setUiSocks5Addr(const QString& value) { Set(values_.ui_socks5_addr, value); }
  void setUiRemoteAddr(const QString& value) { Set(values_.ui_remote_addr, value); }
  void setUiConnectionKey(const QString& value) { Set(values_.ui_connection_key, value); }
  void setUiHttpAddr(const QString& value) { Set(values_.ui_http_addr, value); }
  void setUiEnableHttpProxy(bool value) { Set(values_.ui_enable_http_proxy, value); }
  void setUiSkipTlsVerify(bool value) { Set(values_.ui_skip_tls_verify, value); }
  void setUiVPNEnable(bool value) { Set(values_.ui_vpn_enable, value); }
  void setUiVPNForceLogout(bool value) { Set(values_.ui_vpn_force_logout, value); }
  void setUiVPNHostEncrypt(bool value) { Set(values_.ui_vpn_host_encrypt, value); }
  void setUiVPNHost(const QString& value) { Set(values_.ui_vpn_host, value); }
  void setUiVPNUsername(const QString& value) { Set(values_.ui_vpn_username, value); }
  void setUiVPNPassword(const QString& value) { Set(values_.ui_vpn_password, value); }
  void setUiReconnect(bool value) { Set(values_.ui_reconnect, value); }
  void setUiTunnels(int value) { Set(values_.ui_tunnels, value); }
  void setUiEarlyReply(bool value) { Set(values_.ui_early_reply, value); }
  void setUiBypass(const QString& value) { Set(values_.ui_bypass, value); }
  void setUiProxyUser(const QString& value) { Set(values_.ui_proxy_user, value); }
  void setUiProxyPassword(const QString& value) { Set(values_.ui_proxy_password, value); }
  void setUiStatusAddr(const QString& value) { Set(values_.ui_status_addr, value); }

 signals:
  void changed();

 private:
  template <class T>
  void Set(T& field, const T& value) {
    if (field != value) {
      field = value;
      emit changed();
    }
  }

  ConfigValues values_;
};

// Fills `config` from the store, if the store was ever written ("has_preference"). Missing bools
// read as false; a text that is empty or only space separators and tabs keeps the current value,
// any other text is taken exactly as stored. The advanced settings are newer than most stored
// files: a missing one keeps the current value, and the stored direct routes, proxy user and
// status address are taken as stored, empty included (empty is their "off"). The passwords and
// the TLS switch are not touched.
void LoadConfigs(UserDefaults& defaults, Configs& config);

// Writes the marker and every stored setting of `config` (all but the passwords, the key and
// the TLS switch) to the store and puts them on disk.
void StoreConfigs(const Configs& config, UserDefaults& defaults);

}  // namespace vantrel::desktop

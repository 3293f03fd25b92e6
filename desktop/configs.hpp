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
  QString uiSocks5Addr;
  QString uiRemoteAddr;
  QString uiConnectionKey;
  QString uiHttpAddr;
  bool uiEnableHttpProxy = false;
  bool uiSkipTSLerify = false;
  bool uiVPNEnable = false;
  bool uiVPNForceLogout = false;
  bool uiVPNHostEncrypt = false;
  QString uiVPNHost;
  QString uiVPNUsername;
  QString uiVPNPassword;
  // Advanced: what the config file's keys of the same names set.
  bool uiReconnect = true;
  int uiTunnels = 4;
  bool uiEarlyReply = true;
  QString uiBypass;  // direct routes, comma-separated as for -bypass
  QString uiProxyUser;
  QString uiProxyPassword;  // kept in the secret store, never in the settings file
  QString uiStatusAddr;     // empty: no status page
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
  Q_PROPERTY(bool uiSkipTSLerify READ uiSkipTSLerify WRITE setUiSkipTSLerify NOTIFY changed)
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

  QString uiSocks5Addr() const { return values_.uiSocks5Addr; }
  QString uiRemoteAddr() const { return values_.uiRemoteAddr; }
  QString uiConnectionKey() const { return values_.uiConnectionKey; }
  QString uiHttpAddr() const { return values_.uiHttpAddr; }
  bool uiEnableHttpProxy() const { return values_.uiEnableHttpProxy; }
  bool uiSkipTSLerify() const { return values_.uiSkipTSLerify; }
  bool uiVPNEnable() const { return values_.uiVPNEnable; }
  bool uiVPNForceLogout() const { return values_.uiVPNForceLogout; }
  bool uiVPNHostEncrypt() const { return values_.uiVPNHostEncrypt; }
  QString uiVPNHost() const { return values_.uiVPNHost; }
  QString uiVPNUsername() const { return values_.uiVPNUsername; }
  QString uiVPNPassword() const { return values_.uiVPNPassword; }
  bool uiReconnect() const { return values_.uiReconnect; }
  int uiTunnels() const { return values_.uiTunnels; }
  bool uiEarlyReply() const { return values_.uiEarlyReply; }
  QString uiBypass() const { return values_.uiBypass; }
  QString uiProxyUser() const { return values_.uiProxyUser; }
  QString uiProxyPassword() const { return values_.uiProxyPassword; }
  QString uiStatusAddr() const { return values_.uiStatusAddr; }

  void setUiSocks5Addr(const QString& value) { Set(values_.uiSocks5Addr, value); }
  void setUiRemoteAddr(const QString& value) { Set(values_.uiRemoteAddr, value); }
  void setUiConnectionKey(const QString& value) { Set(values_.uiConnectionKey, value); }
  void setUiHttpAddr(const QString& value) { Set(values_.uiHttpAddr, value); }
  void setUiEnableHttpProxy(bool value) { Set(values_.uiEnableHttpProxy, value); }
  void setUiSkipTSLerify(bool value) { Set(values_.uiSkipTSLerify, value); }
  void setUiVPNEnable(bool value) { Set(values_.uiVPNEnable, value); }
  void setUiVPNForceLogout(bool value) { Set(values_.uiVPNForceLogout, value); }
  void setUiVPNHostEncrypt(bool value) { Set(values_.uiVPNHostEncrypt, value); }
  void setUiVPNHost(const QString& value) { Set(values_.uiVPNHost, value); }
  void setUiVPNUsername(const QString& value) { Set(values_.uiVPNUsername, value); }
  void setUiVPNPassword(const QString& value) { Set(values_.uiVPNPassword, value); }
  void setUiReconnect(bool value) { Set(values_.uiReconnect, value); }
  void setUiTunnels(int value) { Set(values_.uiTunnels, value); }
  void setUiEarlyReply(bool value) { Set(values_.uiEarlyReply, value); }
  void setUiBypass(const QString& value) { Set(values_.uiBypass, value); }
  void setUiProxyUser(const QString& value) { Set(values_.uiProxyUser, value); }
  void setUiProxyPassword(const QString& value) { Set(values_.uiProxyPassword, value); }
  void setUiStatusAddr(const QString& value) { Set(values_.uiStatusAddr, value); }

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

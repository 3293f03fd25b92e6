// VantrelClient: settings to C parameters and C results back to text.
#include "vantrel_client_api.hpp"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
#include <memory>

namespace vantrel::desktop {

namespace {

struct FreeDeleter {
  void operator()(char* text) const noexcept { std::free(text); }
};

// Takes ownership of a text from the control API. Bytes that are not valid UTF-8 are shown as
// replacement characters rather than dropped, so an error text never reads as success.
std::optional<QString> TakeResult(char* raw) {
  const std::unique_ptr<char, FreeDeleter> owned(raw);
  if (!owned) {
    return std::nullopt;
  }
  return QString::fromUtf8(owned.get());
}

std::uint8_t Flag(bool value) { return value ? 1 : 0; }

// The config route has no gateway settings: a start that needs both must not drop either.
const QString kKeyWithVpn =
    QStringLiteral("a connection key cannot be used together with the VPN gateway");

}  // namespace

QByteArray StartConfigJson(const ConfigValues& config) {
  QJsonObject json;
  json.insert(QStringLiteral("addr"), config.ui_socks5_addr);
  // Left out when empty, so the core answers with its "empty remote address".
  if (!config.ui_remote_addr.isEmpty()) {
    json.insert(QStringLiteral("remote"), config.ui_remote_addr);
  }
  if (!config.ui_connection_key.isEmpty()) {
    json.insert(QStringLiteral("key"), config.ui_connection_key);
  }
  json.insert(QStringLiteral("http"), config.ui_enable_http_proxy);
  // The address of a proxy that is off is not looked at.
  if (config.ui_enable_http_proxy) {
    json.insert(QStringLiteral("http_addr"), config.ui_http_addr);
  }
  json.insert(QStringLiteral("skip_tls_verify"), config.ui_skip_tls_verify);
  json.insert(QStringLiteral("reconnect"), config.ui_reconnect);
  json.insert(QStringLiteral("tunnels"), config.ui_tunnels);
  json.insert(QStringLiteral("early_reply"), config.ui_early_reply);
  if (!config.ui_bypass.trimmed().isEmpty()) {
    json.insert(QStringLiteral("bypass"), config.ui_bypass);
  }
  // Either half alone goes too, so the core says which one is missing.
  if (!config.ui_proxy_user.isEmpty() || !config.ui_proxy_password.isEmpty()) {
    QJsonObject auth;
    auth.insert(QStringLiteral("user"), config.ui_proxy_user);
    auth.insert(QStringLiteral("password"), config.ui_proxy_password);
    json.insert(QStringLiteral("auth"), auth);
  }
  if (!config.ui_status_addr.isEmpty()) {
    json.insert(QStringLiteral("status_addr"), config.ui_status_addr);
  }
  return QJsonDocument(json).toJson(QJsonDocument::Compact);
}

VantrelClient::VantrelClient(const ControlApi& api) : api_(api), handle_(api_.newClientHandles()) {}

std::optional<QString> VantrelClient::startClient(const ConfigValues& config) const {
  if (!config.ui_vpn_enable) {
    const QByteArray json = StartConfigJson(config);
    return TakeResult(api_.startClientWithConfig(handle_, json.constData()));
  }
  if (!config.ui_connection_key.isEmpty()) {
    return kKeyWithVpn;
  }
  // QByteArray keeps a terminating NUL after its bytes.
  QByteArray socks5Addr = config.ui_socks5_addr.toUtf8();
  QByteArray remoteAddr = config.ui_remote_addr.toUtf8();
  QByteArray httpAddr = config.ui_http_addr.toUtf8();
  QByteArray vpnHost = config.ui_vpn_host.toUtf8();
  QByteArray vpnUsername = config.ui_vpn_username.toUtf8();
  QByteArray vpnPassword = config.ui_vpn_password.toUtf8();

  const std::uint8_t httpProxy = Flag(config.ui_enable_http_proxy);
  const std::uint8_t skipTlsVerify = Flag(config.ui_skip_tls_verify);
  const std::uint8_t vpnEnable = Flag(config.ui_vpn_enable);
  const std::uint8_t vpnForceLogout = Flag(config.ui_vpn_force_logout);
  const std::uint8_t vpnHostEncrypt = Flag(config.ui_vpn_host_encrypt);

  char* result = api_.startClientWrapper(handle_, socks5Addr.data(), remoteAddr.data(),
                                         httpAddr.data(), httpProxy, skipTlsVerify, vpnEnable,
                                         vpnForceLogout, vpnHostEncrypt, vpnHost.data(),
                                         vpnUsername.data(), vpnPassword.data());
  return TakeResult(result);
}

std::optional<QString> VantrelClient::stopClient() const {
  return TakeResult(api_.stopClientWrapper(handle_));
}

QByteArray VantrelClient::status() const {
  const std::unique_ptr<char, FreeDeleter> owned(api_.statusJsonWrapper(handle_));
  return owned ? QByteArray(owned.get()) : QByteArray();
}

QByteArray VantrelClient::waitStatus(std::uint64_t& seen, std::uint32_t timeoutMs) const {
  const std::unique_ptr<char, FreeDeleter> owned(api_.waitStatusChange(handle_, &seen, timeoutMs));
  return owned ? QByteArray(owned.get()) : QByteArray();
}

}  // namespace vantrel::desktop

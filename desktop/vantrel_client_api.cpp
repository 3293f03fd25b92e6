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
  json.insert(QStringLiteral("addr"), config.uiSocks5Addr);
  // Left out when empty, so the core answers with its "empty remote address".
  if (!config.uiRemoteAddr.isEmpty()) {
    json.insert(QStringLiteral("remote"), config.uiRemoteAddr);
  }
  if (!config.uiConnectionKey.isEmpty()) {
    json.insert(QStringLiteral("key"), config.uiConnectionKey);
  }
  json.insert(QStringLiteral("http"), config.uiEnableHttpProxy);
  // The address of a proxy that is off is not looked at.
  if (config.uiEnableHttpProxy) {
    json.insert(QStringLiteral("http_addr"), config.uiHttpAddr);
  }
  json.insert(QStringLiteral("skip_tls_verify"), config.uiSkipTSLerify);
  json.insert(QStringLiteral("reconnect"), config.uiReconnect);
  json.insert(QStringLiteral("tunnels"), config.uiTunnels);
  json.insert(QStringLiteral("early_reply"), config.uiEarlyReply);
  if (!config.uiBypass.trimmed().isEmpty()) {
    json.insert(QStringLiteral("bypass"), config.uiBypass);
  }
  // Either half alone goes too, so the core says which one is missing.
  if (!config.uiProxyUser.isEmpty() || !config.uiProxyPassword.isEmpty()) {
    QJsonObject auth;
    auth.insert(QStringLiteral("user"), config.uiProxyUser);
    auth.insert(QStringLiteral("password"), config.uiProxyPassword);
    json.insert(QStringLiteral("auth"), auth);
  }
  if (!config.uiStatusAddr.isEmpty()) {
    json.insert(QStringLiteral("status_addr"), config.uiStatusAddr);
  }
  return QJsonDocument(json).toJson(QJsonDocument::Compact);
}

VantrelClient::VantrelClient(const ControlApi& api) : api_(api), handle_(api_.newClientHandles()) {}

std::optional<QString> VantrelClient::startClient(const ConfigValues& config) const {
  if (!config.uiVPNEnable) {
    const QByteArray json = StartConfigJson(config);
    return TakeResult(api_.startClientWithConfig(handle_, json.constData()));
  }
  if (!config.uiConnectionKey.isEmpty()) {
    return kKeyWithVpn;
  }
  // QByteArray keeps a terminating NUL after its bytes.
  QByteArray socks5Addr = config.uiSocks5Addr.toUtf8();
  QByteArray remoteAddr = config.uiRemoteAddr.toUtf8();
  QByteArray httpAddr = config.uiHttpAddr.toUtf8();
  QByteArray vpnHost = config.uiVPNHost.toUtf8();
  QByteArray vpnUsername = config.uiVPNUsername.toUtf8();
  QByteArray vpnPassword = config.uiVPNPassword.toUtf8();

  const std::uint8_t httpProxy = Flag(config.uiEnableHttpProxy);
  const std::uint8_t skipTlsVerify = Flag(config.uiSkipTSLerify);
  const std::uint8_t vpnEnable = Flag(config.uiVPNEnable);
  const std::uint8_t vpnForceLogout = Flag(config.uiVPNForceLogout);
  const std::uint8_t vpnHostEncrypt = Flag(config.uiVPNHostEncrypt);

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

// Where the desktop keeps its secrets (the connection key, the local proxy's password): the
// session's secret store (through QtKeychain), never the settings file. Without a store they
// are simply not remembered.
#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace vantrel::desktop {

// The names of the kept secrets.
inline constexpr const char* kSecretConnectionKey = "connection key";
inline constexpr const char* kSecretProxyPassword = "local proxy password";

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Whether a secret store answers in this session.
  virtual bool Available() const = 0;
  // The secret kept under `name`; none when nothing is kept (or no store answers).
  virtual std::optional<QString> Read(const QString& name) = 0;
  // Keeps `value` under `name`; an empty value removes the kept one. False when the store
  // refused.
  virtual bool Write(const QString& name, const QString& value) = 0;

  // The connection key's entry.
  std::optional<QString> ReadKey() { return Read(QLatin1String(kSecretConnectionKey)); }
  bool WriteKey(const QString& key) { return Write(QLatin1String(kSecretConnectionKey), key); }
};

// The session's secret store (Secret Service or KWallet over D-Bus, through QtKeychain). Its
// availability is probed once, here: a store that is not running makes an object that keeps
// nothing.
std::unique_ptr<SecretStore> SessionSecretStore();

}  // namespace vantrel::desktop

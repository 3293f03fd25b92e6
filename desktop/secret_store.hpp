// Where the desktop keeps the connection key: the session's secret store (through QtKeychain),
// never the settings file. Without a store the key is simply not remembered.
#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace vantrel::desktop {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Whether a secret store answers in this session.
  virtual bool Available() const = 0;
  // The kept key; none when nothing is kept (or no store answers).
  virtual std::optional<QString> ReadKey() = 0;
  // Keeps `key`; an empty key removes the kept one. False when the store refused.
  virtual bool WriteKey(const QString& key) = 0;
};

// The session's secret store (Secret Service or KWallet over D-Bus, through QtKeychain). Its
// availability is probed once, here: a store that is not running makes an object that keeps
// nothing.
std::unique_ptr<SecretStore> SessionSecretStore();

}  // namespace vantrel::desktop

// Using the client as the desktop's proxy: sets GNOME's proxy settings (org.gnome.system.proxy,
// through the gsettings tool) to the client's SOCKS5 address, and its HTTP address for http and
// https when the HTTP proxy runs, and puts back what was there before.
//
// gsettings runs from a fixed argument list, never through a shell, and is given at most 5 s.
// The settings it replaced are kept in memory only: Restore must run before the program ends.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace vantrel::desktop {

class SystemProxy {
 public:
  // Runs gsettings with the arguments; its standard output, none when it failed.
  using Runner = std::function<std::optional<QString>(const QStringList& arguments)>;
  static std::optional<QString> RunGsettings(const QStringList& arguments);

  explicit SystemProxy(Runner run = &SystemProxy::RunGsettings);

  // Whether the GNOME proxy schema is installed (else the form hides its toggle).
  bool Available() const;
  // Points the desktop at the client ("host:port", "[v6]:port" or ":port"; `http` empty when
  // the HTTP proxy is off), first keeping the present settings. False when a setting failed.
  bool Use(const QString& socks5, const QString& http);
  // Puts the kept settings back; nothing to do when Use did not run.
  bool Restore();
  bool inUse() const { return !saved_.empty(); }

 private:
  struct Key {
    QString schema;
    QString key;
  };
  Runner run_;
  std::vector<std::pair<Key, QString>> saved_;  // settings as they were, in GVariant text
};

// Splits "host:port", "[v6]:port" or ":port" (host then 127.0.0.1); none when malformed.
std::optional<std::pair<QString, int>> SplitHostPort(const QString& address);

}  // namespace vantrel::desktop

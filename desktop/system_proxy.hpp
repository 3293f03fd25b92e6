// Using the client as the desktop's proxy, and giving back what that changed.
//
// GNOME: the org.gnome.system.proxy settings through the gsettings tool: mode manual, the SOCKS5
// address, the HTTP address for http and https (empty when the HTTP proxy is off), ignore-hosts
// (loopback and the direct routes) and an empty autoconfig-url. KDE: the same in the
// "Proxy Settings" group of kioslaverc through kwriteconfig6 or kwriteconfig5 (ProxyType,
// socksProxy, httpProxy, httpsProxy, NoProxyFor, "Proxy Config Script"), then the message that
// makes running KDE programs read it again. The session's own desktop is chosen where both
// exist; with neither, the form hides its toggle.
//
// Every value the toggle changes is first written, as it was, to a state file (in the user's
// state folder), before the first change; Restore puts the values back and removes the file.
// A run that ended without restoring (a crash, a kill) leaves the file behind, and the next
// run's RecoverLeftover puts those values back. A lock next to the file, held while the proxy
// is in use, keeps a second running instance from taking the first one's values.
//
// The tools run from fixed argument lists, never through a shell, and are given 5 s each.
#pragma once

#include <QLockFile>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vantrel::desktop {

class SystemProxy {
 public:
  enum class Desktop { none, gnome, kde };

  // Runs `program` with `arguments`; its standard output, none when it failed.
  using Runner =
      std::function<std::optional<QString>(const QString& program, const QStringList& arguments)>;
  static std::optional<QString> RunTool(const QString& program, const QStringList& arguments);
  // Runs gsettings (for tests and probes).
  static std::optional<QString> RunGsettings(const QStringList& arguments);
  // Resolves a program name to its path; empty when it is not installed.
  using Finder = std::function<QString(const QString& name)>;
  static QString FindInPath(const QString& name);

  // $XDG_STATE_HOME/vantrel/system-proxy.json (~/.local/state/... by default).
  static QString StandardStateFile();

  // Probes which desktop's settings exist (the session's own first, by XDG_CURRENT_DESKTOP).
  explicit SystemProxy(QString stateFile = StandardStateFile(), Runner run = &SystemProxy::RunTool,
                       Finder find = &SystemProxy::FindInPath);
  ~SystemProxy();

  Desktop desktop() const { return desktop_; }
  bool Available() const { return desktop_ != Desktop::none; }
  // Points the desktop at the client ("host:port", "[v6]:port" or ":port"; `http` empty when
  // the HTTP proxy is off; `direct` the direct routes, which bypass the proxy), first keeping
  // the present settings in the state file. False when a setting failed (what was changed is
  // put back) or the state file cannot be written (nothing is changed).
  bool Use(const QString& socks5, const QString& http, const QStringList& direct = {});
  // Puts the kept settings back and removes the state file; nothing to do when not in use.
  bool Restore();
  bool inUse() const { return !saved_.empty(); }
  // Puts back the settings a previous run left in the state file, unless a running instance
  // holds them. True when something was put back.
  bool RecoverLeftover();

  QString stateFile() const { return state_file_; }

 private:
  struct Setting {
    QString group;  // GNOME: the schema; KDE: the group of kioslaverc
    QString key;
    QString value;  // GNOME: GVariant text; KDE: the text, empty for none
  };

  std::optional<QString> Read(const Setting& where) const;
  bool Write(const Setting& setting) const;
  std::vector<Setting> Changes(const QString& socks5, const QString& http,
                               const QStringList& direct) const;
  bool SaveState(const std::vector<Setting>& before) const;
  bool PutBack(const std::vector<Setting>& saved) const;
  // Puts the state file's values back and removes it; its lock is held.
  bool RecoverHeld();
  void TellKde() const;

  QString state_file_;
  Runner run_;
  Finder find_;
  Desktop desktop_ = Desktop::none;
  QString kwrite_;  // KDE: the kwriteconfig and kreadconfig tools found
  QString kread_;
  std::vector<Setting> saved_;  // the settings as they were, while in use
  std::unique_ptr<QLockFile> lock_;
};

// Splits "host:port", "[v6]:port" or ":port" (host then 127.0.0.1); none when malformed.
std::optional<std::pair<QString, int>> SplitHostPort(const QString& address);

}  // namespace vantrel::desktop

// The per-user key-value store of the desktop front end.
//
// One INI file read and written through QSettings. A missing bool reads as false and a missing
// text as none; writes are kept in memory until Synchronize() (or destruction) puts them on disk.
// The user's file is $XDG_CONFIG_HOME/vantrel/vantrel-desktop.conf (~/.config/... by default).
#pragma once

#include <QPoint>
#include <QSettings>
#include <QString>

#include <optional>

namespace vantrel::desktop {

class UserDefaults {
 public:
  // A store kept in the INI file at `filePath` (created on the first write).
  explicit UserDefaults(const QString& filePath);

  // The location of the user's standard store.
  static QString StandardFilePath();

  // The bool stored under `key`; false when the key is missing.
  bool BoolForKey(const QString& key) const;
  // The text stored under `key`; none when the key is missing.
  std::optional<QString> StringForKey(const QString& key) const;
  // The point stored under `key`; none when the key is missing or holds no point.
  std::optional<QPoint> PointForKey(const QString& key) const;

  void SetBool(const QString& key, bool value);
  void SetString(const QString& key, const QString& value);
  void SetPoint(const QString& key, QPoint value);

  // Writes pending changes to the file; false (with a warning on standard error) when the file
  // cannot be written.
  bool Synchronize();

  QString FilePath() const;

 private:
  QSettings settings_;
};

}  // namespace vantrel::desktop

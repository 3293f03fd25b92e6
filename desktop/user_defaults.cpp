// The per-user key-value store on QSettings (INI format).
#include "user_defaults.hpp"

#include <QStandardPaths>

namespace vantrel::desktop {

namespace {

// Wraps a QSettings INI file with typed getters and setters. Setters change only the settings
// object, and Synchronize pushes the changes out and reports failure. The path starts with a slash
// because it is appended to the configuration directory.
constexpr const char* kStoreRelativePath = "/vantrel/vantrel-desktop.conf";

}  // namespace

UserDefaults::UserDefaults(const QString& filePath) : settings_(filePath, QSettings::IniFormat) {}

QString UserDefaults::StandardFilePath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QLatin1String(kStoreRelativePath);
}

bool UserDefaults::BoolForKey(const QString& key) const {
  return settings_.value(key, false).toBool();
}

std::optional<QString> UserDefaults::StringForKey(const QString& key) const {
  // Tells a stored empty text, which is returned as such, from a missing key.
  if (!settings_.contains(key)) {
    return std::nullopt;
  }
  return settings_.value(key).toString();
}

std::optional<QPoint> UserDefaults::PointForKey(const QString& key) const {
  const QVariant value = settings_.value(key);
  // Without this check, a missing or mistyped value would convert to (0, 0) and pass for a stored
  // point.
  if (value.typeId() != QMetaType::QPoint) {
    return std::nullopt;
  }
  return value.toPoint();
}

void UserDefaults::SetBool(const QString& key, bool value) { settings_.setValue(key, value); }

void UserDefaults::SetString(const QString& key, const QString& value) {
  settings_.setValue(key, value);
}

void UserDefaults::SetPoint(const QString& key, QPoint value) { settings_.setValue(key, value); }

bool UserDefaults::Synchronize() {
  settings_.sync();
  // sync() returns nothing, so its outcome has to be read from the status.
  if (settings_.status() != QSettings::NoError) {
    qWarning("vantrel: cannot write the settings file %s", qPrintable(settings_.fileName()));
    return false;
  }
  return true;
}

QString UserDefaults::FilePath() const { return settings_.fileName(); }

}  // namespace vantrel::desktop

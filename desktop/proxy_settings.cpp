// Desktop detection and the detached start of its proxy settings tool.
#include "proxy_settings.hpp"

#include <QProcess>
#include <QStandardPaths>

#include <array>
#include <span>

namespace vantrel::desktop {

namespace {

// Turns the running desktop's name into a command for its proxy settings tool and starts that tool
// as a separate process. The constant tables list the tools in order of preference;
// ProxySettingsCommandFor picks a table by desktop, and FirstFound probes it through the lookup it
// is given. OpenProxySettings supplies the real environment variable and PATH lookup, then
// launches the result. No state is kept between calls.
struct Tool {
  const char* program;
  const char* argument;
};

constexpr Tool kGnome{"gnome-control-center", "network"};
constexpr Tool kPlasma6{"kcmshell6", "proxy"};
constexpr Tool kPlasma5{"kcmshell5", "proxy"};
constexpr std::array<Tool, 1> kGnomeTools{kGnome};
constexpr std::array<Tool, 2> kPlasmaTools{kPlasma6, kPlasma5};
// The order tried when the desktop is unknown or its own tool is missing.
constexpr std::array<Tool, 3> kAllTools{kGnome, kPlasma6, kPlasma5};

// Compares whole entries, ignoring case: "ubuntu:GNOME" splits into "ubuntu" and "GNOME" and
// matches GNOME, while a lone "GNOME-Classic" does not.
bool DesktopIs(QStringView currentDesktop, QLatin1String name) {
  for (QStringView entry : currentDesktop.split(u':')) {
    if (entry.compare(name, Qt::CaseInsensitive) == 0) {
      return true;
    }
  }
  return false;
}

std::optional<ProxySettingsCommand> FirstFound(std::span<const Tool> tools,
                                               const FindExecutable& find) {
  for (const Tool& tool : tools) {
    const QString path = find(QString::fromLatin1(tool.program));
    if (!path.isEmpty()) {
      return ProxySettingsCommand{path, {QString::fromLatin1(tool.argument)}};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProxySettingsCommand> ProxySettingsCommandFor(QStringView currentDesktop,
                                                            const FindExecutable& find) {
  std::optional<ProxySettingsCommand> command;
  if (DesktopIs(currentDesktop, QLatin1String("GNOME")) ||
      DesktopIs(currentDesktop, QLatin1String("Unity"))) {
    command = FirstFound(kGnomeTools, find);
  } else if (DesktopIs(currentDesktop, QLatin1String("KDE"))) {
    command = FirstFound(kPlasmaTools, find);
  }
  if (!command) {
    // Also reached when a known desktop lacks its own tool: on KDE with neither kcmshell
    // installed, gnome-control-center can still be chosen here.
    command = FirstFound(kAllTools, find);
  }
  return command;
}

std::optional<ProxySettingsCommand> CurrentProxySettingsCommand() {
  return ProxySettingsCommandFor(
      qEnvironmentVariable("XDG_CURRENT_DESKTOP"),
      [](const QString& name) { return QStandardPaths::findExecutable(name); });
}

bool OpenProxySettings() {
  const std::optional<ProxySettingsCommand> command = CurrentProxySettingsCommand();
  if (!command) {
    qWarning("vantrel: no proxy settings tool found (gnome-control-center, kcmshell6, "
             "kcmshell5); set the proxy in your desktop's network settings");
    return false;
  }
  if (!QProcess::startDetached(command->program, command->arguments)) {
    qWarning("vantrel: cannot start %s", qPrintable(command->program));
    return false;
  }
  return true;
}

}  // namespace vantrel::desktop

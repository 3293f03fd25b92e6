// Opening the desktop's own network proxy settings.
//
// GNOME (and Unity): `gnome-control-center network`; KDE Plasma: `kcmshell6 proxy`, or
// `kcmshell5 proxy` where only Plasma 5 is installed. On any other desktop, or when the desktop's
// tool is missing, the first of these tools found in PATH is used; with none there is nothing to
// open (the form hides its button). The tool starts detached, from a fixed argument list, never
// through a shell.
#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <functional>
#include <optional>

namespace vantrel::desktop {

struct ProxySettingsCommand {
  QString program;  // absolute path, as found in PATH
  QStringList arguments;

  friend bool operator==(const ProxySettingsCommand&, const ProxySettingsCommand&) = default;
};

// Resolves a program name to its path in PATH; empty when it is not there.
using FindExecutable = std::function<QString(const QString& name)>;

// The command for the desktop named by `currentDesktop` (the colon-separated list of
// XDG_CURRENT_DESKTOP); none when no known tool is installed.
std::optional<ProxySettingsCommand> ProxySettingsCommandFor(QStringView currentDesktop,
                                                            const FindExecutable& find);

// The command for the running desktop (XDG_CURRENT_DESKTOP, tools in PATH); none when there is
// no tool, and the form hides its button.
std::optional<ProxySettingsCommand> CurrentProxySettingsCommand();

// Starts the proxy settings of the running desktop. Returns false when no tool was found or it
// did not start (with a note on standard error).
bool OpenProxySettings();

}  // namespace vantrel::desktop

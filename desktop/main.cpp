// The vantrel desktop client: the settings window driving libvantrel's control API.
#include "app_delegate.hpp"
#include "secret_store.hpp"
#include "application.hpp"
#include "user_defaults.hpp"
#include "vantrel_client_api.hpp"

#include <vantrel/control_api.h>

#include <QApplication>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("vantrel-desktop"));

  using vantrel::desktop::ControlApi;
  const ControlApi api{&NewClientHandles, &StartClientWrapper, &StopClientWrapper,
                       &StartClientWithConfig, &StatusJsonWrapper, &WaitStatusChangeWrapper};
  vantrel::desktop::UserDefaults defaults(vantrel::desktop::UserDefaults::StandardFilePath());
  const auto secrets = vantrel::desktop::SessionSecretStore();
  vantrel::desktop::AppDelegate delegate(defaults, api, secrets.get());
  vantrel::desktop::RunApplication(delegate);
  return 0;
}

// The application delegate: builds the window with the form at launch and stores the settings
// when the application terminates.
//
// The window is 320 x 640, titled "vantrel Client", not resizable; it is centred on the first
// launch and reopens where the user last left it ("Main Window"). The settings are loaded before
// the window shows. Closing the window quits the application; a running client is not stopped
// and ends with the process. Where the desktop has a system tray, an icon there starts and stops
// the client and quits.
#pragma once

#include "secret_store.hpp"
#include "vantrel_client_api.hpp"

#include <QObject>

#include <memory>

namespace vantrel::desktop {

class ContentView;
class StatusTray;
class UserDefaults;
class Window;

class AppDelegate : public QObject {
  Q_OBJECT

 public:
  // `defaults` and `secrets` (none: the connection key is not remembered) must outlive the
  // delegate; `api` is the control API the form drives.
  AppDelegate(UserDefaults& defaults, const ControlApi& api, SecretStore* secrets = nullptr);
  ~AppDelegate() override;

  // Builds the form (and its client handle), loads the settings, builds and shows the window.
  void applicationDidFinishLaunching();
  // Stores the settings.
  void applicationWillTerminate();
  bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }

  // Empty until launching has finished.
  Window* window() const { return window_.get(); }
  ContentView* contentView() const { return content_view_; }
  // None where the desktop has no tray.
  StatusTray* tray() const { return tray_.get(); }

 private:
  UserDefaults& defaults_;
  ControlApi api_;
  SecretStore* secrets_ = nullptr;
  std::unique_ptr<Window> window_;
  ContentView* content_view_ = nullptr;  // owned by the window once it exists
  std::unique_ptr<StatusTray> tray_;
};

}  // namespace vantrel::desktop

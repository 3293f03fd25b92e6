// AppDelegate: the launch and termination steps of the desktop application.
#include "app_delegate.hpp"

#include "content_view.hpp"
#include "status_tray.hpp"
#include "window.hpp"

#include <QCoreApplication>

namespace vantrel::desktop {

namespace {

constexpr int kWindowWidth = 320;
constexpr int kWindowHeight = 640;
constexpr int kFormMinimumWidth = 300;
const QString kWindowTitle = QStringLiteral("vantrel Client");
const QString kFrameAutosaveName = QStringLiteral("Main Window");

}  // namespace

AppDelegate::AppDelegate(UserDefaults& defaults, const ControlApi& api, SecretStore* secrets)
    : defaults_(defaults), api_(api), secrets_(secrets) {}

AppDelegate::~AppDelegate() { tray_.reset(); }

void AppDelegate::applicationDidFinishLaunching() {
  auto form = std::make_unique<ContentView>(defaults_, api_, secrets_);
  form->LoadUserDefaults();

  auto window = std::make_unique<Window>(defaults_, kWindowWidth, kWindowHeight);
  window->setWindowTitle(kWindowTitle);
  window->center();
  window->setFrameAutosaveName(kFrameAutosaveName);

  form->setMinimumWidth(kFormMinimumWidth);
  content_view_ = form.get();
  window->setContentView(form.release());  // the window owns the form from here on
  window_ = std::move(window);
  window_->makeKeyAndOrderFront();
  if (StatusTray::Available()) {
    tray_ = std::make_unique<StatusTray>(*content_view_, [] { QCoreApplication::quit(); });
    tray_->show();
  }
  // Once the tray is there to say so.
  content_view_->RecoverSystemProxy();
}

void AppDelegate::applicationWillTerminate() {
  if (content_view_ != nullptr) {
    content_view_->StoreUserDefaults();
    content_view_->RestoreSystemProxy();
  }
}

}  // namespace vantrel::desktop

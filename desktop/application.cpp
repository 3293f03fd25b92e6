// RunApplication: wires the delegate to the QApplication's loop.
#include "application.hpp"

#include "app_delegate.hpp"
#include "window.hpp"

#include <QApplication>
#include <QKeySequence>
#include <QMetaObject>
#include <QShortcut>

namespace vantrel::desktop {

// Links quitting to the storing of the settings, queues the launch and blocks in the event loop.
// The launch is queued rather than called, so it runs inside exec(), after the quit connection is
// in place.
int RunApplication(AppDelegate& delegate) {
  QApplication::setQuitOnLastWindowClosed(
      delegate.applicationShouldTerminateAfterLastWindowClosed());
  const QMetaObject::Connection terminate = QObject::connect(
      qApp, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
  QMetaObject::invokeMethod(
      &delegate,
      [&delegate] {
        delegate.applicationDidFinishLaunching();
        // The window must exist by now: it becomes the shortcut's parent and deletes it.
        auto* quit = new QShortcut(QKeySequence::Quit, delegate.window());
        QObject::connect(quit, &QShortcut::activated, qApp, &QCoreApplication::quit);
      },
      Qt::QueuedConnection);
  const int code = QApplication::exec();
  QObject::disconnect(terminate);
  return code;
}

}  // namespace vantrel::desktop

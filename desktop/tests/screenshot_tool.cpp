// Shows the desktop window as a first launch would (default settings, inert control API) and
// saves a capture of it as PNG: vantrel-desktop-screenshot OUTPUT.png
// Run it on a real X display (desktop/screenshot.sh uses Xvfb with a window manager); the
// offscreen platform has no pixels to grab.
#include "app_delegate.hpp"
#include "fake_control_api.hpp"
#include "user_defaults.hpp"
#include "window.hpp"

#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <cstdio>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  const QString output = QString::fromLocal8Bit(argv[1]);

  // A fresh store: the capture never shows the settings of whoever runs it.
  QTemporaryDir dir;
  if (!dir.isValid()) {
    std::fprintf(stderr, "cannot make a temporary directory\n");
    return 1;
  }
  vantrel::desktop::UserDefaults defaults(dir.filePath("vantrel-desktop.conf"));
  vantrel::desktop::AppDelegate delegate(defaults, vantrel::desktop::testing::FakeControlApi());
  delegate.applicationDidFinishLaunching();
  vantrel::desktop::Window* window = delegate.window();

  int code = 1;
  QTimer poll;
  int attempts = 0;
  QObject::connect(&poll, &QTimer::timeout, &app, [&] {
    ++attempts;
    const bool exposed = window->windowHandle() != nullptr && window->windowHandle()->isExposed();
    if (!exposed && attempts < 500) {
      return;
    }
    poll.stop();
    // Let the exposed window paint once more before grabbing it from the screen.
    QTimer::singleShot(200, &app, [&] {
      // The frame too, where a window manager draws one.
      const QRect frame = window->frameGeometry();
      const QPixmap shot =
          window->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
      if (shot.isNull() || !shot.save(output, "PNG")) {
        std::fprintf(stderr, "cannot capture the window to %s\n", qPrintable(output));
      } else {
        std::printf("wrote %s (%dx%d)\n", qPrintable(output), shot.width(), shot.height());
        code = 0;
      }
      QApplication::quit();
    });
  });
  poll.start(10);
  QApplication::exec();
  return code;
}

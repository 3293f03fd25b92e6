// Window: placement, the saved position and the hosted content.
#include "window.hpp"

#include "user_defaults.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include <optional>

namespace vantrel::desktop {

namespace {

constexpr const char* kFrameKeyPrefix = "window_frame/";

// True when a window of `size` at `topLeft` would be at least partly on one of the screens.
bool OnSomeScreen(QPoint topLeft, QSize size) {
  const QRect frame(topLeft, size);
  for (const QScreen* screen : QGuiApplication::screens()) {
    if (screen->availableGeometry().intersects(frame)) {
      return true;
    }
  }
  return false;
}

}  // namespace

Window::Window(UserDefaults& defaults, int width, int height)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint),
      defaults_(defaults) {
  setFixedSize(width, height);
  connect(qApp, &QCoreApplication::aboutToQuit, this, &Window::SaveFrame);
}

QString Window::FrameKey(const QString& name) { return QLatin1String(kFrameKeyPrefix) + name; }

void Window::center() {
  const QScreen* target = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
  if (target == nullptr) {
    return;
  }
  QRect frame(QPoint(), frameGeometry().size());
  frame.moveCenter(target->availableGeometry().center());
  move(frame.topLeft());
}

void Window::setFrameAutosaveName(const QString& name) {
  autosave_name_ = name;
  const std::optional<QPoint> saved = defaults_.PointForKey(FrameKey(name));
  if (saved && OnSomeScreen(*saved, frameGeometry().size())) {
    move(*saved);
  }
}

void Window::setContentView(QWidget* content) {
  delete layout();
  auto* host = new QVBoxLayout(this);
  host->setContentsMargins(0, 0, 0, 0);
  host->addWidget(content, 0, Qt::AlignHCenter);
}

void Window::makeKeyAndOrderFront() {
  show();
  raise();
  activateWindow();
}

void Window::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  if (isVisible() && !autosave_name_.isEmpty()) {
    // Kept in memory while the user drags; put on disk when the window closes or at quit.
    defaults_.SetPoint(FrameKey(autosave_name_), pos());
  }
}

void Window::closeEvent(QCloseEvent* event) {
  SaveFrame();
  QWidget::closeEvent(event);
}

void Window::SaveFrame() {
  if (autosave_name_.isEmpty()) {
    return;
  }
  defaults_.SetPoint(FrameKey(autosave_name_), pos());
  defaults_.Synchronize();
}

}  // namespace vantrel::desktop

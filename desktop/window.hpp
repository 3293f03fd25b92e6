// A fixed-size top-level window whose position is remembered in the per-user store.
//
// center() places it in the middle of its screen; setFrameAutosaveName() then moves it to the
// position saved under that name, if there is one and it is still on a screen, and from then on
// saves the position whenever the window moves, is closed or the application quits.
#pragma once

#include <QString>
#include <QWidget>

namespace vantrel::desktop {

class UserDefaults;

class Window : public QWidget {
  Q_OBJECT

 public:
  // A titled, closable, minimizable window whose content area is `width` x `height` and cannot
  // be resized. `defaults` must outlive the window.
  Window(UserDefaults& defaults, int width, int height);

  void center();
  void setFrameAutosaveName(const QString& name);
  // Makes `content` the window's only content, centred.
  void setContentView(QWidget* content);
  // Shows the window in front and gives it the keyboard focus.
  void makeKeyAndOrderFront();

  // The store key of the saved position for `name`.
  static QString FrameKey(const QString& name);

 protected:
  void moveEvent(QMoveEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void SaveFrame();

  UserDefaults& defaults_;
  QString autosave_name_;
};

}  // namespace vantrel::desktop

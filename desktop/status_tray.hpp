// The system tray icon, where the desktop has a tray: its tooltip is the form's status line, its
// badge the client's state (green connected, amber connecting or reconnecting, red lost, grey
// stopped), its messages the form's notifications, and its menu starts or stops the client (the
// form's button, same label and same enabled state) and quits the application.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace vantrel::desktop {

class ContentView;

class StatusTray : public QObject {
  Q_OBJECT

 public:
  // Builds the icon and its menu for `form` (which must outlive it); `quit` runs on Quit.
  StatusTray(ContentView& form, std::function<void()> quit);
  ~StatusTray() override;

  // Whether the desktop has a tray to show the icon in.
  static bool Available();
  void show();

  QAction* startStopAction() const { return start_stop_; }
  QAction* quitAction() const { return quit_; }
  QString toolTip() const;
  // "connected", "reconnecting", "lost" or "stopped": the badge shown.
  QString badge() const { return badge_; }
  // The messages shown, oldest first.
  const QStringList& messages() const { return messages_; }

 private:
  void Refresh();
  void ShowMessage(const QString& message);

  ContentView& form_;
  QMenu* menu_ = nullptr;
  QAction* start_stop_ = nullptr;
  QAction* quit_ = nullptr;
  QSystemTrayIcon* icon_ = nullptr;
  QString badge_;
  QStringList messages_;
};

}  // namespace vantrel::desktop

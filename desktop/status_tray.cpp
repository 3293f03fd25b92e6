// StatusTray: the tray icon's menu follows the form.
#include "status_tray.hpp"

#include "content_view.hpp"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <functional>

namespace vantrel::desktop {

namespace {

const QString kQuit = QStringLiteral("Quit");

// A plain round badge: green while connected, grey otherwise.
QIcon Badge(bool connected) {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(connected ? QColor(0x2b, 0x8a, 0x3e) : QColor(0x86, 0x8e, 0x96));
  p.setPen(Qt::NoPen);
  p.drawEllipse(3, 3, 26, 26);
  return QIcon(pixmap);
}

}  // namespace

StatusTray::StatusTray(ContentView& form, std::function<void()> quit) : form_(form) {
  menu_ = new QMenu;
  startStop_ = menu_->addAction(QString());
  menu_->addSeparator();
  quit_ = menu_->addAction(kQuit);
  connect(startStop_, &QAction::triggered, &form_, &ContentView::onSubmit);
  connect(quit_, &QAction::triggered, this, [quit = std::move(quit)] { quit(); });
  icon_ = new QSystemTrayIcon(this);
  icon_->setContextMenu(menu_);
  connect(&form_, &ContentView::stateChanged, this, &StatusTray::Refresh);
  Refresh();
}

StatusTray::~StatusTray() { delete menu_; }

bool StatusTray::Available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void StatusTray::show() { icon_->show(); }

QString StatusTray::toolTip() const { return icon_->toolTip(); }

void StatusTray::Refresh() {
  startStop_->setText(form_.uiSubmitBtnLabel());
  startStop_->setEnabled(form_.uiEnableSubmitBtn());
  icon_->setToolTip(QStringLiteral("vantrel: ") + form_.statusLineText());
  icon_->setIcon(Badge(form_.clientStatus().state == ClientStatus::State::connected));
}

}  // namespace vantrel::desktop

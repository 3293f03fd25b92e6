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

const QString kMessageTitle = QStringLiteral("vantrel");
constexpr int kMessageMs = 10000;

// A plain round badge in the colour of the state.
QIcon Badge(const QColor& colour) {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(colour);
  p.setPen(Qt::NoPen);
  p.drawEllipse(3, 3, 26, 26);
  return QIcon(pixmap);
}

}  // namespace

StatusTray::StatusTray(ContentView& form, std::function<void()> quit) : form_(form) {
  menu_ = new QMenu;
  start_stop_ = menu_->addAction(QString());
  menu_->addSeparator();
  quit_ = menu_->addAction(kQuit);
  connect(start_stop_, &QAction::triggered, &form_, &ContentView::onSubmit);
  connect(quit_, &QAction::triggered, this, [quit = std::move(quit)] { quit(); });
  icon_ = new QSystemTrayIcon(this);
  icon_->setContextMenu(menu_);
  connect(&form_, &ContentView::stateChanged, this, &StatusTray::Refresh);
  connect(&form_, &ContentView::notified, this, &StatusTray::ShowMessage);
  form_.setTrayNotifies(true);
  Refresh();
}

StatusTray::~StatusTray() {
  form_.setTrayNotifies(false);
  delete menu_;
}

void StatusTray::ShowMessage(const QString& message) {
  messages_ << message;
  icon_->showMessage(kMessageTitle, message, QSystemTrayIcon::Information, kMessageMs);
}

bool StatusTray::Available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void StatusTray::show() { icon_->show(); }

QString StatusTray::toolTip() const { return icon_->toolTip(); }

void StatusTray::Refresh() {
  start_stop_->setText(form_.uiSubmitBtnLabel());
  start_stop_->setEnabled(form_.uiEnableSubmitBtn());
  icon_->setToolTip(QStringLiteral("vantrel: ") + form_.statusLineText());
  const ClientStatus& status = form_.clientStatus();
  QString badge = QStringLiteral("stopped");
  QColor colour(0x86, 0x8e, 0x96);
  if (status.state == ClientStatus::State::connected) {
    badge = QStringLiteral("connected");
    colour = QColor(0x2b, 0x8a, 0x3e);
  } else if (status.running()) {
    badge = QStringLiteral("reconnecting");
    colour = QColor(0xe6, 0x77, 0x00);
  } else if (status.lost) {
    badge = QStringLiteral("lost");
    colour = QColor(0xc9, 0x2a, 0x2a);
  }
  if (badge != badge_) {
    badge_ = badge;
    icon_->setIcon(Badge(colour));
  }
}

}  // namespace vantrel::desktop

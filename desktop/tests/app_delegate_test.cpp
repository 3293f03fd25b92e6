// The application shell: the window, the launch order, the remembered position and quitting.
#include "app_delegate.hpp"

#include "application.hpp"
#include "content_view.hpp"
#include "fake_control_api.hpp"
#include "user_defaults.hpp"
#include "window.hpp"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using vantrel::desktop::AppDelegate;
using vantrel::desktop::UserDefaults;
using vantrel::desktop::Window;
namespace fake = vantrel::desktop::testing;

namespace {

// Records the SOCKS5 field of a window at the moment it is first shown.
class ShowProbe : public QObject {
 public:
  QString socks5_at_show;
  bool shown = false;

  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* window = qobject_cast<Window*>(watched);
    if (window != nullptr && event->type() == QEvent::Show && !shown) {
      shown = true;
      socks5_at_show = window->findChild<QLineEdit*>("uiSocks5Addr")->text();
    }
    return false;
  }
};

// Centred on its screen, up to the window frame, which is not known before the window shows.
bool IsCentred(const QWidget& window) {
  const QPoint offset =
      window.frameGeometry().center() - window.screen()->availableGeometry().center();
  // The frame's extra size is the tolerance: a frame of 330 x 510 around a 320 x 480 window allows
  // an offset of 10 pixels across and 30 down.
  const QSize frame = window.frameGeometry().size() - window.size();
  return qAbs(offset.x()) <= frame.width() && qAbs(offset.y()) <= frame.height();
}

}  // namespace

class AppDelegateTest : public QObject {
  Q_OBJECT

 private slots:
  // Test mode points QStandardPaths at separate locations, away from the user's own settings.
  void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    fake::ResetFake();
  }

  void launchShowsTheFixedWindowCentred() {
    UserDefaults defaults(StorePath());
    AppDelegate delegate(defaults, fake::FakeControlApi());
    QVERIFY(delegate.window() == nullptr);
    QVERIFY(delegate.contentView() == nullptr);
    QVERIFY(delegate.applicationShouldTerminateAfterLastWindowClosed());

    delegate.applicationDidFinishLaunching();

    Window* window = delegate.window();
    QVERIFY(window != nullptr);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(window->windowTitle(), QString("vantrel Client"));
    QCOMPARE(window->size(), QSize(320, 640));
    QCOMPARE(window->minimumSize(), QSize(320, 640));
    QCOMPARE(window->maximumSize(), QSize(320, 640));
    QVERIFY(!(window->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(window->isAncestorOf(delegate.contentView()));
    QCOMPARE(delegate.contentView()->minimumWidth(), 300);
    QVERIFY(IsCentred(*window));
    QCOMPARE(fake::HandlesMade().size(), size_t{1});
  }

  void settingsAreLoadedBeforeTheWindowShows() {
    {
      UserDefaults earlier(StorePath());
      earlier.SetBool("has_preference", true);
      earlier.SetString("socks5_addr", "10.7.7.7:1");
      QVERIFY(earlier.Synchronize());
    }
    UserDefaults defaults(StorePath());
    AppDelegate delegate(defaults, fake::FakeControlApi());
    ShowProbe probe;
    qApp->installEventFilter(&probe);
    delegate.applicationDidFinishLaunching();
    qApp->removeEventFilter(&probe);

    QVERIFY(probe.shown);
    QCOMPARE(probe.socks5_at_show, QString("10.7.7.7:1"));
  }

  void positionIsRestoredOnTheNextLaunch_data() {
    QTest::addColumn<QPoint>("moved");
    QTest::addColumn<bool>("restored");
    QTest::newRow("on screen") << QPoint(40, 50) << true;
    // Relies on no test screen reaching 20000 pixels in both directions.
    QTest::newRow("off every screen") << QPoint(20000, 20000) << false;
  }

  void positionIsRestoredOnTheNextLaunch() {
    QFETCH(QPoint, moved);
    QFETCH(bool, restored);
    {
      // The first launch ends with this block, so the second can learn the position only from the
      // stored file.
      UserDefaults defaults(StorePath());
      AppDelegate first(defaults, fake::FakeControlApi());
      first.applicationDidFinishLaunching();
      QVERIFY(QTest::qWaitForWindowExposed(first.window()));
      first.window()->move(moved);
      // A window manager may apply a move late, so the position is polled before closing.
      QTRY_COMPARE(first.window()->pos(), moved);
      first.window()->close();
    }
    UserDefaults defaults(StorePath());
    AppDelegate second(defaults, fake::FakeControlApi());
    second.applicationDidFinishLaunching();
    QVERIFY(QTest::qWaitForWindowExposed(second.window()));
    if (restored) {
      QCOMPARE(second.window()->pos(), moved);
    } else {
      QVERIFY2(IsCentred(*second.window()), "a position off every screen is not restored");
    }
  }

  void closingTheWindowQuitsAndStoresWithoutStopping() {
    UserDefaults defaults(StorePath());
    AppDelegate delegate(defaults, fake::FakeControlApi());
    enum class Step { WaitForWindow, WaitForStop, Closed } step = Step::WaitForWindow;
    QTimer driver;
    // RunApplication blocks until the application quits, so the user's actions come from this
    // timer inside its event loop. Each tick does at most one step, and only once the form has
    // reached the state it needs.
    connect(&driver, &QTimer::timeout, this, [&] {
      if (step == Step::WaitForWindow && delegate.window() != nullptr &&
          delegate.window()->isVisible()) {
        delegate.window()->findChild<QLineEdit*>("uiSocks5Addr")->setText("127.0.0.1:4321");
        delegate.window()->findChild<QPushButton*>("submitButton")->click();
        step = Step::WaitForStop;
      } else if (step == Step::WaitForStop &&
                 delegate.contentView()->uiSubmitBtnLabel() == QString("Stop")) {
        step = Step::Closed;
        delegate.window()->close();
      }
    });
    driver.start(5);
    QTimer bound;  // ends the loop if the steps above never finish
    bound.setSingleShot(true);
    connect(&bound, &QTimer::timeout, qApp, [] { QCoreApplication::exit(1); });
    bound.start(20000);

    QCOMPARE(vantrel::desktop::RunApplication(delegate), 0);

    QVERIFY(step == Step::Closed);
    QVERIFY(fake::StopCalls().empty());
    UserDefaults stored(StorePath());
    QVERIFY(stored.BoolForKey("has_preference"));
    // The edited address must reach the file although the test itself never calls Synchronize.
    QCOMPARE(stored.StringForKey("socks5_addr"), std::optional<QString>("127.0.0.1:4321"));
    QVERIFY(stored.PointForKey(Window::FrameKey("Main Window")).has_value());
  }

 private:
  QString StorePath() const { return dir_->filePath("vantrel-desktop.conf"); }

  // Replacing or destroying the pointer removes the old directory and the store in it.
  std::unique_ptr<QTemporaryDir> dir_;
};

QTEST_MAIN(AppDelegateTest)
#include "app_delegate_test.moc"

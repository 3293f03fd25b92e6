// What the desktop shows of a running client: the status JSON read into the status line, the
// counters and the chart; the tray icon's menu; and the "Use as system proxy" toggle against a
// private gsettings backend (a key file in a temporary directory), never the user's settings.
#include "client_status.hpp"

#include "content_view.hpp"
#include "fake_control_api.hpp"
#include "status_tray.hpp"
#include "system_proxy.hpp"
#include "throughput_chart.hpp"
#include "user_defaults.hpp"

#include <QAction>
#include <QCheckBox>
#include <QDateTime>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace vantrel::desktop;
namespace fake = vantrel::desktop::testing;

namespace {

// A status document as StatusJsonWrapper gives it (the keys the desktop reads).
std::string Connected(qint64 since_ms, int open) {
  std::string conns;
  for (int i = 0; i < open; ++i) conns += std::string(i ? "," : "") + R"({"target":"t:1"})";
  return R"({"state":"connected","history":{"up":[0,5,10],"down":[0,100,2048]},)"
         R"("tunnels":[{"remote":"wss://vantrel.example.com/ws","up":true,"connected_since":)" +
         std::to_string(since_ms) + R"(}],"connections":[)" + conns + "]}";
}

}  // namespace

class StatusTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

  void init() {
    fake::ResetFake();
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    defaults_ = std::make_unique<UserDefaults>(dir_->filePath("vantrel-desktop.conf"));
  }

  void cleanup() {
    fake::ReleaseHeldCalls();
    view_.reset();
    defaults_.reset();
  }

  void statusJsonBecomesTheLineAndTheCounters() {
    const QDateTime since = QDateTime::currentDateTime().addSecs(-30);
    const QString time = since.toString(QStringLiteral("HH:mm:ss"));
    const struct {
      std::string json;
      QString line;
      QString counters;
    } cases[] = {
        {R"({"state":"stopped"})", "Stopped", ""},
        {R"({"state":"connecting"})", "Connecting...", ""},
        // The rates are the mean of the last five seconds (of fewer at the start).
        {Connected(since.toMSecsSinceEpoch(), 2), "Connected to vantrel.example.com since " + time,
         "2 connections, up 5 B/s, down 716 B/s"},
        {Connected(since.toMSecsSinceEpoch(), 1), "Connected to vantrel.example.com since " + time,
         "1 connection, up 5 B/s, down 716 B/s"},
        {R"({"state":"connected","history":{"up":[9000,0,1024,2048,0,2048,0],)"
         R"("down":[1,1,1,1,1,1,1048576]},"totals":{"bytes_up":5242880,"bytes_down":7},)"
         R"("tunnels":[{"remote":"ws://h/","up":true}],"connections":[]})",
         "Connected to h", "0 connections, up 1.0 KiB/s, down 204.8 KiB/s"},
        {R"({"state":"reconnecting","tunnels":[{"remote":"ws://h/","up":false,"connected_since":null}],)"
         R"("history":{"up":[],"down":[]},"connections":[]})",
         "Reconnecting...", "0 connections, up 0 B/s, down 0 B/s"},
        // The first tunnel that is down says which try is next, when, and why.
        {R"({"state":"reconnecting","tunnels":[{"remote":"ws://h/","up":true},)"
         R"({"remote":"ws://h/","up":false,"retry_attempt":3,"next_try":)" +
             std::to_string(since.toMSecsSinceEpoch()) +
             R"(,"last_error":"establishing connection error: refused"}],"connections":[]})",
         "Reconnecting, attempt 3 at " + time + ": establishing connection error: refused",
         "0 connections, up 0 B/s, down 0 B/s"},
        {R"({"state":"stopped","reason":"the vantrel server closed the tunnel","lost":true})",
         "Lost: the vantrel server closed the tunnel", ""},
        {R"({"state":"stopped","reason":"establishing connection error: 401","lost":false})",
         "Stopped: establishing connection error: 401", ""},
        {"not json", "Stopped", ""},
        {"", "Stopped", ""},
    };
    for (const auto& c : cases) {
      const ClientStatus status = ParseClientStatus(QByteArray::fromStdString(c.json));
      QCOMPARE(StatusLine(status), c.line);
      QCOMPARE(CountersLine(status), c.counters);
    }
    QCOMPARE(RateText(3.5 * 1024 * 1024), QString("3.5 MiB/s"));
    const ClientStatus totals = ParseClientStatus(QByteArray::fromStdString(cases[4].json));
    QCOMPARE(TotalsLine(totals), QString("total up 5.0 MiB, down 7 B"));
    QCOMPARE(TotalsLine(ParseClientStatus(R"({"state":"stopped"})")), QString());
  }

  void formShowsTheStatusUnderTheButtons() {
    MakeView();
    QCOMPARE(view_->statusLineText(), QString("Stopped"));
    QCOMPARE(view_->countersText(), QString());
    fake::SetFakeStatus(Connected(QDateTime::currentMSecsSinceEpoch(), 3));
    view_->RefreshStatus();
    QVERIFY(view_->statusLineText().startsWith("Connected to vantrel.example.com since "));
    QCOMPARE(view_->countersText(), QString("3 connections, up 5 B/s, down 716 B/s"));
    QCOMPARE(view_->chart()->up(), QVector<double>({0, 5, 10}));
    QCOMPARE(view_->chart()->down(), QVector<double>({0, 100, 2048}));
    // The scale is the peak of the window, in MiB/s.
    QCOMPARE(view_->chart()->scaleText(), QString("peak 0.00 MiB/s"));
    view_->chart()->setSeries({0, 3 * 1048576.0}, {1572864});
    QCOMPARE(view_->chart()->scaleText(), QString("peak 3.00 MiB/s"));
    // A change reaches the form without being asked for.
    fake::SetFakeStatus(R"({"state":"reconnecting","tunnels":[],"history":{},"connections":[]})");
    QTRY_COMPARE(view_->statusLineText(), QString("Reconnecting..."));
  }

  void trayMenuStartsStopsAndQuits() {
    MakeView();
    view_->config().setUiRemoteAddr(QStringLiteral("ws://127.0.0.1:1/"));
    int quits = 0;
    StatusTray tray(*view_, [&quits] { ++quits; });
    QCOMPARE(tray.startStopAction()->text(), QString("Start"));
    QVERIFY(tray.startStopAction()->isEnabled());
    QVERIFY(tray.toolTip().endsWith("Stopped"));

    fake::SetFakeStatus(Connected(QDateTime::currentMSecsSinceEpoch(), 0));
    tray.startStopAction()->trigger();
    QTRY_COMPARE(tray.startStopAction()->text(), QString("Stop"));
    QCOMPARE(fake::ConfigStartCalls().size(), std::size_t{1});
    QVERIFY(tray.toolTip().contains("Connected to vantrel.example.com"));

    fake::SetFakeStatus(R"({"state":"stopped"})");
    tray.startStopAction()->trigger();
    QTRY_COMPARE(tray.startStopAction()->text(), QString("Start"));
    QCOMPARE(fake::StopCalls().size(), std::size_t{1});
    tray.quitAction()->trigger();
    QCOMPARE(quits, 1);
  }

  void systemProxyToggleSetsAndRestoresGnomeSettings() {
    QTemporaryDir config;
    qputenv("GSETTINGS_BACKEND", "keyfile");
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    const auto restoreEnv = qScopeGuard([] {
      qputenv("GSETTINGS_BACKEND", "memory");
      qunsetenv("XDG_CONFIG_HOME");
    });
    SystemProxy probe;
    if (!probe.Available()) QSKIP("no org.gnome.system.proxy schema (gsettings-desktop-schemas)");
    Set("org.gnome.system.proxy", "mode", "'auto'");
    Set("org.gnome.system.proxy.socks", "host", "'old.example'");
    Set("org.gnome.system.proxy.socks", "port", "9050");

    MakeView();
    view_->config().setUiRemoteAddr(QStringLiteral("ws://127.0.0.1:1/"));
    view_->config().setUiSocks5Addr(QStringLiteral(":1080"));
    view_->config().setUiEnableHttpProxy(true);
    view_->config().setUiHttpAddr(QStringLiteral("[::1]:1086"));
    QCheckBox* toggle = view_->findChild<QCheckBox*>(QStringLiteral("uiUseSystemProxy"));
    QVERIFY(toggle != nullptr);
    QVERIFY(!toggle->isHidden());
    QVERIFY(!toggle->isEnabled());  // nothing to point the desktop at before a start

    view_->onSubmit();
    QTRY_COMPARE(view_->uiSubmitBtnLabel(), QString("Stop"));
    QVERIFY(toggle->isEnabled());
    toggle->click();
    QCOMPARE(Get("org.gnome.system.proxy", "mode"), QString("'manual'"));
    QCOMPARE(Get("org.gnome.system.proxy.socks", "host"), QString("'127.0.0.1'"));
    QCOMPARE(Get("org.gnome.system.proxy.socks", "port"), QString("1080"));
    QCOMPARE(Get("org.gnome.system.proxy.http", "host"), QString("'::1'"));
    QCOMPARE(Get("org.gnome.system.proxy.https", "port"), QString("1086"));

    // Off by hand: what was there comes back.
    toggle->click();
    QCOMPARE(Get("org.gnome.system.proxy", "mode"), QString("'auto'"));
    QCOMPARE(Get("org.gnome.system.proxy.socks", "host"), QString("'old.example'"));
    QCOMPARE(Get("org.gnome.system.proxy.socks", "port"), QString("9050"));

    // On again, then the client stops: restored too.
    toggle->click();
    QCOMPARE(Get("org.gnome.system.proxy", "mode"), QString("'manual'"));
    view_->onSubmit();
    QTRY_COMPARE(view_->uiSubmitBtnLabel(), QString("Start"));
    QCOMPARE(Get("org.gnome.system.proxy", "mode"), QString("'auto'"));
    QCOMPARE(Get("org.gnome.system.proxy.socks", "host"), QString("'old.example'"));
    QVERIFY(!toggle->isChecked());
  }

  // A client that ends on its own while the form shows it running: the form unlocks, and one
  // notification says why, in the tray where there is one, else in an alert.
  void aLossIsNotifiedOnce_data() {
    QTest::addColumn<bool>("withTray");
    QTest::newRow("tray") << true;
    QTest::newRow("no tray") << false;
  }
  void aLossIsNotifiedOnce() {
    QFETCH(bool, withTray);
    const std::string kLost =
        R"({"state":"stopped","reason":"error websocket read: reset","lost":true})";
    MakeView();
    std::unique_ptr<StatusTray> tray;
    if (withTray) tray = std::make_unique<StatusTray>(*view_, [] {});
    QSignalSpy notified(view_.get(), &ContentView::notified);
    view_->onSubmit();
    QTRY_COMPARE(view_->uiSubmitBtnLabel(), QString("Stop"));
    QVERIFY(notified.isEmpty());

    fake::SetFakeStatus(kLost);
    QTRY_COMPARE(view_->uiSubmitBtnLabel(), QString("Start"));
    QCOMPARE(view_->statusLineText(), QString("Lost: error websocket read: reset"));
    QVERIFY(view_->findChild<QLineEdit*>("uiSocks5Addr")->isEnabled());
    QCOMPARE(notified.size(), 1);
    QCOMPARE(notified.front().front().toString(), view_->statusLineText());
    if (withTray) {
      QCOMPARE(tray->messages(), QStringList({"Lost: error websocket read: reset"}));
      QCOMPARE(tray->badge(), QString("lost"));
      QVERIFY(!view_->showingAlert());
    } else {
      QVERIFY(view_->showingAlert());
      QCOMPARE(view_->alertMessage(), view_->statusLineText());
    }
    // Later news of the same end says nothing more.
    fake::SetFakeStatus(kLost);
    view_->RefreshStatus();
    QCOMPARE(notified.size(), 1);
  }

  void networkPreferencesAndSystemProxyAreHiddenWithoutTools() {
    QTemporaryDir empty;
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", empty.path().toUtf8());
    MakeView();
    qputenv("PATH", path);
    QVERIFY(view_->findChild<QPushButton*>("networkPreferencesButton")->isHidden());
    QVERIFY(view_->findChild<QCheckBox*>("uiUseSystemProxy")->isHidden());
  }

  void systemProxyToggleIsHiddenWithoutGsettings() {
    QTemporaryDir empty;
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", empty.path().toUtf8());
    MakeView();
    qputenv("PATH", path);
    QCheckBox* toggle = view_->findChild<QCheckBox*>(QStringLiteral("uiUseSystemProxy"));
    QVERIFY(toggle != nullptr);
    QVERIFY(toggle->isHidden());
  }

 private:
  void MakeView() {
    view_ = std::make_unique<ContentView>(*defaults_, fake::FakeControlApi());
    view_->show();
    QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
  }

  static QString Get(const char* schema, const char* key) {
    return SystemProxy::RunGsettings({"get", schema, key}).value_or("<failed>");
  }
  static void Set(const char* schema, const char* key, const char* value) {
    QVERIFY(SystemProxy::RunGsettings({"set", schema, key, value}).has_value());
  }

  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<UserDefaults> defaults_;
  std::unique_ptr<ContentView> view_;
};

QTEST_MAIN(StatusTest)
#include "status_test.moc"

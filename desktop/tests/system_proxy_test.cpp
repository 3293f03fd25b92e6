// "Use as system proxy" gives back what it changed: against a private GSettings key file and a
// temporary KDE config folder (never the user's own settings), with the user's values not the
// defaults, after untick, stop, quit, and after the program is killed and starts again.
#include "system_proxy.hpp"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <map>
#include <memory>

#include "app_delegate.hpp"
#include "content_view.hpp"
#include "fake_control_api.hpp"
#include "user_defaults.hpp"

using namespace vantrel::desktop;
namespace fake = vantrel::desktop::testing;

namespace {

constexpr int kProcessLimitMs = 10000;

// Each GNOME key the toggle changes, holding a value of the user's that no default has.
const std::pair<const char*, const char*> kGnomeUserValues[] = {
    {"org.gnome.system.proxy mode", "'auto'"},
    {"org.gnome.system.proxy autoconfig-url", "'http://pac.example/proxy.pac'"},
    {"org.gnome.system.proxy ignore-hosts", "['localhost', '.corp.example']"},
    {"org.gnome.system.proxy.socks host", "'127.0.0.9'"},
    {"org.gnome.system.proxy.socks port", "26555"},
    {"org.gnome.system.proxy.http host", "'old.example'"},
    {"org.gnome.system.proxy.http port", "3128"},
    {"org.gnome.system.proxy.https host", "'secure.example'"},
    {"org.gnome.system.proxy.https port", "3129"},
};

// The user's own KDE proxy settings: a PAC file, some keys missing, another group beside.
const char kKdeUserFile[] =
    "[Other]\nkeep=me\n\n[Proxy Settings]\nNoProxyFor=.corp.example\nProxy Config "
    "Script=http://pac.example/proxy.pac\nProxyType=2\nhttpProxy=http://old.example 3128\n";
const char* const kKdeKeys[] = {"ProxyType",  "socksProxy",          "httpProxy",
                                "httpsProxy", "Proxy Config Script", "NoProxyFor"};

}  // namespace

class SystemProxyTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

  void init() {
    fake::ResetFake();
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    qputenv("XDG_CONFIG_HOME", dir_->filePath("config").toUtf8());
    qputenv("XDG_STATE_HOME", dir_->filePath("state").toUtf8());
    qunsetenv("XDG_CURRENT_DESKTOP");
    qputenv("GSETTINGS_BACKEND", "keyfile");
    defaults_ = std::make_unique<UserDefaults>(dir_->filePath("vantrel-desktop.conf"));
  }

  void cleanup() {
    defaults_.reset();
    qputenv("GSETTINGS_BACKEND", "memory");
    qunsetenv("XDG_CURRENT_DESKTOP");
    dir_.reset();
  }

  // Untick, stop and quit each put back exactly what the user had.
  void gnomeValuesComeBackExactly() {
    if (!Prepare("gnome")) QSKIP("no gsettings with the GNOME proxy schema");
    const auto before = Snapshot("gnome");
    AppDelegate delegate(*defaults_, fake::FakeControlApi());
    delegate.applicationDidFinishLaunching();
    ContentView* view = delegate.contentView();
    view->config().setUiSocks5Addr(QStringLiteral(":1080"));
    view->config().setUiEnableHttpProxy(true);
    view->config().setUiHttpAddr(QStringLiteral("[::1]:1086"));
    view->config().setUiBypass(QStringLiteral("a.example, 10.0.0.0/8"));
    auto* toggle = view->findChild<QCheckBox*>(QStringLiteral("uiUseSystemProxy"));
    QVERIFY(!toggle->isHidden());
    view->onSubmit();
    QTRY_COMPARE(view->uiSubmitBtnLabel(), QString("Stop"));

    toggle->click();
    const auto inUse = Snapshot("gnome");
    QCOMPARE(inUse.at("org.gnome.system.proxy mode"), QString("'manual'"));
    QCOMPARE(inUse.at("org.gnome.system.proxy.socks host"), QString("'127.0.0.1'"));
    QCOMPARE(inUse.at("org.gnome.system.proxy.socks port"), QString("1080"));
    QCOMPARE(inUse.at("org.gnome.system.proxy.https host"), QString("'::1'"));
    QCOMPARE(inUse.at("org.gnome.system.proxy.http port"), QString("1086"));
    QCOMPARE(inUse.at("org.gnome.system.proxy autoconfig-url"), QString("''"));
    QCOMPARE(inUse.at("org.gnome.system.proxy ignore-hosts"),
             QString("['localhost', '127.0.0.0/8', '::1', 'a.example', '10.0.0.0/8']"));
    QVERIFY(QFile::exists(SystemProxy::StandardStateFile()));

    toggle->click();  // untick
    QCOMPARE(Snapshot("gnome"), before);
    QVERIFY(!QFile::exists(SystemProxy::StandardStateFile()));

    toggle->click();
    QCOMPARE(Snapshot("gnome").at("org.gnome.system.proxy mode"), QString("'manual'"));
    view->onSubmit();  // stop
    QTRY_COMPARE(view->uiSubmitBtnLabel(), QString("Start"));
    QCOMPARE(Snapshot("gnome"), before);
    QVERIFY(!toggle->isChecked());

    view->onSubmit();
    QTRY_COMPARE(view->uiSubmitBtnLabel(), QString("Stop"));
    toggle->click();
    QCOMPARE(Snapshot("gnome").at("org.gnome.system.proxy mode"), QString("'manual'"));
    delegate.applicationWillTerminate();  // quit
    QCOMPARE(Snapshot("gnome"), before);
    QVERIFY(!QFile::exists(SystemProxy::StandardStateFile()));
  }

  // KDE: kioslaverc's proxy keys, the missing ones removed again, the other groups untouched.
  void kdeValuesComeBackExactly() {
    if (!Prepare("kde")) QSKIP("no kwriteconfig5 or kwriteconfig6 (package libkf5config-bin)");
    const auto before = Snapshot("kde");
    SystemProxy proxy;
    QCOMPARE(proxy.desktop(), SystemProxy::Desktop::kde);
    QVERIFY(proxy.Use(QStringLiteral(":1080"), QStringLiteral("[::1]:1086"),
                      {QStringLiteral("a.example")}));
    const auto inUse = Snapshot("kde");
    QCOMPARE(inUse.at("ProxyType"), QString("1"));
    QCOMPARE(inUse.at("socksProxy"), QString("socks://127.0.0.1 1080"));
    QCOMPARE(inUse.at("httpProxy"), QString("http://[::1] 1086"));
    QCOMPARE(inUse.at("httpsProxy"), QString("http://[::1] 1086"));
    QCOMPARE(inUse.at("NoProxyFor"), QString("localhost,127.0.0.0/8,::1,a.example"));
    QCOMPARE(inUse.at("Proxy Config Script"), QString("<none>"));

    QVERIFY(proxy.Restore());
    QCOMPARE(Snapshot("kde"), before);
    QCOMPARE(KdeRead("Other", "keep"), QString("me"));
    QVERIFY(!QFile::exists(proxy.stateFile()));
  }

  // A killed client leaves the desktop pointed at it; the next start puts the user's values
  // back, says so once, and removes the file.
  void valuesComeBackAfterAKill_data() {
    QTest::addColumn<QString>("desktop");
    QTest::newRow("gnome") << QString("gnome");
    QTest::newRow("kde") << QString("kde");
  }
  void valuesComeBackAfterAKill() {
    QFETCH(QString, desktop);
    if (!Prepare(desktop)) QSKIP("the desktop's settings tools are not installed");
    const auto before = Snapshot(desktop);

    QProcess holder;
    holder.start(QStringLiteral(VANTREL_SYSTEM_PROXY_HOLDER),
                 {QStringLiteral("127.0.0.1:1080"), QStringLiteral("127.0.0.1:1086")});
    QVERIFY(holder.waitForStarted(kProcessLimitMs));
    QByteArray said;
    while (!said.contains("in use\n") && holder.waitForReadyRead(kProcessLimitMs)) {
      said += holder.readAllStandardOutput();
    }
    QVERIFY2(said.contains("in use"), holder.readAllStandardError().constData());
    QVERIFY(Snapshot(desktop) != before);
    holder.kill();  // SIGKILL: nothing of it runs any more
    QVERIFY(holder.waitForFinished(kProcessLimitMs));
    QVERIFY(Snapshot(desktop) != before);
    QVERIFY(QFile::exists(SystemProxy::StandardStateFile()));

    {
      AppDelegate next(*defaults_, fake::FakeControlApi());
      next.applicationDidFinishLaunching();
      QCOMPARE(Snapshot(desktop), before);
      QVERIFY(!QFile::exists(SystemProxy::StandardStateFile()));
      // Without a tray the notice is an alert.
      QVERIFY(next.contentView()->showingAlert());
      QVERIFY2(next.contentView()->alertMessage().contains("put back"),
               qPrintable(next.contentView()->alertMessage()));
    }
    // Once: the start after that has nothing to say.
    AppDelegate after(*defaults_, fake::FakeControlApi());
    after.applicationDidFinishLaunching();
    QVERIFY(!after.contentView()->showingAlert());
    QCOMPARE(Snapshot(desktop), before);
  }

  // A second instance while the first one holds the settings takes nothing of them.
  void aRunningInstanceKeepsItsValues() {
    if (!Prepare("gnome")) QSKIP("no gsettings with the GNOME proxy schema");
    const auto before = Snapshot("gnome");
    SystemProxy first;
    QVERIFY(first.Use(QStringLiteral("127.0.0.1:1080"), QString()));
    SystemProxy second;
    QVERIFY(!second.RecoverLeftover());
    QVERIFY(!second.Use(QStringLiteral("127.0.0.1:2080"), QString()));
    QCOMPARE(Snapshot("gnome").at("org.gnome.system.proxy.socks port"), QString("1080"));
    QVERIFY(first.Restore());
    QCOMPARE(Snapshot("gnome"), before);
  }

 private:
  // Sets the user's own values for `desktop`; false when its tools are missing.
  bool Prepare(const QString& desktop) {
    if (desktop == QLatin1String("kde")) {
      if (KdeTool("kwriteconfig").isEmpty()) return false;
      qputenv("XDG_CURRENT_DESKTOP", "KDE");
      QDir().mkpath(dir_->filePath("config"));
      QFile file(dir_->filePath("config/kioslaverc"));
      if (!file.open(QIODevice::WriteOnly)) return false;
      file.write(kKdeUserFile);
      return true;
    }
    if (!SystemProxy().Available()) return false;
    for (const auto& [where, value] : kGnomeUserValues) {
      const QStringList parts = QString::fromLatin1(where).split(QLatin1Char(' '));
      if (!SystemProxy::RunGsettings({"set", parts[0], parts[1], value})) return false;
    }
    return true;
  }

  // Every value the toggle changes, as the desktop's own tool reads it.
  std::map<QString, QString> Snapshot(const QString& desktop) const {
    std::map<QString, QString> values;
    if (desktop == QLatin1String("kde")) {
      QFile file(dir_->filePath("config/kioslaverc"));
      file.open(QIODevice::ReadOnly);
      const QString text = QString::fromUtf8(file.readAll());
      for (const char* key : kKdeKeys) {
        // A key that is not there reads as "<none>", one that is empty as "".
        const bool present =
            text.contains(QLatin1Char('\n') + QLatin1String(key) + QLatin1Char('='));
        values[QLatin1String(key)] =
            present ? KdeRead("Proxy Settings", key) : QStringLiteral("<none>");
      }
      return values;
    }
    for (const auto& [where, value] : kGnomeUserValues) {
      const QStringList parts = QString::fromLatin1(where).split(QLatin1Char(' '));
      values[QLatin1String(where)] =
          SystemProxy::RunGsettings({"get", parts[0], parts[1]}).value_or("<failed>");
    }
    return values;
  }

  static QString KdeTool(const char* name) {
    for (const char* version : {"6", "5"}) {
      const QString path =
          QStandardPaths::findExecutable(QLatin1String(name) + QLatin1String(version));
      if (!path.isEmpty()) return path;
    }
    return QString();
  }

  static QString KdeRead(const char* group, const char* key) {
    return SystemProxy::RunTool(KdeTool("kreadconfig"),
                                {"--file", "kioslaverc", "--group", group, "--key", key})
        .value_or("<failed>");
  }

  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<UserDefaults> defaults_;
};

QTEST_MAIN(SystemProxyTest)
#include "system_proxy_test.moc"

// Which tool opens the proxy settings, per desktop and installed tools.
#include "proxy_settings.hpp"

#include <QTest>

using vantrel::desktop::ProxySettingsCommand;
using vantrel::desktop::ProxySettingsCommandFor;

// Checks the choice of settings tool with a data table: each row gives a desktop name, the
// installed tools and the expected command, and the test body runs once per row. A lookup lambda
// replaces the real search for programs, so results do not depend on the machine. Declaring the
// optional as a metatype lets it travel through the table's columns.
Q_DECLARE_METATYPE(std::optional<ProxySettingsCommand>)

class ProxySettingsTest : public QObject {
  Q_OBJECT

 private slots:
  void command_data() {
    QTest::addColumn<QString>("desktop");
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<std::optional<ProxySettingsCommand>>("expected");

    const QStringList all{"gnome-control-center", "kcmshell6", "kcmshell5"};
    const auto gnome = ProxySettingsCommand{"/usr/bin/gnome-control-center", {"network"}};
    const auto plasma6 = ProxySettingsCommand{"/usr/bin/kcmshell6", {"proxy"}};
    const auto plasma5 = ProxySettingsCommand{"/usr/bin/kcmshell5", {"proxy"}};
    using Expected = std::optional<ProxySettingsCommand>;

    QTest::newRow("GNOME") << "GNOME" << all << Expected(gnome);
    // The desktop value may be a colon-separated list; one known name in it is enough.
    QTest::newRow("GNOME among others") << "ubuntu:GNOME" << all << Expected(gnome);
    QTest::newRow("Unity") << "Unity" << all << Expected(gnome);
    QTest::newRow("KDE prefers Plasma 6") << "KDE" << all << Expected(plasma6);
    QTest::newRow("KDE with Plasma 5 only") << "KDE" << QStringList{"kcmshell5"}
                                            << Expected(plasma5);
    QTest::newRow("KDE name in any case") << "kde" << all << Expected(plasma6);
    // The desktop's preferred tool is absent, so another desktop's tool is expected rather than
    // nothing.
    QTest::newRow("GNOME without its tool falls back")
        << "GNOME" << QStringList{"kcmshell5"} << Expected(plasma5);
    QTest::newRow("unknown desktop takes the first installed tool")
        << "XFCE" << QStringList{"kcmshell6", "kcmshell5"} << Expected(plasma6);
    QTest::newRow("no desktop set") << "" << QStringList{"gnome-control-center"}
                                    << Expected(gnome);
    QTest::newRow("no tool installed") << "GNOME" << QStringList() << Expected();
  }

  void command() {
    QFETCH(QString, desktop);
    QFETCH(QStringList, installed);
    QFETCH(std::optional<ProxySettingsCommand>, expected);
    // Maps an installed name to a path, such as "kcmshell5" to "/usr/bin/kcmshell5", and gives an
    // empty string for the others.
    const auto find = [&](const QString& name) {
      return installed.contains(name) ? "/usr/bin/" + name : QString();
    };
    QCOMPARE(ProxySettingsCommandFor(desktop, find), expected);
  }
};

QTEST_GUILESS_MAIN(ProxySettingsTest)
#include "proxy_settings_test.moc"

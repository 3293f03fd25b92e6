// Settings model: defaults, the load rules and what a store writes.
#include "configs.hpp"

#include "user_defaults.hpp"

#include <QFile>
#include <QMetaProperty>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using vantrel::desktop::Configs;
using vantrel::desktop::UserDefaults;

namespace {

// Every property of `config` by name.
QVariantMap PropertiesOf(const Configs& config) {
  QVariantMap all;
  const QMetaObject* meta = config.metaObject();
  // Starting at propertyOffset() leaves out objectName, which QObject itself declares. A property
  // added to Configs lands in this map by itself, so the whole-map comparisons fail until
  // kDefaults lists it too.
  for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
    all.insert(QString::fromLatin1(meta->property(i).name()), meta->property(i).read(&config));
  }
  return all;
}

// setProperty() returns false for a name that is not a declared property, so a mistyped name in a
// table is reported. QVERIFY2 returns from this helper only: the calling test is marked failed but
// runs on.
void Apply(Configs& config, const QVariantMap& properties) {
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    QVERIFY2(config.setProperty(it.key().toLatin1().constData(), it.value()),
             qPrintable(it.key()));
  }
}

// `base` is taken by value, so the caller's map stays as it was. On a shared key `over` wins: {a:
// 1, b: 2} merged with {b: 3} gives {a: 1, b: 3}.
QVariantMap Merged(QVariantMap base, const QVariantMap& over) {
  for (auto it = over.begin(); it != over.end(); ++it) {
    base.insert(it.key(), it.value());
  }
  return base;
}

// A store written by an earlier run that kept the default switches, plus `extra`.
QVariantMap EarlierRun(const QVariantMap& extra = {}) {
  // The VPN switches are spelled out because a missing one is read as false once the marker is
  // set. Without them each row would also have to list uiVPNForceLogout and uiVPNHostEncrypt as
  // changed. A row can still override them through `extra`.
  return Merged({{"has_preference", true},
                 {"vpn_enable", false},
                 {"vpn_force_logout", true},
                 {"vpn_host_encrypt", true}},
                extra);
}

// The keys are looked up as text by setProperty(), so they must match the declared property names
// letter for letter, uiSkipTSLerify included.
const QVariantMap kDefaults{
    {"uiSocks5Addr", "127.0.0.1:1080"},
    {"uiRemoteAddr", "ws://127.0.0.1:1088/"},
    {"uiConnectionKey", ""},
    {"uiHttpAddr", "127.0.0.1:1086"},
    {"uiEnableHttpProxy", false},
    {"uiSkipTSLerify", false},
    // No gateway by default, so no VPN: Start works with the defaults.
    {"uiVPNEnable", false},
    {"uiVPNForceLogout", true},
    {"uiVPNHostEncrypt", true},
    {"uiVPNHost", ""},
    {"uiVPNUsername", ""},
    {"uiVPNPassword", ""},
    // The fast settings, and a window left open survives a server restart.
    {"uiReconnect", true},
    {"uiTunnels", 4},
    {"uiEarlyReply", true},
    {"uiBypass", ""},
    {"uiProxyUser", ""},
    {"uiProxyPassword", ""},
    {"uiStatusAddr", ""},
};

}  // namespace

// Qt Test runs the private slots in turn, with init() before each test and before each row of
// load_data(). No row therefore sees a file that an earlier one wrote.
class ConfigsTest : public QObject {
  Q_OBJECT

 private slots:
  // Test mode moves the QStandardPaths locations away from the user's own, so code that asks for
  // them does not touch real settings.
  void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
  }

  void newConfigsHaveTheDefaults() { QCOMPARE(PropertiesOf(Configs()), kDefaults); }

  void everyChangeNotifies() {
    Configs config;
    int notified = 0;
    connect(&config, &Configs::changed, this, [&] { ++notified; });
    // All three values differ from the defaults, so each set must give one notice. A value equal
    // to the default would leave the count short.
    Apply(config, {{"uiSocks5Addr", "x"}, {"uiVPNEnable", true}, {"uiVPNPassword", "p"}});
    QCOMPARE(notified, 3);
    config.setUiSocks5Addr("x");  // no change, no notice
    QCOMPARE(notified, 3);
  }

  void load_data() {
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<QVariantMap>("before");
    QTest::addColumn<QVariantMap>("changed");  // the properties that differ from `before`

    // With no file there is no has_preference marker either, and the load leaves the settings
    // alone.
    QTest::newRow("empty store keeps every default") << QVariantMap() << QVariantMap()
                                                     << QVariantMap();
    QTest::newRow("marker false ignores the stored values")
        << QVariantMap{{"has_preference", false},
                       {"socks5_addr", "10.1.1.1:1"},
                       {"vpn_enable", false}}
        << QVariantMap() << QVariantMap();
    QTest::newRow("values without marker are ignored")
        << QVariantMap{{"remote_addr", "ws://10.1.1.1/"}} << QVariantMap() << QVariantMap();
    // uiVPNEnable and uiEnableHttpProxy are false by default and so do not appear as changed.
    // uiReconnect and uiEarlyReply are missing from the store as well, yet are expected to stay
    // true.
    QTest::newRow("marker without vpn_enable reads every missing bool as false")
        << QVariantMap{{"has_preference", true}} << QVariantMap()
        << QVariantMap{{"uiVPNForceLogout", false},
                       {"uiVPNHostEncrypt", false}};
    // vpn_force_logout is stored as true, which is already the default, so it is absent from the
    // expected changes.
    QTest::newRow("every stored key is read")
        << QVariantMap{{"has_preference", true},
                       {"socks5_addr", "10.0.0.1:7000"},
                       {"remote_addr", "wss://server.example/ws"},
                       {"http_addr", "10.0.0.1:7001"},
                       {"enable_http_proxy", true},
                       {"vpn_enable", true},
                       {"vpn_force_logout", true},
                       {"vpn_host_encrypt", false},
                       {"vpn_host", "gw.example"},
                       {"vpn_username", "bob"}}
        << QVariantMap()
        << QVariantMap{{"uiSocks5Addr", "10.0.0.1:7000"},
                       {"uiRemoteAddr", "wss://server.example/ws"},
                       {"uiHttpAddr", "10.0.0.1:7001"},
                       {"uiEnableHttpProxy", true},
                       {"uiVPNEnable", true},
                       {"uiVPNHostEncrypt", false},
                       {"uiVPNHost", "gw.example"},
                       {"uiVPNUsername", "bob"}};
    QTest::newRow("remote address of three spaces keeps the default")
        << EarlierRun({{"remote_addr", "   "}}) << QVariantMap() << QVariantMap();
    // Blankness decides only whether the value is taken; the text itself arrives with its leading
    // space.
    QTest::newRow("remote address with a leading space is taken untrimmed")
        << EarlierRun({{"remote_addr", " ws://10.0.0.2:9/"}}) << QVariantMap()
        << QVariantMap{{"uiRemoteAddr", " ws://10.0.0.2:9/"}};
    // The current name is set to "alice" first, so keeping it can be told apart from falling back
    // to the empty default.
    QTest::newRow("empty user name leaves the current one")
        << EarlierRun({{"vpn_username", ""}}) << QVariantMap{{"uiVPNUsername", "alice"}}
        << QVariantMap();
    // The characters are a tab, an ideographic space (U+3000), a no-break space (U+00A0), a plain
    // space and a thin space (U+2009). Both settings must keep their defaults.
    QTest::newRow("tabs and Unicode space separators are blank")
        << EarlierRun({{"socks5_addr", QString::fromUtf16(u"\t\u3000\u00a0 \u2009")},
                       {"vpn_host", "\t"}})
        << QVariantMap() << QVariantMap();
    QTest::newRow("a line feed is not blank")
        << EarlierRun({{"http_addr", "\n"}}) << QVariantMap()
        << QVariantMap{{"uiHttpAddr", "\n"}};
    // Both values differ from their defaults, so a load that reset them would show up here.
    QTest::newRow("password and TLS switch are not touched")
        << EarlierRun() << QVariantMap{{"uiSkipTSLerify", true}, {"uiVPNPassword", "pw"}}
        << QVariantMap();
    QTest::newRow("a file from before the advanced settings keeps their defaults")
        << EarlierRun({{"socks5_addr", "10.0.0.1:7000"}}) << QVariantMap()
        << QVariantMap{{"uiSocks5Addr", "10.0.0.1:7000"}};
    // The tunnel count is stored as the text "1" and must come back as the integer 1. The proxy
    // password set beforehand has no key in the store and has to survive.
    QTest::newRow("stored advanced settings keep what they hold")
        << EarlierRun({{"reconnect", false},
                       {"tunnels", "1"},
                       {"early_reply", false},
                       {"bypass", ".corp.example, 10.0.0.0/8"},
                       {"proxy_user", "me"},
                       {"status_addr", "127.0.0.1:1090"}})
        << QVariantMap{{"uiProxyPassword", "pw"}}
        << QVariantMap{{"uiReconnect", false},
                       {"uiTunnels", 1},
                       {"uiEarlyReply", false},
                       {"uiBypass", ".corp.example, 10.0.0.0/8"},
                       {"uiProxyUser", "me"},
                       {"uiStatusAddr", "127.0.0.1:1090"}};
    // Here an empty text is a value of its own, unlike the blank addresses and VPN user name
    // above. Starting from non-empty values proves that the load overwrites them.
    QTest::newRow("stored empty routes, user and status address are off, not the default")
        << EarlierRun({{"bypass", ""}, {"proxy_user", ""}, {"status_addr", ""}})
        << QVariantMap{{"uiBypass", "x"}, {"uiProxyUser", "y"}, {"uiStatusAddr", ":1"}}
        << QVariantMap{{"uiBypass", ""}, {"uiProxyUser", ""}, {"uiStatusAddr", ""}};
    // Starting at 2 shows that the current count is kept and not replaced by the default of 4.
    QTest::newRow("a tunnel count that is no number keeps the current one")
        << EarlierRun({{"tunnels", "many"}}) << QVariantMap{{"uiTunnels", 2}} << QVariantMap();
  }

  void load() {
    QFETCH(QVariantMap, stored);
    QFETCH(QVariantMap, before);
    QFETCH(QVariantMap, changed);
    {
      // The writer lives in its own block, so it is gone before a second UserDefaults opens the
      // same path.
      UserDefaults writer(StorePath());
      for (auto it = stored.begin(); it != stored.end(); ++it) {
        // The variant's type picks the setter, so a row must give switches as bool; everything
        // else is written as text.
        if (it.value().typeId() == QMetaType::Bool) {
          writer.SetBool(it.key(), it.value().toBool());
        } else {
          writer.SetString(it.key(), it.value().toString());
        }
      }
      QVERIFY(writer.Synchronize());
    }
    UserDefaults defaults(StorePath());
    Configs config;
    Apply(config, before);

    vantrel::desktop::LoadConfigs(defaults, config);

    // The expectation is built in layers: defaults, then `before`, then `changed`. For the row
    // with "many" tunnels that is 4, then 2, then no change, so 2.
    QCOMPARE(PropertiesOf(config), Merged(Merged(kDefaults, before), changed));
  }

  void storeWritesEverySettingButPasswordKeyAndTlsSwitch() {
    // Except for uiVPNEnable and uiVPNHostEncrypt, each value differs from its default, so a
    // setting that is not stored shows after the reload. The leading space, the commas and the
    // non-ASCII name check that the text survives the INI format.
    const QVariantMap edited{
        {"uiSocks5Addr", " 10.9.9.9:1"},
        {"uiRemoteAddr", "wss://x.example/a, b"},
        {"uiConnectionKey", "s3cret-key"},
        {"uiHttpAddr", "10.9.9.9:2"},
        {"uiEnableHttpProxy", true},
        {"uiSkipTSLerify", true},
        {"uiVPNEnable", false},
        {"uiVPNForceLogout", false},
        {"uiVPNHostEncrypt", true},
        {"uiVPNHost", "gw.example"},
        {"uiVPNUsername", QString::fromUtf16(u"J\u00fcrgen \u674e")},
        {"uiVPNPassword", "s3cret-pw"},
        {"uiReconnect", false},
        {"uiTunnels", 7},
        {"uiEarlyReply", false},
        {"uiBypass", "a.example,10.0.0.0/8"},
        {"uiProxyUser", "app"},
        {"uiProxyPassword", "s3cret-proxy-pw"},
        {"uiStatusAddr", "127.0.0.1:1090"},
    };
    {
      UserDefaults defaults(StorePath());
      Configs config;
      Apply(config, edited);
      vantrel::desktop::StoreConfigs(config, defaults);
    }

    // A plain QSettings reads the file, so the key names are checked without going through
    // UserDefaults.
    QSettings file(StorePath(), QSettings::IniFormat);
    QStringList keys = file.allKeys();
    keys.sort();
    // The list is exact: 15 of the 19 properties plus the has_preference marker. A new stored
    // setting has to be added here.
    QCOMPARE(keys, QStringList({"bypass", "early_reply", "enable_http_proxy", "has_preference",
                                "http_addr", "proxy_user", "reconnect", "remote_addr",
                                "socks5_addr", "status_addr", "tunnels", "vpn_enable",
                                "vpn_force_logout", "vpn_host", "vpn_host_encrypt",
                                "vpn_username"}));
    // Searching the raw bytes finds a secret under whatever key it might be written. The three
    // secrets are plain ASCII, so INI escaping would not hide them.
    QFile raw(StorePath());
    QVERIFY(raw.open(QIODevice::ReadOnly));
    const QByteArray stored = raw.readAll();
    QVERIFY(!stored.contains("s3cret-pw"));
    QVERIFY(!stored.contains("s3cret-key"));
    QVERIFY(!stored.contains("s3cret-proxy-pw"));

    // The next launch.
    UserDefaults reread(StorePath());
    // The four settings left out of the file come back as defaults, while the other 15 must equal
    // what was edited.
    Configs fresh;
    vantrel::desktop::LoadConfigs(reread, fresh);
    QCOMPARE(PropertiesOf(fresh),
             Merged(edited, {{"uiSkipTSLerify", false},
                             {"uiVPNPassword", ""},
                             {"uiConnectionKey", ""},
                             {"uiProxyPassword", ""}}));
  }

 private:
  // Valid only after init() has made the directory.
  QString StorePath() const { return dir_->filePath("vantrel-desktop.conf"); }

  std::unique_ptr<QTemporaryDir> dir_;
};

// No widgets are involved, so a QCoreApplication is enough and the test needs no display.
QTEST_GUILESS_MAIN(ConfigsTest)
#include "configs_test.moc"

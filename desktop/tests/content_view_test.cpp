// The main form: texts, enabled rules, the start/stop flow and the parameters of a start,
// against the fake control API.
#include "content_view.hpp"

#include "fake_control_api.hpp"
#include "secret_store.hpp"
#include "user_defaults.hpp"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTabWidget>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using vantrel::desktop::ContentView;
using vantrel::desktop::UserDefaults;
namespace fake = vantrel::desktop::testing;

namespace {

// A secret store in memory: running or not, and what it was asked to keep.
class FakeSecretStore final : public vantrel::desktop::SecretStore {
 public:
  explicit FakeSecretStore(bool available) : available_(available) {}
  bool Available() const override { return available_; }
  // Both branches are lvalues, so `value` refers to the stored string without a copy. For an
  // unknown name others[name] inserts an empty entry, and an empty value reads as nothing kept,
  // just as a store that is not running does.
  std::optional<QString> Read(const QString& name) override {
    const QString& value = name == "connection key" ? kept : others[name];
    return available_ && !value.isEmpty() ? std::optional<QString>(value) : std::nullopt;
  }
  bool Write(const QString& name, const QString& value) override {
    // The attempt is counted before availability is checked. A count of 0 therefore means that the
    // form never tried to write the key, not merely that the write was refused.
    if (name == "connection key") ++writes;
    if (!available_) return false;
    (name == "connection key" ? kept : others[name]) = value;
    return true;
  }
  QString kept;  // the connection key
  QMap<QString, QString> others;
  int writes = 0;  // of the connection key

 private:
  bool available_;
};

}  // namespace

// The tests share one pattern: script the fake with ResetFake(), build the form with MakeView(),
// press its widgets, then compare the form's state with the calls the fake recorded. The fake's
// record is not part of this object, so a test that counts calls has to reset it first.
class ContentViewTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

  // The form is not built here, because a test may first have to script the fake or supply a
  // secret store.
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    defaults_ = std::make_unique<UserDefaults>(dir_->filePath("vantrel-desktop.conf"));
  }

  // Runs after failed tests too. Held calls are released first, so that a test which stopped
  // halfway leaves none pending when the form is destroyed. The form goes before defaults_, on
  // which it was built.
  void cleanup() {
    fake::ReleaseHeldCalls();
    view_.reset();
    defaults_.reset();
  }

  void formShowsTheFixedTexts() {
    MakeView();
    // Page by page, then what is under the pages.
    auto* pages = view_->findChild<QTabWidget*>("settingsPages");
    QVERIFY(pages != nullptr);
    QStringList titles;
    QStringList labels;
    for (int i = 0; i < pages->count(); ++i) {
      titles << pages->tabText(i);
      // findChildren() follows the order of the object tree, so the expected list fixes the order
      // of the rows as well as their texts.
      for (const QLabel* label : pages->widget(i)->findChildren<QLabel*>()) labels << label->text();
    }
    for (const QLabel* label : view_->findChildren<QLabel*>()) {
      // The search from view_ also finds the labels inside the pages; skipping those keeps them
      // from being listed twice.
      if (!pages->isAncestorOf(label)) labels << label->text();
    }
    QCOMPARE(titles, QStringList({"Basic", "VPN", "Advanced"}));
    // One label per row: the toggles carry no text of their own.
    QCOMPARE(labels,
             QStringList({"Basic", "socks5 address", "remote address", "connection key", "",
                          "not remembered: no secret store is running", "http(s) proxy",
                          "http(s) address", "Skip TLS verification", "VPN", "Enable VPN",
                          "Force logout", "Host encrypt", "VPN host", "Username", "Password",
                          "Advanced", "Reconnect", "Tunnels", "Answer at once", "Direct routes",
                          "Proxy user", "Proxy password", "Status page", "", "", "",
                          "Not used with the VPN gateway: it starts with the basic settings only.",
                          "Stopped", "", ""}));
    // Object names equal the property names of Configs, which is how Field() and Toggle() find the
    // widgets.
    const std::pair<const char*, const char*> placeholders[] = {
        {"uiSocks5Addr", "Placeholder"}, {"uiRemoteAddr", "Placeholder"},
        {"uiHttpAddr", "Placeholder"},   {"uiVPNHost", "vpn.example.org"},
        {"uiVPNUsername", "vpn username"}, {"uiVPNPassword", "vpn password"}};
    for (const auto& [name, placeholder] : placeholders) {
      QCOMPARE(Field(name)->placeholderText(), QString(placeholder));
    }
    QCOMPARE(Field("uiVPNPassword")->echoMode(), QLineEdit::Password);
    QCOMPARE(Field("uiConnectionKey")->echoMode(), QLineEdit::Password);
    QCOMPARE(Field("uiConnectionKey")->placeholderText(), QString("none"));
    for (const char* name : {"uiEnableHttpProxy", "uiSkipTSLerify", "uiVPNEnable",
                             "uiVPNForceLogout", "uiVPNHostEncrypt", "uiReconnect",
                             "uiEarlyReply"}) {
      QCOMPARE(Toggle(name)->text(), QString());
    }
    QCOMPARE(Button("networkPreferencesButton")->text(), QString("Network Preferences"));
    // The fast settings of a new user, and reconnecting.
    QVERIFY(Toggle("uiReconnect")->isChecked());
    QVERIFY(Toggle("uiEarlyReply")->isChecked());
    QCOMPARE(view_->findChild<QSpinBox*>("uiTunnels")->value(), 4);
    QCOMPARE(Field("uiProxyPassword")->echoMode(), QLineEdit::Password);
    // The note about the gateway shows only with it.
    QVERIFY(view_->findChild<QLabel*>("uiAdvancedNote")->isHidden());
    Toggle("uiVPNEnable")->click();
    QVERIFY(!view_->findChild<QLabel*>("uiAdvancedNote")->isHidden());
    QVERIFY(!Toggle("uiReconnect")->isEnabled());
    QVERIFY(!Field("uiBypass")->isEnabled());
    // The second click restores the default, which the checks on the VPN fields at the end rely
    // on.
    Toggle("uiVPNEnable")->click();
    QVERIFY(Toggle("uiReconnect")->isEnabled());
    QCOMPARE(Button("submitButton")->text(), QString("Start"));
    // The form shows the settings it edits; the gateway example is a placeholder, not a value,
    // and the VPN is off while there is no gateway.
    QCOMPARE(Field("uiRemoteAddr")->text(), QString("ws://127.0.0.1:1088/"));
    // An empty text together with the placeholder checked above shows that "vpn.example.org" is
    // only a hint and would not be sent as a host.
    QCOMPARE(Field("uiVPNHost")->text(), QString());
    QVERIFY(!Toggle("uiVPNEnable")->isChecked());
    QVERIFY(!Field("uiVPNHost")->isEnabled());
  }

  void httpAddressFollowsTheHttpProxyToggle() {
    MakeView();
    QLineEdit* address = Field("uiHttpAddr");
    QVERIFY(!address->isEnabled());  // the proxy is off by default
    // The colour is read from the palette's Disabled group, the one Qt draws with while the field
    // is locked.
    QCOMPARE(address->palette().color(QPalette::Disabled, QPalette::Text), QColor(Qt::gray));

    Toggle("uiEnableHttpProxy")->click();
    QVERIFY(address->isEnabled());
    address->setText("127.0.0.1:9999");

    Toggle("uiEnableHttpProxy")->click();
    QVERIFY(!view_->config().uiEnableHttpProxy());
    QVERIFY(!address->isEnabled());
    QCOMPARE(address->palette().color(QPalette::Disabled, QPalette::Text), QColor(Qt::gray));
    QCOMPARE(address->text(), QString("127.0.0.1:9999"));
    QCOMPARE(view_->config().uiHttpAddr(), QString("127.0.0.1:9999"));
  }

  void vpnControlsFollowEnableVpn() {
    MakeView();
    // The base class pointer lets check boxes and line edits go through the same loops.
    const QList<QWidget*> controls{Toggle("uiVPNForceLogout"), Toggle("uiVPNHostEncrypt"),
                                   Field("uiVPNHost"), Field("uiVPNUsername"),
                                   Field("uiVPNPassword")};
    for (QWidget* control : controls) {
      QVERIFY2(!control->isEnabled(), qPrintable(control->objectName()));  // off by default
    }
    Toggle("uiVPNEnable")->click();
    for (QWidget* control : controls) {
      QVERIFY2(control->isEnabled(), qPrintable(control->objectName()));
    }
    // Force logout starts as true, so this click makes it false. If the off and on below reset the
    // controls, the toggle would be checked again and the two texts would be empty.
    Toggle("uiVPNForceLogout")->click();
    Field("uiVPNUsername")->setText("carol");
    Field("uiVPNPassword")->setText("pw");

    Toggle("uiVPNEnable")->click();
    for (QWidget* control : controls) {
      QVERIFY2(!control->isEnabled(), qPrintable(control->objectName()));
    }
    Toggle("uiVPNEnable")->click();
    for (QWidget* control : controls) {
      QVERIFY2(control->isEnabled(), qPrintable(control->objectName()));
    }
    QVERIFY(!Toggle("uiVPNForceLogout")->isChecked());
    QCOMPARE(Field("uiVPNUsername")->text(), QString("carol"));
    QCOMPARE(Field("uiVPNPassword")->text(), QString("pw"));
  }

  // The key is kept only in a running secret store, never in the settings file; without a
  // store the form says so and forgets the key at exit.
  void connectionKeyIsKeptOnlyInTheSecretStore_data() {
    // `available` drives both the fake store and the expected values, while `note` is the text the
    // form must show for that state.
    QTest::addColumn<bool>("available");
    QTest::addColumn<QString>("note");
    QTest::newRow("store running") << true << QString("kept in the session's secret store");
    QTest::newRow("no store") << false << QString("not remembered: no secret store is running");
  }
  void connectionKeyIsKeptOnlyInTheSecretStore() {
    QFETCH(bool, available);
    QFETCH(QString, note);
    FakeSecretStore store(available);
    // The kept key differs from the one typed later, so a read and a write cannot be mistaken for
    // each other.
    store.kept = available ? QString("kept-key-1") : QString();
    MakeView(&store);
    // Building the form loads nothing from the store or the file; this call does, so it has to
    // come before the field is checked.
    view_->LoadUserDefaults();
    QCOMPARE(view_->findChild<QLabel*>("uiConnectionKeyNote")->text(), note);
    QCOMPARE(Field("uiConnectionKey")->text(), available ? QString("kept-key-1") : QString());

    Field("uiConnectionKey")->setText("typed-key-2");
    view_->StoreUserDefaults();
    // Exactly one write is expected with a running store. Without one, 0 shows that the form does
    // not even try.
    QCOMPARE(store.writes, available ? 1 : 0);
    QCOMPARE(store.kept, available ? QString("typed-key-2") : QString());
    QFile settings(dir_->filePath("vantrel-desktop.conf"));
    QVERIFY(settings.open(QIODevice::ReadOnly));
    const QByteArray stored = settings.readAll();
    // Finding remote_addr proves that the settings were written, without which the next check
    // would pass on an empty file. That check looks for "key", which occurs in both key values and
    // would also catch a setting named after them.
    QVERIFY(stored.contains("remote_addr"));
    QVERIFY(!stored.contains("key"));

    // The next launch: the store gives the key back, or there is none.
    FakeSecretStore after = store;
    view_ = std::make_unique<ContentView>(*defaults_, fake::FakeControlApi(), &after);
    view_->LoadUserDefaults();
    QCOMPARE(view_->config().uiConnectionKey(), available ? QString("typed-key-2") : QString());
  }

  // Every start without the VPN gateway goes through the config start, with the config file's
  // keys; the gateway takes the flat call, which cannot carry a key.
  void startsGoThroughTheConfigFunction() {
    fake::ResetFake();
    MakeView();
    auto& config = view_->config();
    config.setUiSocks5Addr("127.0.0.1:1");
    config.setUiRemoteAddr("ws://127.0.0.2:2/");
    config.setUiHttpAddr("127.0.0.3:3");
    // startClient() is called directly and its result compared at once. An optional holding an
    // empty text means success; a refusal or an error comes back as text.
    QCOMPARE(view_->client().startClient(config.values()), std::optional<QString>(QString()));

    // The quote in the key checks the escaping: k"ey has to appear as k\"ey in the JSON.
    config.setUiConnectionKey("k\"ey");
    config.setUiEnableHttpProxy(true);
    config.setUiSkipTlsVerify(true);
    config.setUiReconnect(false);
    config.setUiTunnels(2);
    config.setUiEarlyReply(false);
    config.setUiBypass(".corp.example, 10.0.0.0/8");
    config.setUiProxyUser("app");
    config.setUiProxyPassword("pw");
    config.setUiStatusAddr("127.0.0.1:1090");
    QCOMPARE(view_->client().startClient(config.values()), std::optional<QString>(QString()));
    // Half of the local proxy's login goes too, so the core says which half is missing.
    config.setUiProxyUser("");
    // Two spaces count as no routes, so "bypass" is missing from the third JSON just as it would
    // be for an empty text.
    config.setUiBypass("  ");
    config.setUiStatusAddr("");
    QCOMPARE(view_->client().startClient(config.values()), std::optional<QString>(QString()));
    const auto calls = fake::ConfigStartCalls();
    QCOMPARE(calls.size(), size_t{3});
    QCOMPARE(calls[0].handle, fake::HandlesMade().front());
    // The JSON is compared as text, so the alphabetical order of its keys matters. Although an
    // HTTP address is set, "http_addr" is left out while the proxy is off, and so are the empty
    // key, login, routes and status address.
    QCOMPARE(calls[0].json, std::string("{\"addr\":\"127.0.0.1:1\",\"early_reply\":true,"
                                        "\"http\":false,\"reconnect\":true,"
                                        "\"remote\":\"ws://127.0.0.2:2/\","
                                        "\"skip_tls_verify\":false,\"tunnels\":4}"));
    QCOMPARE(calls[1].json,
             std::string("{\"addr\":\"127.0.0.1:1\",\"auth\":{\"password\":\"pw\","
                         "\"user\":\"app\"},\"bypass\":\".corp.example, 10.0.0.0/8\","
                         "\"early_reply\":false,\"http\":true,\"http_addr\":\"127.0.0.3:3\","
                         "\"key\":\"k\\\"ey\",\"reconnect\":false,"
                         "\"remote\":\"ws://127.0.0.2:2/\",\"skip_tls_verify\":true,"
                         "\"status_addr\":\"127.0.0.1:1090\",\"tunnels\":2}"));
    // "auth" is still there with an empty user, because the password alone is enough to send it.
    QCOMPARE(calls[2].json,
             std::string("{\"addr\":\"127.0.0.1:1\",\"auth\":{\"password\":\"pw\","
                         "\"user\":\"\"},\"early_reply\":false,\"http\":true,"
                         "\"http_addr\":\"127.0.0.3:3\",\"key\":\"k\\\"ey\","
                         "\"reconnect\":false,\"remote\":\"ws://127.0.0.2:2/\","
                         "\"skip_tls_verify\":true,\"tunnels\":2}"));
    QVERIFY(fake::StartCalls().empty());

    // The gateway cannot be combined with a key yet: a clear refusal, nothing started.
    config.setUiVPNEnable(true);
    QCOMPARE(view_->client().startClient(config.values()),
             std::optional<QString>("a connection key cannot be used together with the VPN "
                                    "gateway"));
    // The counts stay at 3 and 0, so the refusal comes before either start function is reached.
    // Clearing the key is all it takes for the same settings to pass.
    QCOMPARE(fake::ConfigStartCalls().size(), size_t{3});
    QVERIFY(fake::StartCalls().empty());
    config.setUiConnectionKey("");
    QCOMPARE(view_->client().startClient(config.values()), std::optional<QString>(QString()));
    QCOMPARE(fake::StartCalls().size(), size_t{1});
  }

  // The real store when no session bus answers: nothing is kept, nothing read.
  void sessionStoreWithoutABusKeepsNothing() {
    // The address must be set before the store is made, since that is when it may connect. It
    // names a socket that does not exist, and it stays set for the rest of the process.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vantrel-test-bus");
    const auto store = vantrel::desktop::SessionSecretStore();
    QVERIFY(!store->Available());
    QVERIFY(!store->ReadKey());
    QVERIFY(!store->WriteKey("never-kept"));
  }

  void emptyRemoteAddressShowsTheErrorAlert() {
    // Holding the start keeps the form in its launching state long enough to look at it.
    fake::ResetFake({.hold_starts = true});
    MakeView();
    Field("uiRemoteAddr")->clear();

    QTest::mouseClick(Button("submitButton"), Qt::LeftButton);
    // Compared without waiting: the label and the lock must have changed by the time the click
    // returns.
    QCOMPARE(view_->uiSubmitBtnLabel(), QString("Launching..."));
    QVERIFY(!Button("submitButton")->isEnabled());
    // The call is entered some time after the click, so the check has to wait. That it is entered
    // at all shows the form passes an empty address on.
    QTRY_COMPARE(fake::CallsEntered(), 1);
    fake::ReleaseHeldCalls();

    QTRY_COMPARE(view_->uiSubmitBtnLabel(), QString("Start"));
    QVERIFY(Button("submitButton")->isEnabled());
    QVERIFY(view_->showingAlert());
    QCOMPARE(view_->alertMessage(), QString("empty remote address"));
    auto* alert = view_->findChild<QMessageBox*>();
    QVERIFY(alert != nullptr);
    QCOMPARE(alert->windowTitle(), QString("Error"));
    QCOMPARE(alert->text(), QString("empty remote address"));
    QCOMPARE(alert->buttons().size(), 1);
    QCOMPARE(alert->buttons().front()->text(), QString("OK"));

    // Pressing OK must clear showingAlert() at once, with no waiting.
    alert->buttons().front()->click();
    QVERIFY(!view_->showingAlert());
  }

  void pressesWhileLaunchingOrStoppingDoNothing() {
    fake::ResetFake({.hold_starts = true, .hold_stops = true});
    MakeView();

    Button("submitButton")->click();
    QTRY_COMPARE(fake::CallsEntered(), 1);
    // Qt drops a mouse click on a disabled button, so this covers the lock. Calling onSubmit()
    // directly goes round the button and covers the view's own check of its state.
    QTest::mouseClick(Button("submitButton"), Qt::LeftButton);
    view_->onSubmit();
    QCOMPARE(view_->uiSubmitBtnLabel(), QString("Launching..."));
    fake::ReleaseHeldCalls();
    QTRY_COMPARE(view_->uiSubmitBtnLabel(), QString("Stop"));
    // The extra presses must neither start a second client nor be taken as a stop.
    QCOMPARE(fake::ConfigStartCalls().size(), size_t{1});
    QVERIFY(fake::StopCalls().empty());

    // The reset drops the start recorded above, so the counts at the end cover the stop phase
    // alone: one stop and no start.
    fake::ResetFake({.hold_stops = true});
    Button("submitButton")->click();
    QCOMPARE(view_->uiSubmitBtnLabel(), QString("Stopping..."));
    QTRY_COMPARE(fake::CallsEntered(), 1);
    QTest::mouseClick(Button("submitButton"), Qt::LeftButton);
    view_->onSubmit();
    QCOMPARE(view_->uiSubmitBtnLabel(), QString("Stopping..."));
    fake::ReleaseHeldCalls();
    QTRY_COMPARE(view_->uiSubmitBtnLabel(), QString("Start"));
    QVERIFY(view_->uiEnableSubmitBtn());
    QCOMPARE(fake::StopCalls().size(), size_t{1});
    QVERIFY(fake::ConfigStartCalls().empty());
    QVERIFY(!view_->showingAlert());
  }

  // From Start until the stop has finished, no setting the client uses can be edited; the
  // idle form's rules come back afterwards (the HTTP address follows its toggle).
  void settingsAreLockedWhileAClientStartsRunsOrStops() {
    fake::ResetFake({.hold_starts = true, .hold_stops = true});
    MakeView();
    // With the VPN on, its fields can be edited in the idle form. That leaves the HTTP address as
    // the one locked setting, 10 of 11 being editable.
    Toggle("uiVPNEnable")->click();
    const QList<QWidget*> settings{
        Field("uiSocks5Addr"),      Field("uiRemoteAddr"),     Toggle("uiEnableHttpProxy"),
        Field("uiHttpAddr"),        Toggle("uiSkipTSLerify"),  Toggle("uiVPNEnable"),
        Toggle("uiVPNForceLogout"), Toggle("uiVPNHostEncrypt"), Field("uiVPNHost"),
        Field("uiVPNUsername"),     Field("uiVPNPassword")};
    // Returns names instead of a count, so a failed comparison shows which settings differ.
    auto editable = [&] {
      QStringList names;
      for (QWidget* w : settings) {
        if (w->isEnabled()) names << w->objectName();
      }
      return names;
    };
    // This snapshot is what the form must return to. Simply enabling everything after a stop would
    // unlock uiHttpAddr and fail against it.
    const QStringList idle = editable();
    QVERIFY(!idle.contains("uiHttpAddr"));
    QCOMPARE(idle.size(), settings.size() - 1);

    Button("submitButton")->click();
    QCOMPARE(view_->uiSubmitBtnLabel(), QString("Launching..."));
    QCOMPARE(editable(), QStringList());
    QTRY_COMPARE(fake::CallsEntered(), 1);
    fake::ReleaseHeldCalls();
    QTRY_COMPARE(view_->uiSubmitBtnLabel(), QString("Stop"));
    // Still empty after the start has finished: a running client keeps the settings locked, not
    // just the launch.
    QCOMPARE(editable(), QStringList());
    QCOMPARE(Field("uiSocks5Addr")->palette().color(QPalette::Disabled, QPalette::Text),
             QColor(Qt::gray));

    fake::ResetFake({.hold_stops = true});
    Button("submitButton")->click();
    QCOMPARE(view_->uiSubmitBtnLabel(), QString("Stopping..."));
    QCOMPARE(editable(), QStringList());
    QTRY_COMPARE(fake::CallsEntered(), 1);
    fake::ReleaseHeldCalls();
    QTRY_COMPARE(view_->uiSubmitBtnLabel(), QString("Start"));
    QCOMPARE(editable(), idle);

    // A failed start unlocks them as well.
    fake::FakeScript failing;
    failing.start_text = std::string("establishing connection error: refused");
    // The new script holds nothing, so the start runs through and reports its error without a
    // release.
    fake::ResetFake(failing);
    Button("submitButton")->click();
    QTRY_VERIFY(view_->showingAlert());
    QCOMPARE(editable(), idle);
  }

  void startOutcome_data() {
    QTest::addColumn<bool>("nullResult");
    QTest::addColumn<QByteArray>("result");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("alert");  // empty: no alert

    QTest::newRow("empty text is success") << false << QByteArray() << "Stop" << "";
    QTest::newRow("null result counts as success") << true << QByteArray() << "Stop" << "";
    QTest::newRow("error text shown exactly")
        << false << QByteArray("establishing connection error: connection refused") << "Start"
        << "establishing connection error: connection refused";
    // The byte 0xff cannot occur in UTF-8 and is shown as U+FFFD. The text stays non-empty, so it
    // still counts as an error.
    QTest::newRow("text that is not UTF-8 is still a failure")
        << false << QByteArray("bad \xff byte") << "Start"
        << QString::fromUtf16(u"bad \ufffd byte");
  }

  void startOutcome() {
    QFETCH(bool, nullResult);
    QFETCH(QByteArray, result);
    QFETCH(QString, label);
    QFETCH(QString, alert);
    fake::FakeScript script;
    // nullopt makes the fake return a null result, while an empty byte array becomes an optional
    // holding an empty string. The two rows for success depend on that difference.
    script.start_text = nullResult ? std::nullopt : std::optional(result.toStdString());
    fake::ResetFake(script);
    MakeView();

    Button("submitButton")->click();
    // Waiting for "Start" in the failure rows is not met by the label from before the click,
    // because the click changes it to "Launching..." before it returns.
    QTRY_COMPARE(view_->uiSubmitBtnLabel(), label);
    QVERIFY(view_->uiEnableSubmitBtn());
    // An empty `alert` column stands for both things: no alert showing and no message left over.
    QCOMPARE(view_->showingAlert(), !alert.isEmpty());
    QCOMPARE(view_->alertMessage(), alert);
  }

  void stopOutcome_data() {
    QTest::addColumn<bool>("nullResult");
    QTest::addColumn<QByteArray>("result");
    QTest::addColumn<QString>("alert");

    QTest::newRow("empty text") << false << QByteArray() << "";
    QTest::newRow("null result") << true << QByteArray() << "";
    // The text is shown, yet the form still goes back to "Start", since stopOutcome() waits for
    // that label in each row.
    QTest::newRow("a text is shown") << false << QByteArray("stop failed") << "stop failed";
  }

  void stopOutcome() {
    QFETCH(bool, nullResult);
    QFETCH(QByteArray, result);
    QFETCH(QString, alert);
    fake::FakeScript script;
    // Only the stop is scripted; the start keeps the fake's default result, which has to succeed
    // for the test to reach "Stop".
    script.stop_text = nullResult ? std::nullopt : std::optional(result.toStdString());
    fake::ResetFake(script);
    MakeView();
    Button("submitButton")->click();
    QTRY_COMPARE(view_->uiSubmitBtnLabel(), QString("Stop"));

    Button("submitButton")->click();
    QTRY_COMPARE(view_->uiSubmitBtnLabel(), QString("Start"));
    QVERIFY(view_->uiEnableSubmitBtn());
    QCOMPARE(view_->showingAlert(), !alert.isEmpty());
    QCOMPARE(view_->alertMessage(), alert);
  }

  // With the VPN gateway, the flat call carries every setting in its position.
  void startPassesEverySettingInItsPosition() {
    fake::ResetFake();
    MakeView();
    vantrel::desktop::Configs& config = view_->config();
    config.setUiSocks5Addr("127.0.0.1:1");
    config.setUiRemoteAddr("ws://127.0.0.2:2/");
    config.setUiHttpAddr("127.0.0.3:3");
    config.setUiVPNHost("gw.example:4443");
    // The name mixes characters of one to four UTF-8 bytes, and the last one is a surrogate pair
    // in UTF-16. The byte strings compared below show that the whole text is converted.
    config.setUiVPNUsername(QString::fromUtf16(u"J\u00fcrgen \u674e\U0001F600"));
    config.setUiVPNPassword(QString::fromUtf16(u"p\u00e4ss"));
    // Flag i carries bit k of i+1 in run k, so every flag has its own sequence over the runs and
    // any two swapped positions show.
    // Only a start with the VPN gateway takes the flat call, so that flag stays on.
    const std::vector<std::vector<std::uint8_t>> runs{
        {1, 0, 1, 0, 1}, {0, 1, 1, 1, 0}, {0, 0, 1, 1, 1}};
    for (const std::vector<std::uint8_t>& flags : runs) {
      // The order of these setters is the order of the flags in the call: HTTP proxy, skip TLS
      // verification, VPN, force logout, host encrypt.
      config.setUiEnableHttpProxy(flags[0] == 1);
      config.setUiSkipTlsVerify(flags[1] == 1);
      config.setUiVPNEnable(flags[2] == 1);
      config.setUiVPNForceLogout(flags[3] == 1);
      config.setUiVPNHostEncrypt(flags[4] == 1);
      QCOMPARE(view_->client().startClient(config.values()), std::optional<QString>(QString()));
      QCOMPARE(fake::StartCalls().back().flags, flags);
    }

    const std::vector<fake::StartCall> calls = fake::StartCalls();
    QCOMPARE(calls.size(), runs.size());
    // The texts are the same in each run, so looking at the first call is enough.
    const fake::StartCall& call = calls.front();
    // Three starts share one handle, so a start does not make its own.
    QCOMPARE(fake::HandlesMade().size(), size_t{1});
    QCOMPARE(call.handle, fake::HandlesMade().front());
    QCOMPARE(call.socks5_addr, std::string("127.0.0.1:1"));
    QCOMPARE(call.remote_addr, std::string("ws://127.0.0.2:2/"));
    QCOMPARE(call.http_addr, std::string("127.0.0.3:3"));
    QCOMPARE(call.vpn_host, std::string("gw.example:4443"));
    QCOMPARE(call.vpn_username, std::string("J\xc3\xbcrgen \xe6\x9d\x8e\xf0\x9f\x98\x80"));
    QCOMPARE(call.vpn_password, std::string("p\xc3\xa4ss"));
  }

  void nextStartUsesTheEditedSettings() {
    fake::ResetFake();
    MakeView();
    Button("submitButton")->click();
    QTRY_COMPARE(view_->uiSubmitBtnLabel(), QString("Stop"));
    Button("submitButton")->click();
    QTRY_COMPARE(view_->uiSubmitBtnLabel(), QString("Start"));
    // The new text goes in through the widget, not the config, so this also covers the path from
    // field to config to JSON.
    Field("uiSocks5Addr")->setText("127.0.0.1:5555");
    Button("submitButton")->click();
    QTRY_COMPARE(view_->uiSubmitBtnLabel(), QString("Stop"));

    const std::vector<fake::ConfigStartCall> calls = fake::ConfigStartCalls();
    QCOMPARE(calls.size(), size_t{2});
    // The opening quote before addr matters: without it the search would also match "http_addr" or
    // "status_addr".
    QVERIFY(calls[0].json.find("\"addr\":\"127.0.0.1:1080\"") != std::string::npos);
    QVERIFY(calls[1].json.find("\"addr\":\"127.0.0.1:5555\"") != std::string::npos);
    // One handle for the form's whole life.
    QCOMPARE(fake::HandlesMade().size(), size_t{1});
    QCOMPARE(calls[1].handle, fake::HandlesMade().front());
    // The list holds exactly one stop, on the form's own handle; the second client is still
    // running when the test ends.
    QCOMPARE(fake::StopCalls(), std::vector<std::uintptr_t>{fake::HandlesMade().front()});
  }

 private:
  // Call this after ResetFake() when the fake needs a script. With no store given, the form
  // behaves as if none were running. QVERIFY returns from this helper only, so a window that never
  // shows marks the test failed but does not end it.
  void MakeView(vantrel::desktop::SecretStore* secrets = nullptr) {
    view_ = std::make_unique<ContentView>(*defaults_, fake::FakeControlApi(), secrets);
    view_->show();
    QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
  }

  // The assertion catches a mistyped name or the wrong widget type in builds that keep Q_ASSERT;
  // elsewhere the null pointer would be returned.
  QLineEdit* Field(const char* name) const {
    auto* field = view_->findChild<QLineEdit*>(QLatin1String(name));
    Q_ASSERT(field != nullptr);
    return field;
  }
  QCheckBox* Toggle(const char* name) const {
    auto* toggle = view_->findChild<QCheckBox*>(QLatin1String(name));
    Q_ASSERT(toggle != nullptr);
    return toggle;
  }
  QPushButton* Button(const char* name) const {
    auto* button = view_->findChild<QPushButton*>(QLatin1String(name));
    Q_ASSERT(button != nullptr);
    return button;
  }

  // Members are destroyed in reverse order, so the form goes first, then the settings, then the
  // directory that holds their file. cleanup() keeps the same order.
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<UserDefaults> defaults_;
  std::unique_ptr<ContentView> view_;
};

// Widgets need a QApplication, which this macro sets up, so unlike the settings test this one
// needs a platform to show windows on.
QTEST_MAIN(ContentViewTest)
#include "content_view_test.moc"

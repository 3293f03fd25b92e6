// The desktop form end to end: the real libvantrel.so behind the form, a loopback tunnel server
// process as the remote server, curl as the application that uses the SOCKS5 proxy.
#include "content_view.hpp"

#include "app_delegate.hpp"
#include "status_tray.hpp"
#include "user_defaults.hpp"
#include "window.hpp"

#include <vantrel/control_api.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkProxy>
#include <QPixmap>
#include <QScreen>
#include <QTabWidget>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <memory>

using vantrel::desktop::ContentView;
using vantrel::desktop::ControlApi;
using vantrel::desktop::UserDefaults;

namespace {

constexpr int kProcessLimitMs = 10000;
// A start may take the core's whole connect deadline only when something is broken; on
// loopback it takes milliseconds.
constexpr int kStartLimitMs = 30000;
constexpr int kCurlLimitMs = 20000;

const QByteArray kOriginBody = QByteArrayLiteral("hello from the desktop origin");

// A free loopback port for the client's SOCKS5 listener (the core binds it itself).
quint16 FreePort() {
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
  return probe.serverPort();
}

QString Address(quint16 port) { return QStringLiteral("127.0.0.1:%1").arg(port); }

// The sockets this process holds open.
int OpenSockets() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

// A SOCKS5 relay through the proxy on `socks5` to 127.0.0.1:`port`, past the proxy's reply.
bool OpenRelay(QTcpSocket& s, quint16 socks5, quint16 port) {
  s.connectToHost(QHostAddress::LocalHost, socks5);
  if (!s.waitForConnected(kProcessLimitMs)) return false;
  s.write(QByteArray("\x05\x01\x00", 3));
  const char request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8),
                          static_cast<char>(port & 0xff)};
  s.write(request, sizeof(request));
  QByteArray reply;
  while (reply.size() < 12 && s.waitForReadyRead(kProcessLimitMs)) reply += s.readAll();
  return reply.size() == 12 && reply[1] == 0 && reply[3] == 0;
}

}  // namespace

class DesktopE2eTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QStandardPaths::setTestModeEnabled(true);
    // Loopback only: no proxy from the environment may come between.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                             "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      qunsetenv(name);
    }
    StartOrigin();
    StartTunnelServer(server_, server_port_, {});
    StartTunnelServer(keyed_server_, keyed_server_port_,
                      {QStringLiteral("--key"), QStringLiteral("desktop-key")});
  }

  void cleanupTestCase() {
    for (QProcess* server : {&server_, &keyed_server_}) StopServer(*server);
  }

  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    defaults_ = std::make_unique<UserDefaults>(dir_->filePath("vantrel-desktop.conf"));
    view_ = std::make_unique<ContentView>(*defaults_, RealApi());
    view_->show();
    QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
    // The defaults use the server directly: there is no gateway until the user enters one.
    QVERIFY(!view_->config().uiVPNEnable());
  }

  void cleanup() {
    view_.reset();
    defaults_.reset();
    dir_.reset();
  }

  void startRelaysSocks5AndStopReturnsToStart() {
    const quint16 socks5 = FreePort();
    QVERIFY(socks5 != 0);
    const int socketsBefore = OpenSockets();
    Field("uiSocks5Addr")->setText(Address(socks5));
    Field("uiRemoteAddr")->setText(QStringLiteral("ws://127.0.0.1:%1/").arg(server_port_));

    QPushButton* submit = Submit();
    submit->click();
    QCOMPARE(submit->text(), QString("Launching..."));
    QVERIFY(!submit->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(view_->uiSubmitBtnLabel(), QString("Stop"), kStartLimitMs);
    QVERIFY(submit->isEnabled());
    QVERIFY(!view_->showingAlert());

    QByteArray body;
    QVERIFY(Curl(socks5, body));
    QCOMPARE(body, kOriginBody);
    // A relay still open when Stop is pressed: the stop ends it.
    QTcpSocket held;
    QVERIFY(OpenRelay(held, socks5, origin_.serverPort()));

    submit->click();
    QCOMPARE(submit->text(), QString("Stopping..."));
    QTRY_COMPARE_WITH_TIMEOUT(view_->uiSubmitBtnLabel(), QString("Start"), kStartLimitMs);
    QVERIFY(submit->isEnabled());
    QVERIFY(!view_->showingAlert());
    QVERIFY2(!Accepts(socks5), "the stop closed the SOCKS5 listener");
    QVERIFY(held.state() == QAbstractSocket::UnconnectedState ||
            held.waitForDisconnected(kProcessLimitMs));
    held.close();
    // Nothing the client opened is left in this process: listener, tunnels, relays (and the
    // origin's end of the held relay, once the server has let it go).
    QTRY_COMPARE_WITH_TIMEOUT(OpenSockets(), socketsBefore, kProcessLimitMs);
  }

  // The key field reaches a server that requires a key; a wrong key is refused with an alert.
  void connectionKeyReachesAKeyedServer() {
    const quint16 socks5 = FreePort();
    Field("uiSocks5Addr")->setText(Address(socks5));
    Field("uiRemoteAddr")->setText(QStringLiteral("ws://127.0.0.1:%1/").arg(keyed_server_port_));
    Field("uiConnectionKey")->setText(QStringLiteral("wrong-key"));
    Submit()->click();
    QTRY_COMPARE_WITH_TIMEOUT(view_->uiSubmitBtnLabel(), QString("Start"), kStartLimitMs);
    QVERIFY(view_->showingAlert());
    QVERIFY2(view_->alertMessage().startsWith("establishing connection error: "),
             qPrintable(view_->alertMessage()));

    Field("uiConnectionKey")->setText(QStringLiteral("desktop-key"));
    Submit()->click();
    QTRY_COMPARE_WITH_TIMEOUT(view_->uiSubmitBtnLabel(), QString("Stop"), kStartLimitMs);
    QByteArray body;
    QVERIFY(Curl(socks5, body));
    QCOMPARE(body, kOriginBody);
    Submit()->click();
    QTRY_COMPARE_WITH_TIMEOUT(view_->uiSubmitBtnLabel(), QString("Start"), kStartLimitMs);
  }

  // The window follows the client's own state through every change, pushed by the library:
  // each row is what the status line, the button, the settings and the tray show.
  void windowFollowsTheClientsState() {
    struct Row {
      const char* name;
      QString line;  // the status line starts with it
      const char* button;
      bool locked;
      const char* badge;
    };
    const Row rows[] = {
        {"stopped", "Stopped", "Start", false, "stopped"},
        {"connected", "Connected to 127.0.0.1 since ", "Stop", true, "connected"},
        {"refused", "Stopped: establishing connection error: ", "Start", false, "stopped"},
        {"lost", "Lost: the vantrel server closed the tunnel", "Start", false, "lost"},
        {"reconnecting", "Reconnecting, attempt ", "Stop", true, "reconnecting"},
    };
    auto row = [&](const char* name) -> const Row& {
      for (const Row& r : rows) {
        if (qstrcmp(r.name, name) == 0) return r;
      }
      Q_ASSERT(false);
      return rows[0];
    };
    view_.reset();
    vantrel::desktop::AppDelegate delegate(*defaults_, RealApi());
    delegate.applicationDidFinishLaunching();
    ContentView* view = delegate.contentView();
    QVERIFY(QTest::qWaitForWindowExposed(delegate.window()));
    // The tray's state is checked where the desktop has none too.
    std::unique_ptr<vantrel::desktop::StatusTray> ownTray;
    vantrel::desktop::StatusTray* tray = delegate.tray();
    if (tray == nullptr) {
      ownTray = std::make_unique<vantrel::desktop::StatusTray>(*view, [] {});
      tray = ownTray.get();
    }
    auto expect = [&](const char* name) {
      const Row& r = row(name);
      QTRY_VERIFY2_WITH_TIMEOUT(view->statusLineText().startsWith(r.line),
                                qPrintable(view->statusLineText()), kStartLimitMs);
      QTRY_COMPARE_WITH_TIMEOUT(view->uiSubmitBtnLabel(), QString(r.button), kStartLimitMs);
      QVERIFY(view->uiEnableSubmitBtn());
      auto* socks5 = view->findChild<QLineEdit*>("uiSocks5Addr");
      auto* reconnect = view->findChild<QCheckBox*>("uiReconnect");
      QCOMPARE(socks5->isEnabled(), !r.locked);
      QCOMPARE(reconnect->isEnabled(), !r.locked);
      QCOMPARE(tray->badge(), QString(r.badge));
      QVERIFY(tray->toolTip().endsWith(view->statusLineText()));
      Screenshot(*delegate.window(), name);
    };
    auto submit = [&] { view->findChild<QPushButton*>("submitButton")->click(); };
    auto set = [&](const char* name, const QString& text) {
      view->findChild<QLineEdit*>(QLatin1String(name))->setText(text);
    };

    QProcess doomed;
    quint16 doomedPort = 0;
    StartTunnelServer(doomed, doomedPort, {});
    const QString doomedUrl = QStringLiteral("ws://127.0.0.1:%1/").arg(doomedPort);
    const quint16 socks5 = FreePort();
    set("uiSocks5Addr", Address(socks5));
    expect("stopped");

    // Start, then stop.
    view->findChild<QCheckBox*>("uiReconnect")->setChecked(false);
    set("uiRemoteAddr", doomedUrl);
    submit();
    expect("connected");
    QByteArray body;
    QVERIFY(Curl(socks5, body));
    QCOMPARE(body, kOriginBody);
    submit();
    expect("stopped");

    // The server refuses the key (HTTP 401): the alert and the status line say why.
    set("uiRemoteAddr", QStringLiteral("ws://127.0.0.1:%1/").arg(keyed_server_port_));
    set("uiConnectionKey", QStringLiteral("wrong-key"));
    submit();
    QTRY_VERIFY_WITH_TIMEOUT(view->showingAlert(), kStartLimitMs);
    QVERIFY2(view->alertMessage().contains("401"), qPrintable(view->alertMessage()));
    const QString refusal = view->alertMessage();
    view->findChild<QMessageBox*>()->accept();
    expect("refused");
    QVERIFY(view->statusLineText().endsWith(refusal));
    QVERIFY(tray->messages().isEmpty());
    set("uiConnectionKey", QString());

    // The server goes away and the client, not reconnecting, ends: one notification.
    set("uiRemoteAddr", doomedUrl);
    submit();
    expect("connected");
    StopServer(doomed);
    expect("lost");
    QVERIFY2(!Accepts(socks5), "the lost client closed its SOCKS5 listener");
    QCOMPARE(tray->messages(), QStringList({view->statusLineText()}));

    // Reconnecting: the server goes away, the client dials again and is back once it returns.
    StartTunnelServer(doomed, doomedPort, {});
    view->findChild<QCheckBox*>("uiReconnect")->setChecked(true);
    submit();
    expect("connected");
    StopServer(doomed);
    expect("reconnecting");
    QVERIFY2(Accepts(socks5), "a reconnecting client keeps its SOCKS5 listener");
    StartTunnelServer(doomed, doomedPort, {});
    expect("connected");
    QVERIFY(Curl(socks5, body));
    QCOMPARE(body, kOriginBody);
    // Some traffic for the counters, the totals and the chart.
    QVERIFY(Upload(socks5, 16 * 1024 * 1024));
    QTRY_VERIFY_WITH_TIMEOUT(view->clientStatus().up_total >= 16 * 1024 * 1024, kStartLimitMs);
    expect("connected");
    view->findChild<QTabWidget*>("settingsPages")->setCurrentIndex(2);
    Screenshot(*delegate.window(), "advanced");
    view->findChild<QTabWidget*>("settingsPages")->setCurrentIndex(0);
    submit();
    expect("stopped");
    QCOMPARE(tray->messages().size(), 1);
    StopServer(doomed);
  }

  // An upload shows in the counters and the totals: the rate up is not 0 B/s while it runs.
  void uploadShowsInTheCounters() {
    const quint16 socks5 = FreePort();
    Field("uiSocks5Addr")->setText(Address(socks5));
    Field("uiRemoteAddr")->setText(QStringLiteral("ws://127.0.0.1:%1/").arg(server_port_));
    Submit()->click();
    QTRY_COMPARE_WITH_TIMEOUT(view_->uiSubmitBtnLabel(), QString("Stop"), kStartLimitMs);

    constexpr qint64 kUpload = 4 * 1024 * 1024;
    QVERIFY(Upload(socks5, kUpload));
    QTRY_VERIFY_WITH_TIMEOUT(view_->clientStatus().up_total >= kUpload, kStartLimitMs);
    QVERIFY2(view_->clientStatus().up_rate > 0, qPrintable(view_->countersText()));
    QVERIFY2(!view_->countersText().contains("up 0 B/s"), qPrintable(view_->countersText()));
    QVERIFY2(view_->totalsText().startsWith("total up 4.0 MiB"), qPrintable(view_->totalsText()));
    Submit()->click();
    QTRY_COMPARE_WITH_TIMEOUT(view_->uiSubmitBtnLabel(), QString("Start"), kStartLimitMs);
  }

  // The advanced settings reach the client: a direct route does not go through the server,
  // the local proxy asks for its login, the status page answers.
  void advancedSettingsReachTheClient() {
    QTemporaryDir logDir;
    const QString messages = logDir.filePath("messages.log");
    QProcess logged;
    quint16 loggedPort = 0;
    StartTunnelServer(logged, loggedPort, {QStringLiteral("--log-messages"), messages});
    const quint16 socks5 = FreePort();
    const quint16 status = FreePort();
    Field("uiSocks5Addr")->setText(Address(socks5));
    Field("uiRemoteAddr")->setText(QStringLiteral("ws://127.0.0.1:%1/").arg(loggedPort));
    Field("uiBypass")->setText(QStringLiteral("localhost"));
    Field("uiProxyUser")->setText(QStringLiteral("app"));
    Field("uiProxyPassword")->setText(QStringLiteral("s3cret"));
    Field("uiStatusAddr")->setText(Address(status));
    Submit()->click();
    QTRY_COMPARE_WITH_TIMEOUT(view_->uiSubmitBtnLabel(), QString("Stop"), kStartLimitMs);
    auto* link = view_->findChild<QLabel*>("statusPageLink");
    QVERIFY(link->isEnabled());
    QVERIFY2(link->text().contains(QStringLiteral("http://127.0.0.1:%1/").arg(status)),
             qPrintable(link->text()));

    QByteArray body;
    QVERIFY2(!Curl(socks5, body), "the local proxy asks for its login");
    const QString login = QStringLiteral("app:s3cret");
    QVERIFY(Curl(socks5, body, "localhost", login));
    QCOMPARE(body, kOriginBody);
    QVERIFY(Curl(socks5, body, "127.0.0.1", login));
    QCOMPARE(body, kOriginBody);
    QFile log(messages);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray seen = log.readAll();
    const QByteArray port = QByteArray::number(origin_.serverPort());
    QVERIFY2(seen.contains("127.0.0.1:" + port), "the tunnelled fetch reached the server");
    QVERIFY2(!seen.contains("localhost:" + port), "the direct route did not");

    QByteArray page;
    QVERIFY(HttpGet(status, "/status.json", page));
    QVERIFY2(page.contains("\"state\":\"connected\""), page.constData());
    Submit()->click();
    QTRY_COMPARE_WITH_TIMEOUT(view_->uiSubmitBtnLabel(), QString("Start"), kStartLimitMs);
    StopServer(logged);
  }

  // A library client never prompts: with the VPN on and a credential missing, the start fails
  // with a text that says which, and standard input (the desktop's own) is left unread.
  void vpnWithoutCredentialsFailsWithoutReadingStandardInput_data() {
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("alert");
    QTest::newRow("no user name") << "" << "pw" << "VPN is enabled but the user name is empty";
    QTest::newRow("no password") << "carol" << "" << "VPN is enabled but the password is empty";
    QTest::newRow("neither") << "" << "" << "VPN is enabled but the user name is empty";
  }

  void vpnWithoutCredentialsFailsWithoutReadingStandardInput() {
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, alert);
    // Standard input holds a line a prompt would take, and stays open as a terminal would.
    int input[2];
    QCOMPARE(::pipe(input), 0);
    const QByteArray typed = QByteArrayLiteral("mallory\n");
    QCOMPARE(::write(input[1], typed.constData(), static_cast<size_t>(typed.size())),
             static_cast<ssize_t>(typed.size()));
    const int savedStdin = ::dup(STDIN_FILENO);
    QVERIFY(savedStdin >= 0);
    QVERIFY(::dup2(input[0], STDIN_FILENO) >= 0);
    ::close(input[0]);

    Field("uiSocks5Addr")->setText(Address(FreePort()));
    Field("uiRemoteAddr")->setText(QStringLiteral("ws://127.0.0.1:%1/").arg(server_port_));
    Toggle("uiVPNEnable")->click();
    Field("uiVPNHost")->setText(QStringLiteral("127.0.0.1:1"));
    Field("uiVPNUsername")->setText(user);
    Field("uiVPNPassword")->setText(password);
    Submit()->click();
    QTRY_VERIFY_WITH_TIMEOUT(view_->showingAlert(), kStartLimitMs);
    const QString shown = view_->alertMessage();
    const QString label = view_->uiSubmitBtnLabel();

    // Whatever was on standard input is still there.
    QByteArray left(64, '\0');
    QVERIFY(::fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK) == 0);
    const ssize_t n = ::read(STDIN_FILENO, left.data(), static_cast<size_t>(left.size()));
    ::dup2(savedStdin, STDIN_FILENO);
    ::close(savedStdin);
    ::close(input[1]);
    QCOMPARE(left.left(static_cast<int>(std::max<ssize_t>(n, 0))), typed);
    QCOMPARE(shown, alert);
    QCOMPARE(label, QString("Start"));
    QVERIFY(Submit()->isEnabled());
  }

  void unreachableServerShowsTheCoresText() {
    Field("uiSocks5Addr")->setText(Address(FreePort()));
    Field("uiRemoteAddr")->setText(QStringLiteral("ws://127.0.0.1:1/"));  // nobody listens there

    Submit()->click();
    QTRY_VERIFY_WITH_TIMEOUT(view_->showingAlert(), kStartLimitMs);
    QVERIFY2(view_->alertMessage().startsWith("establishing connection error: "),
             qPrintable(view_->alertMessage()));
    QCOMPARE(view_->uiSubmitBtnLabel(), QString("Start"));
    QVERIFY(Submit()->isEnabled());
  }

 private:
  // The loopback tunnel server on a port of its choosing, read back from its first log line.
  // Starts a loopback server process with `extra` arguments and reads its port.
  // A `port` already set is listened on again (a server that comes back).
  void StartTunnelServer(QProcess& server, quint16& port, const QStringList& extra) {
    server.setProgram(QStringLiteral(VANTREL_LOOPBACK_SERVER));
    server.setArguments(QStringList{QStringLiteral("--listen"), Address(port)} + extra);
    const quint16 wanted = port;
    port = 0;
    // A server started again: the copier of its earlier run must not eat the port line.
    disconnect(&server, &QProcess::readyReadStandardError, this, nullptr);
    server.setReadChannel(QProcess::StandardError);  // waitForReadyRead watches its log
    server.start();
    QVERIFY2(server.waitForStarted(kProcessLimitMs), qPrintable(server.errorString()));
    const QRegularExpression portField(QStringLiteral(" port=(\\d+)"));
    QByteArray log;
    QDeadlineTimer deadline(kProcessLimitMs);
    while (port == 0 && !deadline.hasExpired()) {
      if (!server.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) break;
      log += server.readAllStandardError();
      const auto match = portField.match(QString::fromUtf8(log));
      if (match.hasMatch()) port = match.captured(1).toUShort();
    }
    std::fwrite(log.constData(), 1, static_cast<size_t>(log.size()), stderr);
    QVERIFY2(port != 0, "the loopback server told its port");
    QVERIFY(wanted == 0 || port == wanted);
    // Its later log lines go to our standard error as they come.
    connect(&server, &QProcess::readyReadStandardError, this, [&server] {
      const QByteArray more = server.readAllStandardError();
      std::fwrite(more.constData(), 1, static_cast<size_t>(more.size()), stderr);
    });
  }

  // An HTTP origin that answers every request with kOriginBody and closes the connection.
  void StartOrigin() {
    QVERIFY(origin_.listen(QHostAddress::LocalHost, 0));
    connect(&origin_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* conn = origin_.nextPendingConnection()) {
        connect(conn, &QTcpSocket::disconnected, conn, &QObject::deleteLater);
        connect(conn, &QTcpSocket::readyRead, conn, [conn] {
          conn->setProperty("request", conn->property("request").toByteArray() + conn->readAll());
          if (!conn->property("request").toByteArray().contains("\r\n\r\n")) return;
          conn->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                      "Content-Length: " +
                      QByteArray::number(kOriginBody.size()) + "\r\n\r\n" + kOriginBody);
          conn->disconnectFromHost();
        });
      }
    });
  }

  // Sends `bytes` through the SOCKS5 proxy on `socks5` to a loopback sink and waits until the
  // sink has them all.
  bool Upload(quint16 socks5, qint64 bytes) {
    QTcpServer sink;
    if (!sink.listen(QHostAddress::LocalHost, 0)) return false;
    qint64 received = 0;
    connect(&sink, &QTcpServer::newConnection, this, [&] {
      while (QTcpSocket* conn = sink.nextPendingConnection()) {
        connect(conn, &QTcpSocket::readyRead, conn,
                [&received, conn] { received += conn->readAll().size(); });
      }
    });
    QTcpSocket app;
    app.setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), socks5));
    app.connectToHost(QStringLiteral("127.0.0.1"), sink.serverPort());
    if (!app.waitForConnected(kProcessLimitMs)) return false;
    app.write(QByteArray(bytes, 'u'));
    QDeadlineTimer deadline(kStartLimitMs);
    while (received < bytes && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    app.abort();
    return received == bytes;
  }

  // Ends a server we started (SIGTERM: it closes its tunnels with a normal close frame).
  static void StopServer(QProcess& server) {
    if (server.state() == QProcess::NotRunning) return;
    server.terminate();
    if (!server.waitForFinished(kProcessLimitMs)) server.kill();
    server.waitForFinished(kProcessLimitMs);
  }

  static ControlApi RealApi() {
    return ControlApi{&NewClientHandles,      &StartClientWrapper, &StopClientWrapper,
                      &StartClientWithConfig, &StatusJsonWrapper,  &WaitStatusChangeWrapper};
  }

  // Under a real display with VANTREL_SCREENSHOT_DIR set, saves the window with its frame as
  // desktop-NAME.png there (desktop/screenshot.sh).
  static void Screenshot(QWidget& window, const char* name) {
    const QString dir = qEnvironmentVariable("VANTREL_SCREENSHOT_DIR");
    if (dir.isEmpty() || QGuiApplication::platformName() == QLatin1String("offscreen")) return;
    QTest::qWait(300);  // lets the window manager and the window paint; captures only
    const QRect frame = window.frameGeometry();
    const QPixmap shot = window.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(),
                                                     frame.height());
    const QString file = QStringLiteral("%1/desktop-%2.png").arg(dir, QLatin1String(name));
    if (!shot.save(file, "PNG")) qWarning("cannot save %s", qPrintable(file));
  }

  // GET `path` from the loopback port; the body of a 200 answer.
  static bool HttpGet(quint16 port, const char* path, QByteArray& body) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(kProcessLimitMs)) return false;
    socket.write(QByteArray("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 "Connection: close\r\n\r\n");
    QByteArray answer;
    while (socket.waitForReadyRead(kProcessLimitMs)) answer += socket.readAll();
    answer += socket.readAll();
    if (!answer.startsWith("HTTP/1.1 200")) return false;
    body = answer.mid(answer.indexOf("\r\n\r\n") + 4);
    return true;
  }

  // Fetches the origin's page with curl through the SOCKS5 proxy on `socks5`, naming the
  // origin `host`, logging in to the proxy with `login` ("user:password") when given. The event
  // loop runs meanwhile, so the origin can answer.
  bool Curl(quint16 socks5, QByteArray& body, const char* host = "localhost",
            const QString& login = QString()) {
    QProcess curl;
    QSignalSpy finished(&curl, &QProcess::finished);
    QStringList arguments = {QStringLiteral("--silent"), QStringLiteral("--show-error"),
                             QStringLiteral("--max-time"), QStringLiteral("10"),
                             QStringLiteral("--socks5-hostname"), Address(socks5)};
    // Through curl's configuration on standard input, so the password is on no command line.
    if (!login.isEmpty()) arguments << QStringLiteral("--config") << QStringLiteral("-");
    arguments << QStringLiteral("http://%1:%2/").arg(QLatin1String(host)).arg(origin_.serverPort());
    curl.start(QStringLiteral("curl"), arguments);
    if (!login.isEmpty()) {
      curl.write("proxy-user = \"" + login.toUtf8() + "\"\n");
    }
    curl.closeWriteChannel();
    if (finished.isEmpty() && !finished.wait(kCurlLimitMs)) {
      curl.kill();
      curl.waitForFinished(kProcessLimitMs);
      qWarning("curl did not finish in time");
      return false;
    }
    body = curl.readAllStandardOutput();
    if (curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0) {
      qWarning("curl failed (%d): %s", curl.exitCode(), curl.readAllStandardError().constData());
      return false;
    }
    return true;
  }

  static bool Accepts(quint16 port) {
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    return probe.waitForConnected(kProcessLimitMs);
  }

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
  QPushButton* Submit() const {
    auto* button = view_->findChild<QPushButton*>(QStringLiteral("submitButton"));
    Q_ASSERT(button != nullptr);
    return button;
  }

  QProcess server_;
  quint16 server_port_ = 0;
  QProcess keyed_server_;
  quint16 keyed_server_port_ = 0;
  QTcpServer origin_;
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<UserDefaults> defaults_;
  std::unique_ptr<ContentView> view_;
};

QTEST_MAIN(DesktopE2eTest)
#include "e2e_test.moc"

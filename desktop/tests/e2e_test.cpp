// The desktop form end to end: the real libvantrel.so behind the form, a loopback tunnel server
// process as the remote server, curl as the application that uses the SOCKS5 proxy.
#include "content_view.hpp"

#include "user_defaults.hpp"

#include <vantrel/control_api.h>

#include <QCheckBox>
#include <QDeadlineTimer>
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
    StartTunnelServer(server_, serverPort_, {});
    StartTunnelServer(keyedServer_, keyedServerPort_,
                      {QStringLiteral("--key"), QStringLiteral("desktop-key")});
  }

  void cleanupTestCase() {
    for (QProcess* server : {&server_, &keyedServer_}) {
      if (server->state() != QProcess::NotRunning) {
        server->terminate();  // SIGTERM to the server we started
        if (!server->waitForFinished(kProcessLimitMs)) server->kill();
      }
    }
  }

  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    defaults_ = std::make_unique<UserDefaults>(dir_->filePath("vantrel-desktop.conf"));
    view_ = std::make_unique<ContentView>(
        *defaults_, ControlApi{&NewClientHandles, &StartClientWrapper, &StopClientWrapper,
                              &StartClientWithConfig, &StatusJsonWrapper,
                              &WaitStatusChangeWrapper});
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
    Field("uiSocks5Addr")->setText(Address(socks5));
    Field("uiRemoteAddr")->setText(QStringLiteral("ws://127.0.0.1:%1/").arg(serverPort_));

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

    submit->click();
    QCOMPARE(submit->text(), QString("Stopping..."));
    QTRY_COMPARE_WITH_TIMEOUT(view_->uiSubmitBtnLabel(), QString("Start"), kStartLimitMs);
    QVERIFY(submit->isEnabled());
    QVERIFY(!view_->showingAlert());
    QVERIFY2(!Accepts(socks5), "the stop closed the SOCKS5 listener");
  }

  // The key field reaches a server that requires a key; a wrong key is refused with an alert.
  void connectionKeyReachesAKeyedServer() {
    const quint16 socks5 = FreePort();
    Field("uiSocks5Addr")->setText(Address(socks5));
    Field("uiRemoteAddr")->setText(QStringLiteral("ws://127.0.0.1:%1/").arg(keyedServerPort_));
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

  // The form is not told when the server ends the tunnel: it shows "Stop" until pressed, and
  // that press only resets the handle, which then starts again.
  void clientEndedByTheServerStopsQuietlyAndStartsAgain() {
    const quint16 socks5 = FreePort();
    Field("uiSocks5Addr")->setText(Address(socks5));
    Field("uiRemoteAddr")->setText(QStringLiteral("ws://127.0.0.1:%1/").arg(serverPort_));
    Submit()->click();
    QTRY_COMPARE_WITH_TIMEOUT(view_->uiSubmitBtnLabel(), QString("Stop"), kStartLimitMs);
    QVERIFY(Accepts(socks5));

    // SIGUSR1: the server closes its tunnels with a normal close frame and goes on serving.
    QCOMPARE(::kill(static_cast<pid_t>(server_.processId()), SIGUSR1), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!Accepts(socks5), kStartLimitMs);
    QCOMPARE(view_->uiSubmitBtnLabel(), QString("Stop"));

    Submit()->click();
    QTRY_COMPARE_WITH_TIMEOUT(view_->uiSubmitBtnLabel(), QString("Start"), kStartLimitMs);
    QVERIFY(!view_->showingAlert());

    Submit()->click();
    QTRY_COMPARE_WITH_TIMEOUT(view_->uiSubmitBtnLabel(), QString("Stop"), kStartLimitMs);
    QByteArray body;
    QVERIFY(Curl(socks5, body));
    QCOMPARE(body, kOriginBody);
    Submit()->click();
    QTRY_COMPARE_WITH_TIMEOUT(view_->uiSubmitBtnLabel(), QString("Start"), kStartLimitMs);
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
    Field("uiRemoteAddr")->setText(QStringLiteral("ws://127.0.0.1:%1/").arg(serverPort_));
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
  void StartTunnelServer(QProcess& server, quint16& port, const QStringList& extra) {
    server.setProgram(QStringLiteral(VANTREL_LOOPBACK_SERVER));
    server.setArguments(QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")} +
                        extra);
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

  // Fetches the origin's page with curl through the SOCKS5 proxy on `socks5`. The event loop
  // runs meanwhile, so the origin can answer.
  bool Curl(quint16 socks5, QByteArray& body) {
    QProcess curl;
    QSignalSpy finished(&curl, &QProcess::finished);
    curl.start(QStringLiteral("curl"),
               {QStringLiteral("--silent"), QStringLiteral("--show-error"),
                QStringLiteral("--max-time"), QStringLiteral("10"),
                QStringLiteral("--socks5-hostname"), Address(socks5),
                QStringLiteral("http://localhost:%1/").arg(origin_.serverPort())});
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
  quint16 serverPort_ = 0;
  QProcess keyedServer_;
  quint16 keyedServerPort_ = 0;
  QTcpServer origin_;
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<UserDefaults> defaults_;
  std::unique_ptr<ContentView> view_;
};

QTEST_MAIN(DesktopE2eTest)
#include "e2e_test.moc"

// ContentView: layout, bindings between widgets and settings, the start/stop flow and the view
// of the client's pushed state.
#include "content_view.hpp"

#include "form_kit.hpp"
#include "proxy_settings.hpp"
#include "throughput_chart.hpp"
#include "user_defaults.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>

namespace vantrel::desktop {

namespace {

const QString kSectionBasic = QStringLiteral("Basic");
const QString kSectionVPN = QStringLiteral("VPN");
const QString kSectionAdvanced = QStringLiteral("Advanced");

const QString kLabelSocks5Addr = QStringLiteral("socks5 address");
const QString kLabelRemoteAddr = QStringLiteral("remote address");
const QString kLabelConnectionKey = QStringLiteral("connection key");
const QString kLabelHttpProxy = QStringLiteral("http(s) proxy");
const QString kLabelHttpAddr = QStringLiteral("http(s) address");
const QString kLabelSkipTlsVerify = QStringLiteral("Skip TLS verification");
const QString kLabelVPNEnable = QStringLiteral("Enable VPN");
const QString kLabelForceLogout = QStringLiteral("Force logout");
const QString kLabelHostEncrypt = QStringLiteral("Host encrypt");
const QString kLabelVPNHost = QStringLiteral("VPN host");
const QString kLabelUsername = QStringLiteral("Username");
const QString kLabelPassword = QStringLiteral("Password");
const QString kLabelReconnect = QStringLiteral("Reconnect");
const QString kLabelTunnels = QStringLiteral("Tunnels");
const QString kLabelEarlyReply = QStringLiteral("Answer at once");
const QString kLabelBypass = QStringLiteral("Direct routes");
const QString kLabelProxyUser = QStringLiteral("Proxy user");
const QString kLabelProxyPassword = QStringLiteral("Proxy password");
const QString kLabelStatusAddr = QStringLiteral("Status page");

const QString kTipReconnect =
    QStringLiteral("Keep the local ports and dial the server again when the tunnel is lost");
const QString kTipEarlyReply = QStringLiteral(
    "Answer applications at once, before the server has reached the target");
const QString kTipBypass = QStringLiteral(
    "Hosts, .domains, IP addresses and CIDR ranges that are reached directly, not through the "
    "server; separated by commas");
const QString kTipProxyAuth = QStringLiteral(
    "With a user and a password, applications must log in to the local proxy ports");
const QString kTipStatusAddr =
    QStringLiteral("host:port of the client's status page; empty for none");

const QString kPlaceholderAddress = QStringLiteral("Placeholder");
const QString kPlaceholderConnectionKey = QStringLiteral("none");
const QString kNoteKeyKept = QStringLiteral("kept in the session's secret store");
const QString kNoteKeyNotKept = QStringLiteral("not remembered: no secret store is running");
// The gateway host has no usable default: the field shows an example, greyed, and holds no value.
const QString kPlaceholderVPNHost = QStringLiteral("vpn.example.org");
const QString kPlaceholderUsername = QStringLiteral("vpn username");
const QString kPlaceholderPassword = QStringLiteral("vpn password");
const QString kPlaceholderBypass = QStringLiteral(".corp.example, 10.0.0.0/8");
const QString kPlaceholderProxyUser = QStringLiteral("none");
const QString kPlaceholderStatusAddr = QStringLiteral("off, e.g. 127.0.0.1:1090");
const QString kNoteAdvancedWithVpn =
    QStringLiteral("Not used with the VPN gateway: it starts with the basic settings only.");
const QString kStatusLinkText = QStringLiteral("<a href=\"%1\">Open the status page</a>");

const QString kButtonNetworkPreferences = QStringLiteral("Network Preferences");
const QString kSubmitStart = QStringLiteral("Start");
const QString kSubmitLaunching = QStringLiteral("Launching...");
const QString kSubmitStop = QStringLiteral("Stop");
const QString kSubmitStopping = QStringLiteral("Stopping...");

const QString kToggleUseSystemProxy = QStringLiteral("Use as system proxy");
const QString kSystemProxyFailed =
    QStringLiteral("The desktop's proxy settings could not be changed.");
const QString kSystemProxyRecovered = QStringLiteral(
    "The desktop's proxy settings were put back: vantrel ended last time without restoring "
    "them.");

const QString kAlertTitle = QStringLiteral("Error");
const QString kNoticeTitle = QStringLiteral("vantrel");
const QString kAlertButton = QStringLiteral("OK");

constexpr int kButtonRowSpacing = 20;

QLineEdit* MakeTextField(const char* name, const QString& placeholder) {
  auto* field = new QLineEdit;
  field->setObjectName(QLatin1String(name));
  field->setPlaceholderText(placeholder);
  return field;
}

QCheckBox* MakeToggle(const char* name, const QString& text = QString()) {
  auto* toggle = new QCheckBox(text);
  toggle->setObjectName(QLatin1String(name));
  return toggle;
}

void ShowText(QLineEdit& field, const QString& text) {
  if (field.text() != text) {
    field.setText(text);
  }
}

void ShowChecked(QCheckBox& toggle, bool checked) {
  if (toggle.isChecked() != checked) {
    toggle.setChecked(checked);
  }
}

// A page of the settings with its section.
QWidget* MakePage(QTabWidget& pages, const QString& title, std::optional<FormSection>& section) {
  auto* page = new QWidget;
  QVBoxLayout* form = MakeForm(*page);
  section.emplace(*form, title);
  form->addStretch(1);
  pages.addTab(page, title);
  return page;
}

// The page's address for a status address as the core takes it (":1090" listens everywhere:
// the page is then opened on loopback); empty when it is no address.
QUrl StatusPageUrl(const QString& address) {
  const auto hostPort = SplitHostPort(address.trimmed());
  if (!hostPort) return QUrl();
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(hostPort->first);
  url.setPort(hostPort->second);
  url.setPath(QStringLiteral("/"));
  return url;
}

QStringList DirectRoutes(const QString& bypass) {
  QStringList routes;
  for (const QString& entry : bypass.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    if (!entry.trimmed().isEmpty()) routes << entry.trimmed();
  }
  return routes;
}

}  // namespace

ContentView::ContentView(UserDefaults& defaults, const ControlApi& api, SecretStore* secrets,
                         QWidget* parent, std::unique_ptr<SystemProxy> systemProxy)
    : QWidget(parent),
      defaults_(defaults),
      secrets_(secrets),
      client_(api),
      systemProxy_(systemProxy ? std::move(systemProxy) : std::make_unique<SystemProxy>()),
      dispatcher_(this) {
  BuildLayout();
  BindFields();
  RefreshStatus();
  watcher_ = std::make_unique<StatusWatcher>(
      this, client_, [this](const QByteArray& json, std::uint64_t change) {
        const bool wasRunning = status_.running();
        ApplyStatus(json, change, wasRunning);
      });
}

ContentView::~ContentView() {
  watcher_.reset();
  if (systemProxy_->inUse()) systemProxy_->Restore();
}

void ContentView::BuildLayout() {
  QVBoxLayout* form = MakeForm(*this);
  pages_ = new QTabWidget;
  pages_->setObjectName(QStringLiteral("settingsPages"));
  form->addWidget(pages_);

  socks5Addr_ = MakeTextField("uiSocks5Addr", kPlaceholderAddress);
  remoteAddr_ = MakeTextField("uiRemoteAddr", kPlaceholderAddress);
  connectionKey_ = MakeTextField("uiConnectionKey", kPlaceholderConnectionKey);
  connectionKey_->setEchoMode(QLineEdit::Password);
  const bool keyKept = secrets_ != nullptr && secrets_->Available();
  connectionKeyNote_ = new QLabel(keyKept ? kNoteKeyKept : kNoteKeyNotKept);
  connectionKeyNote_->setObjectName(QStringLiteral("uiConnectionKeyNote"));
  QFont small = connectionKeyNote_->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  connectionKeyNote_->setFont(small);
  connectionKeyNote_->setWordWrap(true);
  enableHttpProxy_ = MakeToggle("uiEnableHttpProxy");
  httpAddr_ = MakeTextField("uiHttpAddr", kPlaceholderAddress);
  skipTlsVerify_ = MakeToggle("uiSkipTSLerify");
  std::optional<FormSection> basic;
  MakePage(*pages_, kSectionBasic, basic);
  basic->AddRow(kLabelSocks5Addr, socks5Addr_);
  basic->AddRow(kLabelRemoteAddr, remoteAddr_);
  basic->AddRow(kLabelConnectionKey, connectionKey_);
  basic->AddRow(QString(), connectionKeyNote_);
  basic->AddRow(kLabelHttpProxy, enableHttpProxy_);
  basic->AddRow(kLabelHttpAddr, httpAddr_);
  basic->AddRow(kLabelSkipTlsVerify, skipTlsVerify_);

  vpnEnable_ = MakeToggle("uiVPNEnable");
  vpnForceLogout_ = MakeToggle("uiVPNForceLogout");
  vpnHostEncrypt_ = MakeToggle("uiVPNHostEncrypt");
  vpnHost_ = MakeTextField("uiVPNHost", kPlaceholderVPNHost);
  vpnUsername_ = MakeTextField("uiVPNUsername", kPlaceholderUsername);
  vpnPassword_ = MakeTextField("uiVPNPassword", kPlaceholderPassword);
  vpnPassword_->setEchoMode(QLineEdit::Password);
  std::optional<FormSection> vpn;
  MakePage(*pages_, kSectionVPN, vpn);
  vpn->AddRow(kLabelVPNEnable, vpnEnable_);
  vpn->AddRow(kLabelForceLogout, vpnForceLogout_);
  vpn->AddRow(kLabelHostEncrypt, vpnHostEncrypt_);
  vpn->AddRow(kLabelVPNHost, vpnHost_);
  vpn->AddRow(kLabelUsername, vpnUsername_);
  vpn->AddRow(kLabelPassword, vpnPassword_);

  reconnect_ = MakeToggle("uiReconnect");
  reconnect_->setToolTip(kTipReconnect);
  tunnels_ = new QSpinBox;
  tunnels_->setObjectName(QStringLiteral("uiTunnels"));
  // The core's range; a stored value outside it is shown clamped but sent as stored.
  tunnels_->setRange(1, 16);
  earlyReply_ = MakeToggle("uiEarlyReply");
  earlyReply_->setToolTip(kTipEarlyReply);
  bypass_ = MakeTextField("uiBypass", kPlaceholderBypass);
  bypass_->setToolTip(kTipBypass);
  proxyUser_ = MakeTextField("uiProxyUser", kPlaceholderProxyUser);
  proxyUser_->setToolTip(kTipProxyAuth);
  proxyPassword_ = MakeTextField("uiProxyPassword", QString());
  proxyPassword_->setEchoMode(QLineEdit::Password);
  proxyPassword_->setToolTip(kTipProxyAuth);
  statusAddr_ = MakeTextField("uiStatusAddr", kPlaceholderStatusAddr);
  statusAddr_->setToolTip(kTipStatusAddr);
  statusLink_ = new QLabel;
  statusLink_->setObjectName(QStringLiteral("statusPageLink"));
  statusLink_->setTextFormat(Qt::RichText);
  statusLink_->setTextInteractionFlags(Qt::LinksAccessibleByMouse |
                                       Qt::LinksAccessibleByKeyboard);
  statusLink_->setOpenExternalLinks(true);  // the desktop's browser
  advancedNote_ = new QLabel(kNoteAdvancedWithVpn);
  advancedNote_->setObjectName(QStringLiteral("uiAdvancedNote"));
  advancedNote_->setWordWrap(true);
  advancedNote_->setFont(small);
  std::optional<FormSection> advanced;
  MakePage(*pages_, kSectionAdvanced, advanced);
  advanced->AddRow(kLabelReconnect, reconnect_);
  advanced->AddRow(kLabelTunnels, tunnels_);
  advanced->AddRow(kLabelEarlyReply, earlyReply_);
  advanced->AddRow(kLabelBypass, bypass_);
  advanced->AddRow(kLabelProxyUser, proxyUser_);
  advanced->AddRow(kLabelProxyPassword, proxyPassword_);
  advanced->AddRow(kLabelStatusAddr, statusAddr_);
  advanced->AddRow(QString(), statusLink_);
  advanced->AddRow(QString(), advancedNote_);
  advancedNote_->setMinimumHeight(36);
  advancedNote_->setMaximumHeight(36);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(kButtonRowSpacing);
  networkPreferences_ = new QPushButton(kButtonNetworkPreferences);
  networkPreferences_->setObjectName(QStringLiteral("networkPreferencesButton"));
  networkPreferences_->setAutoDefault(false);
  networkPreferences_->setVisible(CurrentProxySettingsCommand().has_value());
  submit_ = new QPushButton;
  submit_->setObjectName(QStringLiteral("submitButton"));
  submit_->setAutoDefault(false);
  buttons->addWidget(networkPreferences_, 0, Qt::AlignVCenter);
  buttons->addStretch(1);
  buttons->addWidget(submit_, 0, Qt::AlignVCenter);
  form->addLayout(buttons);

  statusLine_ = new QLabel;
  statusLine_->setObjectName(QStringLiteral("statusLine"));
  statusLine_->setWordWrap(true);
  counters_ = new QLabel;
  counters_->setObjectName(QStringLiteral("counters"));
  totals_ = new QLabel;
  totals_->setObjectName(QStringLiteral("totals"));
  chart_ = new ThroughputChart;
  useSystemProxy_ = MakeToggle("uiUseSystemProxy", kToggleUseSystemProxy);
  useSystemProxy_->setVisible(systemProxy_->Available());
  form->addWidget(statusLine_);
  form->addWidget(counters_);
  form->addWidget(totals_);
  form->addWidget(chart_);
  form->addWidget(useSystemProxy_);
  form->addStretch(1);
}

void ContentView::BindFields() {
  Configs* c = &config_;
  connect(socks5Addr_, &QLineEdit::textChanged, c, &Configs::setUiSocks5Addr);
  connect(remoteAddr_, &QLineEdit::textChanged, c, &Configs::setUiRemoteAddr);
  connect(connectionKey_, &QLineEdit::textChanged, c, &Configs::setUiConnectionKey);
  connect(enableHttpProxy_, &QCheckBox::toggled, c, &Configs::setUiEnableHttpProxy);
  connect(httpAddr_, &QLineEdit::textChanged, c, &Configs::setUiHttpAddr);
  connect(skipTlsVerify_, &QCheckBox::toggled, c, &Configs::setUiSkipTSLerify);
  connect(vpnEnable_, &QCheckBox::toggled, c, &Configs::setUiVPNEnable);
  connect(vpnForceLogout_, &QCheckBox::toggled, c, &Configs::setUiVPNForceLogout);
  connect(vpnHostEncrypt_, &QCheckBox::toggled, c, &Configs::setUiVPNHostEncrypt);
  connect(vpnHost_, &QLineEdit::textChanged, c, &Configs::setUiVPNHost);
  connect(vpnUsername_, &QLineEdit::textChanged, c, &Configs::setUiVPNUsername);
  connect(vpnPassword_, &QLineEdit::textChanged, c, &Configs::setUiVPNPassword);
  connect(reconnect_, &QCheckBox::toggled, c, &Configs::setUiReconnect);
  connect(tunnels_, &QSpinBox::valueChanged, c, &Configs::setUiTunnels);
  connect(earlyReply_, &QCheckBox::toggled, c, &Configs::setUiEarlyReply);
  connect(bypass_, &QLineEdit::textChanged, c, &Configs::setUiBypass);
  connect(proxyUser_, &QLineEdit::textChanged, c, &Configs::setUiProxyUser);
  connect(proxyPassword_, &QLineEdit::textChanged, c, &Configs::setUiProxyPassword);
  connect(statusAddr_, &QLineEdit::textChanged, c, &Configs::setUiStatusAddr);
  connect(c, &Configs::changed, this, &ContentView::Redraw);

  connect(networkPreferences_, &QPushButton::clicked, this,
          &ContentView::openNetworkProxyPreferences);
  connect(submit_, &QPushButton::clicked, this, &ContentView::onSubmit);
  connect(useSystemProxy_, &QCheckBox::toggled, this, &ContentView::UseSystemProxy);
}

QString ContentView::uiSubmitBtnLabel() const {
  switch (busy_) {
    case Busy::starting:
      return kSubmitLaunching;
    case Busy::stopping:
      return kSubmitStopping;
    case Busy::idle:
      break;
  }
  return status_.running() ? kSubmitStop : kSubmitStart;
}

void ContentView::Redraw() {
  const ConfigValues& v = config_.values();
  // Only an idle form edits: from Start until the client has stopped, the fields show what the
  // client was started with.
  const bool idle = busy_ == Busy::idle && !status_.running();
  ShowText(*socks5Addr_, v.uiSocks5Addr);
  ShowText(*remoteAddr_, v.uiRemoteAddr);
  ShowText(*connectionKey_, v.uiConnectionKey);
  ShowChecked(*enableHttpProxy_, v.uiEnableHttpProxy);
  ShowText(*httpAddr_, v.uiHttpAddr);
  disableInput(*socks5Addr_, !idle);
  disableInput(*remoteAddr_, !idle);
  disableInput(*connectionKey_, !idle);
  enableHttpProxy_->setEnabled(idle);
  disableInput(*httpAddr_, !idle || !v.uiEnableHttpProxy);
  ShowChecked(*skipTlsVerify_, v.uiSkipTSLerify);
  skipTlsVerify_->setEnabled(idle);

  ShowChecked(*vpnEnable_, v.uiVPNEnable);
  ShowChecked(*vpnForceLogout_, v.uiVPNForceLogout);
  ShowChecked(*vpnHostEncrypt_, v.uiVPNHostEncrypt);
  ShowText(*vpnHost_, v.uiVPNHost);
  ShowText(*vpnUsername_, v.uiVPNUsername);
  ShowText(*vpnPassword_, v.uiVPNPassword);
  vpnEnable_->setEnabled(idle);
  vpnForceLogout_->setEnabled(idle && v.uiVPNEnable);
  vpnHostEncrypt_->setEnabled(idle && v.uiVPNEnable);
  for (QLineEdit* field : {vpnHost_, vpnUsername_, vpnPassword_}) {
    disableInput(*field, !idle || !v.uiVPNEnable);
  }

  // The gateway's start carries none of the advanced settings.
  const bool advanced = idle && !v.uiVPNEnable;
  ShowChecked(*reconnect_, v.uiReconnect);
  if (tunnels_->value() != v.uiTunnels) {
    const QSignalBlocker quiet(tunnels_);  // a clamped stored value stays as stored
    tunnels_->setValue(v.uiTunnels);
  }
  ShowChecked(*earlyReply_, v.uiEarlyReply);
  ShowText(*bypass_, v.uiBypass);
  ShowText(*proxyUser_, v.uiProxyUser);
  ShowText(*proxyPassword_, v.uiProxyPassword);
  ShowText(*statusAddr_, v.uiStatusAddr);
  reconnect_->setEnabled(advanced);
  tunnels_->setEnabled(advanced);
  earlyReply_->setEnabled(advanced);
  for (QLineEdit* field : {bypass_, proxyUser_, proxyPassword_, statusAddr_}) {
    disableInput(*field, !advanced);
  }
  advancedNote_->setVisible(v.uiVPNEnable);
  const QUrl page = StatusPageUrl(v.uiStatusAddr);
  statusLink_->setText(page.isValid() ? kStatusLinkText.arg(page.toString()) : QString());
  // The page answers only while the client runs.
  statusLink_->setEnabled(status_.running() && !v.uiVPNEnable);

  submit_->setText(uiSubmitBtnLabel());
  submit_->setEnabled(uiEnableSubmitBtn());

  statusLine_->setText(StatusLine(status_));
  counters_->setText(CountersLine(status_));
  totals_->setText(TotalsLine(status_));
  chart_->setSeries(status_.up, status_.down);
  useSystemProxy_->setEnabled(busy_ == Busy::idle && status_.running());
  emit stateChanged();
}

void ContentView::RefreshStatus() {
  std::uint64_t seen = statusChange_;
  const QByteArray json = client_.waitStatus(seen, 0);
  ApplyStatus(json, seen, status_.running());
}

void ContentView::ApplyStatus(const QByteArray& json, std::uint64_t change, bool wasRunning) {
  // A status read before the one shown is older news.
  if (change >= statusChange_) {
    statusChange_ = change;
    status_ = ParseClientStatus(json);
  }
  // Ended on its own (no stop was asked for): nothing carries the desktop's traffic any more.
  if (busy_ == Busy::idle && wasRunning && !status_.running()) {
    RestoreSystemProxy();
    Notify(StatusLine(status_));
  }
  Redraw();
}

QString ContentView::statusLineText() const { return statusLine_->text(); }

QString ContentView::countersText() const { return counters_->text(); }

QString ContentView::totalsText() const { return totals_->text(); }

void ContentView::UseSystemProxy(bool use) {
  if (!use) {
    RestoreSystemProxy();
    return;
  }
  if (systemProxy_->inUse()) return;
  const ConfigValues& v = config_.values();
  if (!systemProxy_->Use(v.uiSocks5Addr, v.uiEnableHttpProxy ? v.uiHttpAddr : QString(),
                         DirectRoutes(v.uiBypass))) {
    const QSignalBlocker quiet(useSystemProxy_);
    useSystemProxy_->setChecked(false);
    ShowAlert(kSystemProxyFailed);
  }
}

void ContentView::RestoreSystemProxy() {
  if (systemProxy_->inUse() && !systemProxy_->Restore()) ShowAlert(kSystemProxyFailed);
  if (useSystemProxy_ != nullptr && useSystemProxy_->isChecked()) {
    const QSignalBlocker quiet(useSystemProxy_);
    useSystemProxy_->setChecked(false);
  }
}

void ContentView::RecoverSystemProxy() {
  if (systemProxy_->RecoverLeftover()) Notify(kSystemProxyRecovered);
}

void ContentView::LoadUserDefaults() {
  LoadConfigs(defaults_, config_);
  if (secrets_ != nullptr && secrets_->Available()) {
    if (const auto key = secrets_->ReadKey()) {
      config_.setUiConnectionKey(*key);
    }
    if (const auto password = secrets_->Read(QLatin1String(kSecretProxyPassword))) {
      config_.setUiProxyPassword(*password);
    }
  }
}

void ContentView::StoreUserDefaults() {
  StoreConfigs(config_, defaults_);
  if (secrets_ != nullptr && secrets_->Available()) {
    secrets_->WriteKey(config_.uiConnectionKey());
    secrets_->Write(QLatin1String(kSecretProxyPassword), config_.uiProxyPassword());
  }
}

namespace {

// What a start or stop job hands back besides its text: the status right after it.
struct AfterCall {
  QByteArray json;
  std::uint64_t change = 0;
};

}  // namespace

void ContentView::onSubmit() {
  if (busy_ != Busy::idle) {
    return;
  }
  auto after = std::make_shared<AfterCall>();
  if (!status_.running()) {
    busy_ = Busy::starting;
    Redraw();
    dispatcher_.Run(
        [client = client_, settings = config_.values(), after] {
          const QString text = client.startClient(settings).value_or(QString());
          after->json = client.waitStatus(after->change, 0);
          return text;
        },
        [this, after](const QString& text) { FinishStart(text, after->json, after->change); });
    return;
  }
  busy_ = Busy::stopping;
  Redraw();
  dispatcher_.Run(
      [client = client_, after] {
        const QString text = client.stopClient().value_or(QString());
        after->json = client.waitStatus(after->change, 0);
        return text;
      },
      [this, after](const QString& text) { FinishStop(text, after->json, after->change); });
}

void ContentView::FinishStart(const QString& text, const QByteArray& json,
                              std::uint64_t change) {
  busy_ = Busy::idle;
  // A client that started and is already gone has ended on its own.
  ApplyStatus(json, change, text.isEmpty());
  if (!text.isEmpty()) {
    ShowAlert(text);
  }
}

void ContentView::FinishStop(const QString& text, const QByteArray& json, std::uint64_t change) {
  busy_ = Busy::idle;
  RestoreSystemProxy();
  ApplyStatus(json, change, false);
  if (!text.isEmpty()) {
    ShowAlert(text);
  }
}

void ContentView::Notify(const QString& message) {
  emit notified(message);
  if (!trayNotifies_) ShowAlert(message, kNoticeTitle);
}

void ContentView::ShowAlert(const QString& message) { ShowAlert(message, kAlertTitle); }

void ContentView::ShowAlert(const QString& message, const QString& title) {
  alertMessage_ = message;
  showingAlert_ = true;
  if (alert_) {
    alert_->setWindowTitle(title);
    alert_->setText(message);
    return;
  }
  alert_ = new QMessageBox(QMessageBox::NoIcon, title, message, QMessageBox::NoButton, this);
  QPushButton* ok = alert_->addButton(kAlertButton, QMessageBox::AcceptRole);
  alert_->setDefaultButton(ok);
  alert_->setAttribute(Qt::WA_DeleteOnClose);
  connect(alert_, &QMessageBox::finished, this, [this] { showingAlert_ = false; });
  alert_->open();
}

void ContentView::openNetworkProxyPreferences() { OpenProxySettings(); }

}  // namespace vantrel::desktop

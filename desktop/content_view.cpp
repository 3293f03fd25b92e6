// ContentView: layout, bindings between widgets and settings, and the start/stop flow.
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
#include <QTimer>
#include <QVBoxLayout>

namespace vantrel::desktop {

namespace {

const QString kSectionBasic = QStringLiteral("Basic");
const QString kSectionVPN = QStringLiteral("VPN");

const QString kLabelSocks5Addr = QStringLiteral("socks5 address");
const QString kLabelRemoteAddr = QStringLiteral("remote address");
const QString kLabelConnectionKey = QStringLiteral("connection key");
const QString kLabelHttpProxy = QStringLiteral("http(s) proxy");
const QString kLabelHttpAddr = QStringLiteral("http(s) address");
const QString kLabelSkipTlsVerify = QStringLiteral("skip TSL verify");
const QString kLabelVPNEnable = QStringLiteral("Enable VPN");
const QString kLabelForceLogout = QStringLiteral("Force logout");
const QString kLabelHostEncrypt = QStringLiteral("Host encrypt");
const QString kLabelVPNHost = QStringLiteral("VPN host");
const QString kLabelUsername = QStringLiteral("Username");
const QString kLabelPassword = QStringLiteral("Password");

const QString kToggleEnableHttpProxy = QStringLiteral("Enable http(s) proxy");
const QString kToggleSkipTlsVerify = QStringLiteral("Skip TSL verify");

const QString kPlaceholderAddress = QStringLiteral("Placeholder");
const QString kPlaceholderConnectionKey = QStringLiteral("none");
const QString kNoteKeyKept = QStringLiteral("kept in the session's secret store");
const QString kNoteKeyNotKept = QStringLiteral("not remembered: no secret store is running");
// The gateway host has no usable default: the field shows an example, greyed, and holds no value.
const QString kPlaceholderVPNHost = QStringLiteral("vpn.example.org");
const QString kPlaceholderUsername = QStringLiteral("vpn username");
const QString kPlaceholderPassword = QStringLiteral("vpn password");

const QString kButtonNetworkPreferences = QStringLiteral("Network Preferences");
const QString kSubmitStart = QStringLiteral("Start");
const QString kSubmitLaunching = QStringLiteral("Launching...");
const QString kSubmitStop = QStringLiteral("Stop");
const QString kSubmitStopping = QStringLiteral("Stopping...");

const QString kToggleUseSystemProxy = QStringLiteral("Use as system proxy");
const QString kSystemProxyFailed =
    QStringLiteral("The desktop's proxy settings could not be changed.");
constexpr int kStatusPeriodMs = 1000;

const QString kAlertTitle = QStringLiteral("Error");
const QString kAlertButton = QStringLiteral("OK");

constexpr int kButtonRowSpacing = 20;

QLineEdit* MakeTextField(const char* name, const QString& placeholder) {
  auto* field = new QLineEdit;
  field->setObjectName(QLatin1String(name));
  field->setPlaceholderText(placeholder);
  return field;
}

QCheckBox* MakeToggle(const char* name, const QString& text) {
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

}  // namespace

ContentView::ContentView(UserDefaults& defaults, const ControlApi& api, SecretStore* secrets,
                         QWidget* parent)
    : QWidget(parent),
      uiSubmitBtnLabel_(kSubmitStart),
      defaults_(defaults),
      secrets_(secrets),
      client_(api),
      dispatcher_(this) {
  BuildLayout();
  BindFields();
  Redraw();
}

ContentView::~ContentView() {
  if (systemProxy_.inUse()) systemProxy_.Restore();
}

void ContentView::BuildLayout() {
  QVBoxLayout* form = MakeForm(*this);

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
  enableHttpProxy_ = MakeToggle("uiEnableHttpProxy", kToggleEnableHttpProxy);
  httpAddr_ = MakeTextField("uiHttpAddr", kPlaceholderAddress);
  skipTlsVerify_ = MakeToggle("uiSkipTSLerify", kToggleSkipTlsVerify);
  FormSection basic(*form, kSectionBasic);
  basic.AddRow(kLabelSocks5Addr, socks5Addr_);
  basic.AddRow(kLabelRemoteAddr, remoteAddr_);
  basic.AddRow(kLabelConnectionKey, connectionKey_);
  basic.AddRow(QString(), connectionKeyNote_);
  basic.AddRow(kLabelHttpProxy, enableHttpProxy_);
  basic.AddRow(kLabelHttpAddr, httpAddr_);
  basic.AddRow(kLabelSkipTlsVerify, skipTlsVerify_);

  vpnEnable_ = MakeToggle("uiVPNEnable", QString());
  vpnForceLogout_ = MakeToggle("uiVPNForceLogout", QString());
  vpnHostEncrypt_ = MakeToggle("uiVPNHostEncrypt", QString());
  vpnHost_ = MakeTextField("uiVPNHost", kPlaceholderVPNHost);
  vpnUsername_ = MakeTextField("uiVPNUsername", kPlaceholderUsername);
  vpnPassword_ = MakeTextField("uiVPNPassword", kPlaceholderPassword);
  vpnPassword_->setEchoMode(QLineEdit::Password);
  FormSection vpn(*form, kSectionVPN);
  vpn.AddRow(kLabelVPNEnable, vpnEnable_);
  vpn.AddRow(kLabelForceLogout, vpnForceLogout_);
  vpn.AddRow(kLabelHostEncrypt, vpnHostEncrypt_);
  vpn.AddRow(kLabelVPNHost, vpnHost_);
  vpn.AddRow(kLabelUsername, vpnUsername_);
  vpn.AddRow(kLabelPassword, vpnPassword_);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(kButtonRowSpacing);
  networkPreferences_ = new QPushButton(kButtonNetworkPreferences);
  networkPreferences_->setObjectName(QStringLiteral("networkPreferencesButton"));
  networkPreferences_->setAutoDefault(false);
  submit_ = new QPushButton;
  submit_->setObjectName(QStringLiteral("submitButton"));
  submit_->setAutoDefault(false);
  buttons->addWidget(networkPreferences_, 0, Qt::AlignVCenter);
  buttons->addStretch(1);
  buttons->addWidget(submit_, 0, Qt::AlignVCenter);
  form->addLayout(buttons);

  statusLine_ = new QLabel;
  statusLine_->setObjectName(QStringLiteral("statusLine"));
  counters_ = new QLabel;
  counters_->setObjectName(QStringLiteral("counters"));
  chart_ = new ThroughputChart;
  useSystemProxy_ = MakeToggle("uiUseSystemProxy", kToggleUseSystemProxy);
  useSystemProxy_->setVisible(systemProxy_.Available());
  form->addWidget(statusLine_);
  form->addWidget(counters_);
  form->addWidget(chart_);
  form->addWidget(useSystemProxy_);

  statusTimer_ = new QTimer(this);
  statusTimer_->setInterval(kStatusPeriodMs);
  connect(statusTimer_, &QTimer::timeout, this, &ContentView::RefreshStatus);
  statusTimer_->start();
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
  connect(c, &Configs::changed, this, &ContentView::Redraw);

  connect(networkPreferences_, &QPushButton::clicked, this,
          &ContentView::openNetworkProxyPreferences);
  connect(submit_, &QPushButton::clicked, this, &ContentView::onSubmit);
  connect(useSystemProxy_, &QCheckBox::toggled, this, &ContentView::UseSystemProxy);
}

void ContentView::Redraw() {
  const ConfigValues& v = config_.values();
  // Only an idle form edits: from Start until the stop has finished, the fields show what the
  // client was started with.
  const bool idle = uiSubmitBtnLabel_ == kSubmitStart;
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

  submit_->setText(uiSubmitBtnLabel_);
  submit_->setEnabled(uiEnableSubmitBtn_);

  statusLine_->setText(StatusLine(status_));
  counters_->setText(CountersLine(status_));
  chart_->setSeries(status_.up, status_.down);
  useSystemProxy_->setEnabled(uiSubmitBtnLabel_ == kSubmitStop);
  emit stateChanged();
}

void ContentView::RefreshStatus() {
  status_ = ParseClientStatus(client_.status());
  // A client that ended on its own (its tunnel lost) carries nothing any more: the desktop's
  // proxy settings go back.
  if (status_.state == ClientStatus::State::stopped && uiSubmitBtnLabel_ == kSubmitStop) {
    RestoreSystemProxy();
  }
  Redraw();
}

QString ContentView::statusLineText() const { return statusLine_->text(); }

QString ContentView::countersText() const { return counters_->text(); }

void ContentView::UseSystemProxy(bool use) {
  if (!use) {
    RestoreSystemProxy();
    return;
  }
  if (systemProxy_.inUse()) return;
  const ConfigValues& v = config_.values();
  if (!systemProxy_.Use(v.uiSocks5Addr, v.uiEnableHttpProxy ? v.uiHttpAddr : QString())) {
    const QSignalBlocker quiet(useSystemProxy_);
    useSystemProxy_->setChecked(false);
    ShowAlert(kSystemProxyFailed);
  }
}

void ContentView::RestoreSystemProxy() {
  if (systemProxy_.inUse() && !systemProxy_.Restore()) ShowAlert(kSystemProxyFailed);
  if (useSystemProxy_ != nullptr && useSystemProxy_->isChecked()) {
    const QSignalBlocker quiet(useSystemProxy_);
    useSystemProxy_->setChecked(false);
  }
}

void ContentView::LoadUserDefaults() {
  LoadConfigs(defaults_, config_);
  if (secrets_ != nullptr && secrets_->Available()) {
    if (const auto key = secrets_->ReadKey()) {
      config_.setUiConnectionKey(*key);
    }
  }
}

void ContentView::StoreUserDefaults() {
  StoreConfigs(config_, defaults_);
  if (secrets_ != nullptr && secrets_->Available()) {
    secrets_->WriteKey(config_.uiConnectionKey());
  }
}

void ContentView::onSubmit() {
  if (!uiEnableSubmitBtn_) {
    return;
  }
  if (uiSubmitBtnLabel_ == kSubmitStart) {
    SetSubmitState(false, kSubmitLaunching);
    dispatcher_.Run(
        [client = client_, settings = config_.values()] {
          return client.startClient(settings).value_or(QString());
        },
        [this](const QString& text) { FinishStart(text); });
    return;
  }
  SetSubmitState(false, kSubmitStopping);
  dispatcher_.Run([client = client_] { return client.stopClient().value_or(QString()); },
                  [this](const QString& text) { FinishStop(text); });
}

void ContentView::FinishStart(const QString& text) {
  if (text.isEmpty()) {
    SetSubmitState(true, kSubmitStop);
    return;
  }
  ShowAlert(text);
  SetSubmitState(true, kSubmitStart);
}

void ContentView::FinishStop(const QString& text) {
  RestoreSystemProxy();
  if (!text.isEmpty()) {
    ShowAlert(text);
  }
  SetSubmitState(true, kSubmitStart);
}

void ContentView::SetSubmitState(bool enabled, const QString& label) {
  uiEnableSubmitBtn_ = enabled;
  uiSubmitBtnLabel_ = label;
  RefreshStatus();
}

void ContentView::ShowAlert(const QString& message) {
  alertMessage_ = message;
  showingAlert_ = true;
  if (alert_) {
    alert_->setText(message);
    return;
  }
  alert_ = new QMessageBox(QMessageBox::NoIcon, kAlertTitle, message, QMessageBox::NoButton, this);
  QPushButton* ok = alert_->addButton(kAlertButton, QMessageBox::AcceptRole);
  alert_->setDefaultButton(ok);
  alert_->setAttribute(Qt::WA_DeleteOnClose);
  connect(alert_, &QMessageBox::finished, this, [this] { showingAlert_ = false; });
  alert_->open();
}

void ContentView::openNetworkProxyPreferences() { OpenProxySettings(); }

}  // namespace vantrel::desktop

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
// Redraw and onSubmit compare the current label with this text, so the other three labels must
// stay different from it.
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

// The field has no parent yet; adding its row to the form's layout hands it to the form, which
// then deletes it. The same holds for the toggles.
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
  // Setting the text moves the cursor to the end, so a redraw caused by typing in the middle of a
  // field must leave an equal text alone.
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
      system_proxy_(systemProxy ? std::move(systemProxy) : std::make_unique<SystemProxy>()),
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
  if (system_proxy_->inUse()) system_proxy_->Restore();
}

void ContentView::BuildLayout() {
  QVBoxLayout* form = MakeForm(*this);
  pages_ = new QTabWidget;
  pages_->setObjectName(QStringLiteral("settingsPages"));
  form->addWidget(pages_);

  socks5_addr_ = MakeTextField("uiSocks5Addr", kPlaceholderAddress);
  remote_addr_ = MakeTextField("uiRemoteAddr", kPlaceholderAddress);
  connection_key_ = MakeTextField("uiConnectionKey", kPlaceholderConnectionKey);
  connection_key_->setEchoMode(QLineEdit::Password);
  const bool keyKept = secrets_ != nullptr && secrets_->Available();
  connection_key_note_ = new QLabel(keyKept ? kNoteKeyKept : kNoteKeyNotKept);
  connection_key_note_->setObjectName(QStringLiteral("uiConnectionKeyNote"));
  QFont small = connection_key_note_->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  connection_key_note_->setFont(small);
  connection_key_note_->setWordWrap(true);
  enable_http_proxy_ = MakeToggle("uiEnableHttpProxy");
  http_addr_ = MakeTextField("uiHttpAddr", kPlaceholderAddress);
  skip_tls_verify_ = MakeToggle("uiSkipTSLerify");
  std::optional<FormSection> basic;
  MakePage(*pages_, kSectionBasic, basic);
  basic->AddRow(kLabelSocks5Addr, socks5_addr_);
  basic->AddRow(kLabelRemoteAddr, remote_addr_);
  basic->AddRow(kLabelConnectionKey, connection_key_);
  basic->AddRow(QString(), connection_key_note_);
  basic->AddRow(kLabelHttpProxy, enable_http_proxy_);
  basic->AddRow(kLabelHttpAddr, http_addr_);
  basic->AddRow(kLabelSkipTlsVerify, skip_tls_verify_);

  vpn_enable_ = MakeToggle("uiVPNEnable");
  vpn_force_logout_ = MakeToggle("uiVPNForceLogout");
  vpn_host_encrypt_ = MakeToggle("uiVPNHostEncrypt");
  vpn_host_ = MakeTextField("uiVPNHost", kPlaceholderVPNHost);
  vpn_username_ = MakeTextField("uiVPNUsername", kPlaceholderUsername);
  vpn_password_ = MakeTextField("uiVPNPassword", kPlaceholderPassword);
  vpn_password_->setEchoMode(QLineEdit::Password);
  std::optional<FormSection> vpn;
  MakePage(*pages_, kSectionVPN, vpn);
  vpn->AddRow(kLabelVPNEnable, vpn_enable_);
  vpn->AddRow(kLabelForceLogout, vpn_force_logout_);
  vpn->AddRow(kLabelHostEncrypt, vpn_host_encrypt_);
  vpn->AddRow(kLabelVPNHost, vpn_host_);
  vpn->AddRow(kLabelUsername, vpn_username_);
  vpn->AddRow(kLabelPassword, vpn_password_);

  reconnect_ = MakeToggle("uiReconnect");
  reconnect_->setToolTip(kTipReconnect);
  tunnels_ = new QSpinBox;
  tunnels_->setObjectName(QStringLiteral("uiTunnels"));
  // The core's range; a stored value outside it is shown clamped but sent as stored.
  tunnels_->setRange(1, 16);
  early_reply_ = MakeToggle("uiEarlyReply");
  early_reply_->setToolTip(kTipEarlyReply);
  bypass_ = MakeTextField("uiBypass", kPlaceholderBypass);
  bypass_->setToolTip(kTipBypass);
  proxy_user_ = MakeTextField("uiProxyUser", kPlaceholderProxyUser);
  proxy_user_->setToolTip(kTipProxyAuth);
  proxy_password_ = MakeTextField("uiProxyPassword", QString());
  proxy_password_->setEchoMode(QLineEdit::Password);
  proxy_password_->setToolTip(kTipProxyAuth);
  status_addr_ = MakeTextField("uiStatusAddr", kPlaceholderStatusAddr);
  status_addr_->setToolTip(kTipStatusAddr);
  status_link_ = new QLabel;
  status_link_->setObjectName(QStringLiteral("statusPageLink"));
  status_link_->setTextFormat(Qt::RichText);
  status_link_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  status_link_->setOpenExternalLinks(true);  // the desktop's browser
  advanced_note_ = new QLabel(kNoteAdvancedWithVpn);
  advanced_note_->setObjectName(QStringLiteral("uiAdvancedNote"));
  advanced_note_->setWordWrap(true);
  advanced_note_->setFont(small);
  std::optional<FormSection> advanced;
  MakePage(*pages_, kSectionAdvanced, advanced);
  advanced->AddRow(kLabelReconnect, reconnect_);
  advanced->AddRow(kLabelTunnels, tunnels_);
  advanced->AddRow(kLabelEarlyReply, early_reply_);
  advanced->AddRow(kLabelBypass, bypass_);
  advanced->AddRow(kLabelProxyUser, proxy_user_);
  advanced->AddRow(kLabelProxyPassword, proxy_password_);
  advanced->AddRow(kLabelStatusAddr, status_addr_);
  advanced->AddRow(QString(), status_link_);
  advanced->AddRow(QString(), advanced_note_);
  advanced_note_->setMinimumHeight(36);
  advanced_note_->setMaximumHeight(36);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(kButtonRowSpacing);
  network_preferences_ = new QPushButton(kButtonNetworkPreferences);
  network_preferences_->setObjectName(QStringLiteral("networkPreferencesButton"));
  network_preferences_->setAutoDefault(false);
  network_preferences_->setVisible(CurrentProxySettingsCommand().has_value());
  submit_ = new QPushButton;
  submit_->setObjectName(QStringLiteral("submitButton"));
  submit_->setAutoDefault(false);
  buttons->addWidget(network_preferences_, 0, Qt::AlignVCenter);
  buttons->addStretch(1);
  buttons->addWidget(submit_, 0, Qt::AlignVCenter);
  form->addLayout(buttons);

  status_line_ = new QLabel;
  status_line_->setObjectName(QStringLiteral("statusLine"));
  status_line_->setWordWrap(true);
  counters_ = new QLabel;
  counters_->setObjectName(QStringLiteral("counters"));
  totals_ = new QLabel;
  totals_->setObjectName(QStringLiteral("totals"));
  chart_ = new ThroughputChart;
  use_system_proxy_ = MakeToggle("uiUseSystemProxy", kToggleUseSystemProxy);
  use_system_proxy_->setVisible(system_proxy_->Available());
  form->addWidget(status_line_);
  form->addWidget(counters_);
  form->addWidget(totals_);
  form->addWidget(chart_);
  form->addWidget(use_system_proxy_);
  form->addStretch(1);
}

void ContentView::BindFields() {
  Configs* c = &config_;
  connect(socks5_addr_, &QLineEdit::textChanged, c, &Configs::setUiSocks5Addr);
  connect(remote_addr_, &QLineEdit::textChanged, c, &Configs::setUiRemoteAddr);
  connect(connection_key_, &QLineEdit::textChanged, c, &Configs::setUiConnectionKey);
  connect(enable_http_proxy_, &QCheckBox::toggled, c, &Configs::setUiEnableHttpProxy);
  connect(http_addr_, &QLineEdit::textChanged, c, &Configs::setUiHttpAddr);
  connect(skip_tls_verify_, &QCheckBox::toggled, c, &Configs::setUiSkipTlsVerify);
  connect(vpn_enable_, &QCheckBox::toggled, c, &Configs::setUiVPNEnable);
  connect(vpn_force_logout_, &QCheckBox::toggled, c, &Configs::setUiVPNForceLogout);
  connect(vpn_host_encrypt_, &QCheckBox::toggled, c, &Configs::setUiVPNHostEncrypt);
  connect(vpn_host_, &QLineEdit::textChanged, c, &Configs::setUiVPNHost);
  connect(vpn_username_, &QLineEdit::textChanged, c, &Configs::setUiVPNUsername);
  connect(vpn_password_, &QLineEdit::textChanged, c, &Configs::setUiVPNPassword);
  connect(reconnect_, &QCheckBox::toggled, c, &Configs::setUiReconnect);
  connect(tunnels_, &QSpinBox::valueChanged, c, &Configs::setUiTunnels);
  connect(early_reply_, &QCheckBox::toggled, c, &Configs::setUiEarlyReply);
  connect(bypass_, &QLineEdit::textChanged, c, &Configs::setUiBypass);
  connect(proxy_user_, &QLineEdit::textChanged, c, &Configs::setUiProxyUser);
  connect(proxy_password_, &QLineEdit::textChanged, c, &Configs::setUiProxyPassword);
  connect(status_addr_, &QLineEdit::textChanged, c, &Configs::setUiStatusAddr);
  connect(c, &Configs::changed, this, &ContentView::Redraw);

  connect(network_preferences_, &QPushButton::clicked, this,
          &ContentView::openNetworkProxyPreferences);
  connect(submit_, &QPushButton::clicked, this, &ContentView::onSubmit);
  connect(use_system_proxy_, &QCheckBox::toggled, this, &ContentView::UseSystemProxy);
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
  ShowText(*socks5_addr_, v.ui_socks5_addr);
  ShowText(*remote_addr_, v.ui_remote_addr);
  ShowText(*connection_key_, v.ui_connection_key);
  ShowChecked(*enable_http_proxy_, v.ui_enable_http_proxy);
  ShowText(*http_addr_, v.ui_http_addr);
  disableInput(*socks5_addr_, !idle);
  disableInput(*remote_addr_, !idle);
  disableInput(*connection_key_, !idle);
  enable_http_proxy_->setEnabled(idle);
  disableInput(*http_addr_, !idle || !v.ui_enable_http_proxy);
  ShowChecked(*skip_tls_verify_, v.ui_skip_tls_verify);
  skip_tls_verify_->setEnabled(idle);

  ShowChecked(*vpn_enable_, v.ui_vpn_enable);
  ShowChecked(*vpn_force_logout_, v.ui_vpn_force_logout);
  ShowChecked(*vpn_host_encrypt_, v.ui_vpn_host_encrypt);
  ShowText(*vpn_host_, v.ui_vpn_host);
  ShowText(*vpn_username_, v.ui_vpn_username);
  ShowText(*vpn_password_, v.ui_vpn_password);
  vpn_enable_->setEnabled(idle);
  vpn_force_logout_->setEnabled(idle && v.ui_vpn_enable);
  vpn_host_encrypt_->setEnabled(idle && v.ui_vpn_enable);
  for (QLineEdit* field : {vpn_host_, vpn_username_, vpn_password_}) {
    disableInput(*field, !idle || !v.ui_vpn_enable);
  }

  // The gateway's start carries none of the advanced settings.
  const bool advanced = idle && !v.ui_vpn_enable;
  ShowChecked(*reconnect_, v.ui_reconnect);
  if (tunnels_->value() != v.ui_tunnels) {
    const QSignalBlocker quiet(tunnels_);  // a clamped stored value stays as stored
    tunnels_->setValue(v.ui_tunnels);
  }
  ShowChecked(*early_reply_, v.ui_early_reply);
  ShowText(*bypass_, v.ui_bypass);
  ShowText(*proxy_user_, v.ui_proxy_user);
  ShowText(*proxy_password_, v.ui_proxy_password);
  ShowText(*status_addr_, v.ui_status_addr);
  reconnect_->setEnabled(advanced);
  tunnels_->setEnabled(advanced);
  early_reply_->setEnabled(advanced);
  for (QLineEdit* field : {bypass_, proxy_user_, proxy_password_, status_addr_}) {
    disableInput(*field, !advanced);
  }
  advanced_note_->setVisible(v.ui_vpn_enable);
  const QUrl page = StatusPageUrl(v.ui_status_addr);
  status_link_->setText(page.isValid() ? kStatusLinkText.arg(page.toString()) : QString());
  // The page answers only while the client runs.
  status_link_->setEnabled(status_.running() && !v.ui_vpn_enable);

  submit_->setText(uiSubmitBtnLabel());
  submit_->setEnabled(uiEnableSubmitBtn());

  status_line_->setText(StatusLine(status_));
  counters_->setText(CountersLine(status_));
  totals_->setText(TotalsLine(status_));
  chart_->setSeries(status_.up, status_.down);
  use_system_proxy_->setEnabled(busy_ == Busy::idle && status_.running());
  emit stateChanged();
}

void ContentView::RefreshStatus() {
  std::uint64_t seen = status_change_;
  const QByteArray json = client_.waitStatus(seen, 0);
  ApplyStatus(json, seen, status_.running());
}

void ContentView::ApplyStatus(const QByteArray& json, std::uint64_t change, bool wasRunning) {
  // A status read before the one shown is older news.
  if (change >= status_change_) {
    status_change_ = change;
    status_ = ParseClientStatus(json);
  }
  // Ended on its own (no stop was asked for): nothing carries the desktop's traffic any more.
  if (busy_ == Busy::idle && wasRunning && !status_.running()) {
    RestoreSystemProxy();
    Notify(StatusLine(status_));
  }
  Redraw();
}

QString ContentView::statusLineText() const { return status_line_->text(); }

QString ContentView::countersText() const { return counters_->text(); }

QString ContentView::totalsText() const { return totals_->text(); }

void ContentView::UseSystemProxy(bool use) {
  if (!use) {
    RestoreSystemProxy();
    return;
  }
  if (system_proxy_->inUse()) return;
  const ConfigValues& v = config_.values();
  if (!system_proxy_->Use(v.ui_socks5_addr, v.ui_enable_http_proxy ? v.ui_http_addr : QString(),
                          DirectRoutes(v.ui_bypass))) {
    const QSignalBlocker quiet(use_system_proxy_);
    use_system_proxy_->setChecked(false);
    ShowAlert(kSystemProxyFailed);
  }
}

void ContentView::RestoreSystemProxy() {
  if (system_proxy_->inUse() && !system_proxy_->Restore()) ShowAlert(kSystemProxyFailed);
  if (use_system_proxy_ != nullptr && use_system_proxy_->isChecked()) {
    const QSignalBlocker quiet(use_system_proxy_);
    use_system_proxy_->setChecked(false);
  }
}

void ContentView::RecoverSystemProxy() {
  if (system_proxy_->RecoverLeftover()) Notify(kSystemProxyRecovered);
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
  if (!tray_notifies_) ShowAlert(message, kNoticeTitle);
}

void ContentView::ShowAlert(const QString& message) { ShowAlert(message, kAlertTitle); }

void ContentView::ShowAlert(const QString& message, const QString& title) {
  alert_message_ = message;
  showing_alert_ = true;
  if (alert_) {
    alert_->setWindowTitle(title);
    alert_->setText(message);
    return;
  }
  alert_ = new QMessageBox(QMessageBox::NoIcon, title, message, QMessageBox::NoButton, this);
  QPushButton* ok = alert_->addButton(kAlertButton, QMessageBox::AcceptRole);
  alert_->setDefaultButton(ok);
  alert_->setAttribute(Qt::WA_DeleteOnClose);
  connect(alert_, &QMessageBox::finished, this, [this] { showing_alert_ = false; });
  alert_->open();
}

void ContentView::openNetworkProxyPreferences() { OpenProxySettings(); }

}  // namespace vantrel::desktop

// The application's only form: the settings, the network-settings button and the start/stop
// button with its error alert.
//
// The button goes "Start" -> "Launching..." -> "Stop" (or back to "Start" with the alert
// "Error" showing the core's text) -> "Stopping..." -> "Start". Starts and stops run on a
// background thread; the button accepts no presses while one is under way. The form checks no
// value itself: every check happens in the client core. A start uses the settings as they were
// when Start was pressed.
#pragma once

#include "client_status.hpp"
#include "configs.hpp"
#include "dispatch.hpp"
#include "secret_store.hpp"
#include "system_proxy.hpp"
#include "vantrel_client_api.hpp"

#include <QPointer>
#include <QString>
#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QTimer;

namespace vantrel::desktop {

class ThroughputChart;
class UserDefaults;

class ContentView : public QWidget {
  Q_OBJECT

 public:
  // A form with default settings; makes the form's client handle through `api`. `defaults` and
  // `secrets` (the connection key's store; none: the key is not remembered) must outlive the form.
  ContentView(UserDefaults& defaults, const ControlApi& api, SecretStore* secrets = nullptr,
              QWidget* parent = nullptr);
  ~ContentView() override;

  Configs& config() { return config_; }
  const VantrelClient& client() const { return client_; }

  // Fills the settings from the store / writes them to it; the connection key from / to the
  // secret store, when one is available.
  void LoadUserDefaults();
  void StoreUserDefaults();

  // The start/stop button's action.
  void onSubmit();
  // The network-settings button's action: opens the desktop's proxy settings; a failure shows
  // no alert.
  void openNetworkProxyPreferences();

  bool uiEnableSubmitBtn() const { return uiEnableSubmitBtn_; }
  QString uiSubmitBtnLabel() const { return uiSubmitBtnLabel_; }
  bool showingAlert() const { return showingAlert_; }
  QString alertMessage() const { return alertMessage_; }

  // Under the buttons: the client's state, its counters and a throughput chart, refreshed from
  // the control API once a second; and the "Use as system proxy" toggle, shown only where the
  // GNOME proxy settings exist, usable while the client runs.
  void RefreshStatus();
  const ClientStatus& clientStatus() const { return status_; }
  QString statusLineText() const;
  QString countersText() const;
  ThroughputChart* chart() const { return chart_; }
  // Puts the desktop's proxy settings back if the form changed them (at quit, at a stop).
  void RestoreSystemProxy();

 signals:
  // The button's state or the client's status changed.
  void stateChanged();

 private:
  void BuildLayout();
  void BindFields();
  void Redraw();
  void SetSubmitState(bool enabled, const QString& label);
  void ShowAlert(const QString& message);
  void FinishStart(const QString& text);
  void FinishStop(const QString& text);
  void UseSystemProxy(bool use);

  Configs config_;
  bool uiEnableSubmitBtn_ = true;
  QString uiSubmitBtnLabel_;
  bool showingAlert_ = false;
  QString alertMessage_;
  UserDefaults& defaults_;
  SecretStore* secrets_ = nullptr;
  VantrelClient client_;

  QLineEdit* socks5Addr_ = nullptr;
  QLineEdit* remoteAddr_ = nullptr;
  QLineEdit* connectionKey_ = nullptr;
  QLabel* connectionKeyNote_ = nullptr;
  QCheckBox* enableHttpProxy_ = nullptr;
  QLineEdit* httpAddr_ = nullptr;
  QCheckBox* skipTlsVerify_ = nullptr;
  QCheckBox* vpnEnable_ = nullptr;
  QCheckBox* vpnForceLogout_ = nullptr;
  QCheckBox* vpnHostEncrypt_ = nullptr;
  QLineEdit* vpnHost_ = nullptr;
  QLineEdit* vpnUsername_ = nullptr;
  QLineEdit* vpnPassword_ = nullptr;
  QPushButton* networkPreferences_ = nullptr;
  QPushButton* submit_ = nullptr;
  QLabel* statusLine_ = nullptr;
  QLabel* counters_ = nullptr;
  ThroughputChart* chart_ = nullptr;
  QCheckBox* useSystemProxy_ = nullptr;
  QTimer* statusTimer_ = nullptr;
  ClientStatus status_;
  SystemProxy systemProxy_;
  QPointer<QMessageBox> alert_;

  // Last member: destroyed first, so no background result reaches a half-destroyed form.
  Dispatcher dispatcher_;
};

}  // namespace vantrel::desktop

// The application's only form: the settings (on the pages Basic, VPN and Advanced), the
// network-settings button, the start/stop button with its error alert, and under them what the
// client does.
//
// The form is a view of the client's state as the control API pushes it (a background watcher
// waits for each change): the button reads "Start" while no client runs, "Launching..." while a
// start is under way, "Stop" while one runs (connected or reconnecting), "Stopping..." while a
// stop is under way; the settings are locked except at "Start". A failed start shows the alert
// "Error" with the core's text and leaves "Stopped: TEXT". A client that ends on its own (its
// tunnel lost without reconnecting, its key refused on a redial) unlocks the form, puts the
// desktop's proxy settings back, says why in the status line ("Lost: REASON") and in one
// notification: a tray message where a tray exists, else an alert. The form checks no value
// itself: every check happens in the client core. A start uses the settings as they were when
// Start was pressed.
#pragma once

#include "client_status.hpp"
#include "configs.hpp"
#include "dispatch.hpp"
#include "secret_store.hpp"
#include "status_watcher.hpp"
#include "system_proxy.hpp"
#include "vantrel_client_api.hpp"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QSpinBox;
class QTabWidget;

namespace vantrel::desktop {

class ThroughputChart;
class UserDefaults;

class ContentView : public QWidget {
  Q_OBJECT

 public:
  // A form with default settings; makes the form's client handle through `api` and starts
  // following its status. `defaults` and `secrets` (the store of the connection key and the
  // local proxy's password; none: they are not remembered) must outlive the form.
  // `systemProxy` changes the desktop's proxy settings (none: the user's own, probed now).
  ContentView(UserDefaults& defaults, const ControlApi& api, SecretStore* secrets = nullptr,
              QWidget* parent = nullptr, std::unique_ptr<SystemProxy> systemProxy = nullptr);
  ~ContentView() override;

  Configs& config() { return config_; }
  const VantrelClient& client() const { return client_; }

  // Fills the settings from the store / writes them to it; the connection key and the local
  // proxy's password from / to the secret store, when one is available.
  void LoadUserDefaults();
  void StoreUserDefaults();

  // The start/stop button's action.
  void onSubmit();
  // The network-settings button's action: opens the desktop's proxy settings (the button is
  // hidden where there is no tool for them).
  void openNetworkProxyPreferences();

  bool uiEnableSubmitBtn() const { return busy_ == Busy::idle; }
  QString uiSubmitBtnLabel() const;
  bool showingAlert() const { return showing_alert_; }
  QString alertMessage() const { return alert_message_; }

  // Under the buttons: the client's state, its counters and totals, a throughput chart; and
  // the "Use as system proxy" toggle, shown only where the desktop's proxy settings exist,
  // usable while the client runs. RefreshStatus reads the status now (the watcher does so on
  // every change and once a second).
  void RefreshStatus();
  const ClientStatus& clientStatus() const { return status_; }
  QString statusLineText() const;
  QString countersText() const;
  QString totalsText() const;
  ThroughputChart* chart() const { return chart_; }
  // Puts the desktop's proxy settings back if the form changed them (at quit, at a stop).
  void RestoreSystemProxy();
  // Puts back the desktop's proxy settings a previous run left changed (it was killed or
  // crashed), and says so once. Run at launch, once the tray (if any) exists.
  void RecoverSystemProxy();
  // Where a tray shows the notifications (set by the tray): no alert for them then.
  void setTrayNotifies(bool trayNotifies) { tray_notifies_ = trayNotifies; }

 signals:
  // The button's state or the client's status changed.
  void stateChanged();
  // Something the user must hear of once: a lost client, proxy settings put back.
  void notified(const QString& message);

 private:
  enum class Busy { idle, starting, stopping };

  void BuildLayout();
  void BindFields();
  void Redraw();
  void ShowAlert(const QString& message);
  void ShowAlert(const QString& message, const QString& title);
  void Notify(const QString& message);
  void ApplyStatus(const QByteArray& json, std::uint64_t change, bool wasRunning);
  void FinishStart(const QString& text, const QByteArray& json, std::uint64_t change);
  void FinishStop(const QString& text, const QByteArray& json, std::uint64_t change);
  void UseSystemProxy(bool use);

  Configs config_;
  Busy busy_ = Busy::idle;
  bool showing_alert_ = false;
  QString alert_message_;
  bool tray_notifies_ = false;
  UserDefaults& defaults_;
  SecretStore* secrets_ = nullptr;
  VantrelClient client_;

  QTabWidget* pages_ = nullptr;
  QLineEdit* socks5_addr_ = nullptr;
  QLineEdit* remote_addr_ = nullptr;
  QLineEdit* connection_key_ = nullptr;
  QLabel* connection_key_note_ = nullptr;
  QCheckBox* enable_http_proxy_ = nullptr;
  QLineEdit* http_addr_ = nullptr;
  QCheckBox* skip_tls_verify_ = nullptr;
  QCheckBox* vpn_enable_ = nullptr;
  QCheckBox* vpn_force_logout_ = nullptr;
  QCheckBox* vpn_host_encrypt_ = nullptr;
  QLineEdit* vpn_host_ = nullptr;
  QLineEdit* vpn_username_ = nullptr;
  QLineEdit* vpn_password_ = nullptr;
  QCheckBox* reconnect_ = nullptr;
  QSpinBox* tunnels_ = nullptr;
  QCheckBox* early_reply_ = nullptr;
  QLineEdit* bypass_ = nullptr;
  QLineEdit* proxy_user_ = nullptr;
  QLineEdit* proxy_password_ = nullptr;
  QLineEdit* status_addr_ = nullptr;
  QLabel* status_link_ = nullptr;
  QLabel* advanced_note_ = nullptr;
  QPushButton* network_preferences_ = nullptr;
  QPushButton* submit_ = nullptr;
  QLabel* status_line_ = nullptr;
  QLabel* counters_ = nullptr;
  QLabel* totals_ = nullptr;
  ThroughputChart* chart_ = nullptr;
  QCheckBox* use_system_proxy_ = nullptr;
  ClientStatus status_;
  std::uint64_t status_change_ = 0;  // the change count of the status shown
  std::unique_ptr<SystemProxy> system_proxy_;
  QPointer<QMessageBox> alert_;

  // Destroyed first, so no background result reaches a half-destroyed form.
  Dispatcher dispatcher_;
  std::unique_ptr<StatusWatcher> watcher_;
};

}  // namespace vantrel::desktop
